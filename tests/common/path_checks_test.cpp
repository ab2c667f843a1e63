/*
 * Tests how configured paths are expanded, resolved against a share directory and checked.
 * Expansion is tested alone with a controlled set of environment variables. The directory and file
 * checks run on a temporary share holding one folder and one file. Those checks rewrite the value
 * they are given and append problems to a common error string, so the table tests compare return
 * value, resolved path and error text together.
 */
#include "common/path_checks.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and removes them afterwards.
class ScopedEnvironment {
public:
    // A null value makes sure the variable is unset for the test, even if the surrounding
    // environment defines it.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> variables) {
        for (const auto& [name, value] : variables) {
            names_.emplace_back(name);
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    // Earlier values are not restored, so use names that nothing else in the process relies on.
    ~ScopedEnvironment() {
        for (const auto& name : names_) unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

struct ExpansionCase {
    const char* name;
    const char* input;
    const char* output;
    const char* unresolved;  // variable named by the entry, nullptr when expansion succeeds
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the object's raw bytes.
void PrintTo(const ExpansionCase& c, std::ostream* os) { *os << c.name; }

class Expansion : public testing::TestWithParam<ExpansionCase> {};

TEST_P(Expansion, ReplacesReferencesInOnePass) {
    // TMX_SELF refers to itself, and TMX_A and TMX_B to each other, so repeated expansion would
    // never finish.
    const ScopedEnvironment environment{{"TMX_ROOT", "/data/root"},
                                        {"TMX_SUB", "sub"},
                                        {"TMX_SELF", "${TMX_SELF}/again"},
                                        {"TMX_A", "${TMX_B}"},
                                        {"TMX_B", "${TMX_A}"},
                                        {"TMX_EMPTY", ""},
                                        {"TMX_UNSET", nullptr}};
    const ExpansionCase& c = GetParam();
    // Starts non-empty to prove that expansion replaces the output and does not append to it.
    std::string output = "previous content";
    const std::string problem = expand_env_vars(c.input, output);
    EXPECT_EQ(output, c.output);
    if (c.unresolved == nullptr) {
        EXPECT_EQ(problem, "");
    } else {
        // The message quotes the input as written, not the partly expanded output. It starts with
        // a newline and ends without one.
        EXPECT_EQ(problem, std::string("\n* Unable to resolve ") + c.input + ". " + c.unresolved +
                               " not found in environment variables.");
    }
}

// Inserted values are not scanned again: ${TMX_A} becomes ${TMX_B} and stops there. Expansion ends
// at the first unset variable but keeps what it has done so far. In SetThenUnset, TMX_ROOT is
// replaced, while ${TMX_SUB} stays literal although it is set. Empty or unclosed braces are
// ordinary text and raise no problem.
const ExpansionCase kExpansionCases[] = {
    {"NoReference", "/plain/path", "/plain/path", nullptr},
    {"OneReference", "${TMX_ROOT}/x", "/data/root/x", nullptr},
    {"TwoReferences", "${TMX_ROOT}/${TMX_SUB}/y", "/data/root/sub/y", nullptr},
    {"EmptyValue", "${TMX_EMPTY}/z", "/z", nullptr},
    {"SelfReferenceStops", "${TMX_SELF}", "${TMX_SELF}/again", nullptr},
    {"MutualReferenceStops", "${TMX_A}", "${TMX_B}", nullptr},
    {"UnsetKeepsInput", "${TMX_UNSET}/x", "${TMX_UNSET}/x", "TMX_UNSET"},
    {"SetThenUnset", "${TMX_ROOT}/${TMX_UNSET}/${TMX_SUB}", "/data/root/${TMX_UNSET}/${TMX_SUB}", "TMX_UNSET"},
    {"EmptyBracesAreText", "${}/x", "${}/x", nullptr},
    {"UnclosedIsText", "${TMX_ROOT/x", "${TMX_ROOT/x", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Expansion, testing::ValuesIn(kExpansionCases),
                         [](const auto& info) { return std::string(info.param.name); });

class PathChecks : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // The case tables rely on these two entries: "existing" as a directory and "file.txt" as
        // something that exists but is not one.
        fs::create_directory(share() / "existing");
        std::ofstream(share() / "file.txt") << "x";
    }
    fs::path share() const { return temp_.path(); }
    // The checks write through this context into errors_, which the tests read afterwards.
    PathCheckContext context() { return {errors_, share(), nullptr}; }

    test::TempDir temp_;
    std::string errors_;
};

struct DirectoryCase {
    const char* name;
    std::string value;  // "{share}" stands for the share directory
    // Asks for a missing directory to be made, including its missing parents.
    bool create;
    // Suppresses the message when a directory cannot be created. A wrong file type or an unset
    // variable is still reported.
    bool quiet;
    bool result;
    std::string resolved;
    std::string errors;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

std::string with_share(std::string text, const fs::path& share) {
    // Each search restarts at the beginning, so the loop ends only if the share path does not
    // itself contain the placeholder. The 7 is the length of "{share}".
    for (auto at = text.find("{share}"); at != std::string::npos; at = text.find("{share}")) {
        text.replace(at, 7, share.string());
    }
    return text;
}

// Uses WithParamInterface and not TestWithParam, because PathChecks already derives from
// testing::Test and a second such base would be ambiguous.
class DirectoryChecks : public PathChecks, public testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryChecks, JudgeTheirOwnValue) {
    const DirectoryCase& c = GetParam();
    // An earlier, unrelated problem of the same load does not decide this check.
    errors_ = "* earlier problem\n";
    // The check receives the value by reference and replaces it with the resolved path, even when
    // it fails on a missing directory.
    std::string value = with_share(c.value, share());
    EXPECT_EQ(validate_directory(value, "setting", c.create, c.quiet, context()), c.result);
    EXPECT_EQ(value, with_share(c.resolved, share()));
    EXPECT_EQ(errors_, "* earlier problem\n" + with_share(c.errors, share()));
}

// "a/../existing" resolves although "a" does not exist, so the path is normalised as text. Below
// file.txt creation fails, and the message ends with the system's reason. With an unset variable
// the value stays as written and is not joined to the share; the expansion message gets a closing
// newline.
const DirectoryCase kDirectoryCases[] = {
    {"ExistingAbsolute", "{share}/existing", false, false, true, "{share}/existing", ""},
    {"Relative", "existing", false, false, true, "{share}/existing", ""},
    {"RelativeNormalised", "a/../existing", false, false, true, "{share}/existing", ""},
    {"MissingNotCreated", "missing", false, false, false, "{share}/missing", "* setting {share}/missing doesn't exist\n"},
    {"MissingCreated", "new/deeper", true, true, true, "{share}/new/deeper", ""},
    {"FileIsNotADirectory", "file.txt", false, false, false, "{share}/file.txt",
     "* setting {share}/file.txt is not a directory\n"},
    {"FileIsNotADirectoryEvenQuiet", "file.txt", true, true, false, "{share}/file.txt",
     "* setting {share}/file.txt is not a directory\n"},
    {"CannotCreateUnderAFile", "file.txt/sub", true, false, false, "{share}/file.txt/sub",
     "* setting {share}/file.txt/sub doesn't exist and could not be created: Not a directory\n"},
    {"CannotCreateUnderAFileQuiet", "file.txt/sub", true, true, false, "{share}/file.txt/sub", ""},
    {"UnsetVariable", "${TMX_NOT_SET_ANYWHERE}/x", true, true, false, "${TMX_NOT_SET_ANYWHERE}/x",
     "\n* Unable to resolve ${TMX_NOT_SET_ANYWHERE}/x. TMX_NOT_SET_ANYWHERE not found in environment variables.\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryChecks, testing::ValuesIn(kDirectoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathChecks, UnsetVariableCreatesNoLiteralFolder) {
    std::string value = "${TMX_NOT_SET_ANYWHERE}/x";
    // Creation is requested, so a check that carried on after the failed expansion would make a
    // folder literally named after the reference. Both the share and the working directory are
    // inspected, as a relative path could land in either.
    EXPECT_FALSE(validate_directory(value, "setting", true, true, context()));
    EXPECT_FALSE(fs::exists(share() / "${TMX_NOT_SET_ANYWHERE}"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "${TMX_NOT_SET_ANYWHERE}"));
}

struct FileCase {
    const char* name;
    std::string value;
    // When false, a missing file is accepted without a message.
    bool required;
    bool result;
    std::string resolved;
    std::string errors;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileChecks : public PathChecks, public testing::WithParamInterface<FileCase> {};

TEST_P(FileChecks, ResolveAndTest) {
    const FileCase& c = GetParam();
    std::string value = with_share(c.value, share());
    EXPECT_EQ(validate_file_in_share(value, "font", c.required, context()), c.result);
    EXPECT_EQ(value, with_share(c.resolved, share()));
    EXPECT_EQ(errors_, with_share(c.errors, share()));
}

// Optional covers absence alone: none.pem passes, but a directory in the file's place is rejected
// even when not required. The value is resolved against the share in either case.
const FileCase kFileCases[] = {
    {"RelativeFile", "file.txt", true, true, "{share}/file.txt", ""},
    {"AbsoluteFile", "{share}/file.txt", true, true, "{share}/file.txt", ""},
    {"MissingRequired", "none.ttf", true, false, "{share}/none.ttf", "* font {share}/none.ttf doesn't exist\n"},
    {"MissingOptional", "none.pem", false, true, "{share}/none.pem", ""},
    {"Directory", "existing", false, false, "{share}/existing", "* font {share}/existing is not a file\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileChecks, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathChecks, FileExistsOnlyForReadableFiles) {
    EXPECT_TRUE(file_exists((share() / "file.txt").string()));
    EXPECT_FALSE(file_exists((share() / "none").string()));
    // The path exists, but a directory does not count as a file.
    EXPECT_FALSE(file_exists((share() / "existing").string()));
}

}  // namespace
}  // namespace telmora
