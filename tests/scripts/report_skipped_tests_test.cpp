// scripts/report_skipped_tests.py over ctest JUnit reports as ctest writes them for
// googletest programs: a test counted as skipped that also failed always fails the run,
// a plain skip only in CI (without --allow-skips), and the tests ctest itself judged
// (passed or failed) are left to ctest's own exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// The test cases of ctest's report, each with the output googletest printed.
const char* const kOnlySkip = R"(<testcase name="G.OnlySkip" classname="G.OnlySkip" time="0.01" status="notrun">
<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>[ RUN      ] G.OnlySkip
/src/t.cpp:4: Skipped
tool is missing
[  SKIPPED ] G.OnlySkip (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] G.OnlySkip
</system-out>
</testcase>)";

// Skipped in SetUp, then the suite's tear-down failed: googletest exits with 1, ctest counts a skip.
const char* const kSkipThenTearDownFails =
    R"(<testcase name="F.SkipThenSuiteFail" classname="F.SkipThenSuiteFail" time="0.02" status="notrun">
<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>[ RUN      ] F.SkipThenSuiteFail
/src/t.cpp:3: Skipped
Xvfb is missing
[  SKIPPED ] F.SkipThenSuiteFail (0 ms)
/src/t.cpp:3: Failure
Failed
left a file
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] F.SkipThenSuiteFail
[  FAILED  ] 0 tests, listed below:

 0 FAILED TESTS
[  FAILED  ] F: SetUpTestSuite or TearDownTestSuite

 1 FAILED TEST SUITE
</system-out>
</testcase>)";

// The suite's set-up failed before it made its tool's output, then SetUp skipped.
const char* const kSetUpFailsThenSkip =
    R"(<testcase name="H.SuiteSetupFailThenSkip" classname="H.SuiteSetupFailThenSkip" time="0.01" status="notrun">
<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>/src/t.cpp:6: Failure
Expected equality of these values:
  made.status
    Which is: 139
  0
[ RUN      ] H.SuiteSetupFailThenSkip
/src/t.cpp:9: Skipped
tool is missing
[  SKIPPED ] H.SuiteSetupFailThenSkip (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] H.SuiteSetupFailThenSkip
</system-out>
</testcase>)";

const char* const kPlainFailure = R"(<testcase name="G.PlainFail" classname="G.PlainFail" time="0.01" status="fail">
<failure message=""/>
<system-out>[ RUN      ] G.PlainFail
/src/t.cpp:5: Failure
Expected equality of these values:
  1
  2
[  FAILED  ] G.PlainFail (0 ms)
[  FAILED  ] 1 test, listed below:
[  FAILED  ] G.PlainFail

 1 FAILED TEST
</system-out>
</testcase>)";

const char* const kPass = R"(<testcase name="G.Pass" classname="G.Pass" time="0.01" status="run">
<system-out>[ RUN      ] G.Pass
[       OK ] G.Pass (0 ms)
[  PASSED  ] 1 test.
</system-out>
</testcase>)";

struct Case {
    const char* name;
    const char* testcase;   // the report's one test case
    const char* arguments;  // "--allow-skips" outside CI
    int status;
    const char* printed;  // a line the output must hold; empty: the script prints nothing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"OnlySkipInCi", kOnlySkip, "", 1, "  G.OnlySkip: tool is missing\n"},
    {"OnlySkipAllowed", kOnlySkip, "--allow-skips", 0, ""},
    {"SkipThenTearDownFailsInCi", kSkipThenTearDownFails, "", 1,
     "  F.SkipThenSuiteFail: /src/t.cpp:3: Failure; [  FAILED  ] F: SetUpTestSuite or TearDownTestSuite\n"},
    {"SkipThenTearDownFailsWithSkipsAllowed", kSkipThenTearDownFails, "--allow-skips", 1,
     "1 test(s) counted as skipped failed:\n"
     "  F.SkipThenSuiteFail: /src/t.cpp:3: Failure; [  FAILED  ] F: SetUpTestSuite or TearDownTestSuite\n"},
    {"SetUpFailsThenSkipWithSkipsAllowed", kSetUpFailsThenSkip, "--allow-skips", 1,
     "  H.SuiteSetupFailThenSkip: /src/t.cpp:6: Failure\n"},
    {"PlainFailureIsCtestsToReport", kPlainFailure, "", 0, ""},
    {"PassInCi", kPass, "", 0, ""},
    {"PassWithSkipsAllowed", kPass, "--allow-skips", 0, ""},
};

test::ShellResult report_on(const fs::path& report, const std::string& arguments) {
    const fs::path script = fs::path(TELMORA_SOURCE_DIR) / "scripts" / "report_skipped_tests.py";
    return test::run_shell("python3 '" + script.string() + "' " + arguments + " '" + report.string() + "'");
}

class ReportSkippedTests : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!test::program_on_path("python3")) GTEST_SKIP() << "python3 is missing";
    }

    test::TempDir dir_;
};

TEST_P(ReportSkippedTests, FailsForWhatCtestCountedAsSkipped) {
    const Case& c = GetParam();
    const fs::path report = dir_.path() / "ctest-results.xml";
    test::write_file_text(report, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite>\n") +
                                      c.testcase + "\n</testsuite>\n");
    const test::ShellResult result = report_on(report, c.arguments);
    EXPECT_EQ(result.status, c.status) << result.output;
    if (*c.printed == '\0') {
        EXPECT_EQ(result.output, "");
    } else {
        EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportSkippedTests, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReportSkippedTestsFile, AnUnreadableReportFailsTheRun) {
    if (!test::program_on_path("python3")) GTEST_SKIP() << "python3 is missing";
    test::TempDir dir;
    const fs::path missing = dir.path() / "missing.xml";
    const test::ShellResult result = report_on(missing, "--allow-skips");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Cannot read the test report " + missing.string()), std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace telmora
