// The central controller's query thread: which query each setting queues, the
// order of queued codes, and how the thread survives odd codes and failing workers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/central/tel_central.h"
#include "server/engine/oda_file_list.h"
#include "tests/support/file_contents.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the controller through its public calls and judges it mainly by its log. In the query
// tests start() or request_queries() hands codes to the controller's thread, and wait_until_idle()
// returns once they are served; results are read after that. The share holds the configuration and
// the cached file list, so tests fill it before they make the controller. The backend tests at the
// end request no query and look only at what the constructor took from the configuration.
constexpr auto kQueryWait = 10s;

// gtest makes a new fixture for each test, so a setting or file list written to the share does not
// reach the next test.
class TelCentralTest : public testing::Test {
protected:
    test::TestShare share;
};

struct SettingCase {
    const char* name;
    const char* local;
    const char* served;  // the query line expected, or nullptr when nothing is queued
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second testing::Test base.
class TelCentralSetting : public TelCentralTest, public testing::WithParamInterface<SettingCase> {};

TEST_P(TelCentralSetting, StartQueuesTheQueryOfTheSetting) {
    const auto& c = GetParam();
    // The setting is stored before the controller is made, so the controller cannot start with an
    // earlier value.
    share.configure([&](ConfigStruct& record) { record.server.telmora_public.local = c.local; });
    test::ScopedLogCapture log("TelCentral");
    auto central = std::make_unique<TelCentral>(nullptr);
    central->start();
    ASSERT_TRUE(central->wait_until_idle(kQueryWait));
    central.reset();  // joins the thread, so every line of it is written
    if (c.served) {
        EXPECT_TRUE(log.contains(c.served)) << log.text();
        EXPECT_FALSE(log.contains("Invalid value for server.local"));
    } else {
        // A refused setting must leave the queue empty. The wait above still succeeds then, so the
        // missing request line is what proves that nothing was queued.
        EXPECT_TRUE(log.contains("Invalid value for server.local. Must be one of require, allow, prevent"));
        EXPECT_FALSE(log.contains("Got query request")) << log.text();
    }
}

// "require" and "allow" both lead to query 4 and "prevent" to query 5. "Require" is refused like
// the empty text, so the comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Settings, TelCentralSetting,
    testing::Values(SettingCase{"require", "require", "handle_queries: Got query request 4"},
                    SettingCase{"allow", "allow", "handle_queries: Got query request 4"},
                    SettingCase{"prevent", "prevent", "handle_queries: Got query request 5"},
                    SettingCase{"other_case", "Require", nullptr}, SettingCase{"empty", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelCentralTest, SmallestQueuedCodeIsServedFirst) {
    test::ScopedLogCapture log("TelCentral");
    auto central = std::make_unique<TelCentral>(nullptr);
    // Both codes go in with one call and 5 stands first, so serving them in list order would log 5
    // ahead of 4 and fail the test.
    central->request_queries({5, 4});
    ASSERT_TRUE(central->wait_until_idle(kQueryWait));
    central.reset();
    const std::string text = log.text();
    const auto four = text.find("Got query request 4");
    const auto five = text.find("Got query request 5");
    // Both positions are checked first because npos is the largest size_t: with the line for 5
    // missing, the comparison below would still hold.
    ASSERT_NE(four, std::string::npos) << text;
    ASSERT_NE(five, std::string::npos) << text;
    EXPECT_LT(four, five);
}

// None of these codes yields a result, yet each must finish its query: the thread reports idle and
// current_query() goes back to 0. Otherwise wait_until_idle() would run into its limit.
TEST_F(TelCentralTest, UnassignedAndIdleCodesEndTheirQuery) {
    struct Case {
        int code;
        const char* line;
    } cases[] = {{3, "critical IMPLEMENT ME"},
                 {0, "handle_queries: How was an idle query added to the queue?"},
                 {2, "error query_external_tags_worker currently disabled"}};
    for (const auto& c : cases) {
        // Each code gets its own capture and controller, so the completion line of an earlier code
        // cannot satisfy the check for a later one. The capture is declared first and so outlives
        // the controller that logs to it.
        test::ScopedLogCapture log("TelCentral");
        TelCentral central(nullptr);
        central.request_queries({c.code});
        ASSERT_TRUE(central.wait_until_idle(kQueryWait)) << c.code;
        EXPECT_EQ(central.current_query(), 0);
        EXPECT_TRUE(log.contains(c.line)) << c.code << ": " << log.text();
        EXPECT_TRUE(log.contains("handle_queries complete. notify idle")) << c.code;
    }
}

TEST_F(TelCentralTest, WorkerExceptionEndsOnlyItsQuery) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->object = "M31";
    file->downlink_link = "http://127.0.0.1/blc_guppi_m31.0000.raw";
    // The list holds one well-formed entry, so the query gets past reading it and reaches the scan
    // that is made to fail.
    test::write_file_bytes(share.path() / "oda_files_valid.fb", write_oda_file_list({file}));
    // A prep "folder" that is a file makes the marks scan throw inside the worker.
    const fs::path data = share.use_local_data_directory();
    // fs::remove() deletes a directory only when it is empty and throws otherwise, so this has to
    // happen before anything is written to the prep folder.
    fs::remove(data / "prep");
    test::write_file_text(data / "prep", "not a folder");

    test::ScopedLogCapture log("TelCentral");
    TelCentral central(nullptr);
    central.request_queries({4});
    ASSERT_TRUE(central.wait_until_idle(kQueryWait));
    EXPECT_TRUE(log.contains("error Exception in handle_queries: filesystem error")) << log.text();
    // Nothing was published before, and the failed query must not publish a partial list, so the
    // pointer is still null.
    EXPECT_EQ(central.published_objects(), nullptr);
    EXPECT_EQ(central.current_query(), 0);

    // The thread still serves the next query.
    central.request_queries({3});
    ASSERT_TRUE(central.wait_until_idle(kQueryWait));
    EXPECT_TRUE(log.contains("IMPLEMENT ME"));
}

// The bad entry stands between two good ones, to show that it alone is dropped. Byte E9 opens a
// three-byte UTF-8 sequence, but the character 3 that follows is no continuation byte. The literal
// is split in two because a hex escape takes in every hex digit after it and would read E931 as
// one value.
TEST_F(TelCentralTest, FileListObjectThatIsNotUtf8IsRefusedAndNotShown) {
    struct Case {
        const char* object;
        const char* link;
    } cases[] = {{"M31", "http://127.0.0.1/blc00_guppi_m31.0000.raw"},
                 {"M\xE9" "31", "http://127.0.0.1/blc00_guppi_me31.0000.raw"},
                 {"VOYAGER-1", "http://127.0.0.1/blc00_guppi_v1.0000.raw"}};
    std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
    for (const auto& c : cases) {
        auto file = std::make_shared<OpenDataArchiveFile>();
        file->object = c.object;
        file->downlink_link = c.link;
        // The ids count from 0, so the bad file has id 1 as well as position 1, in line with
        // "Entry 1" in the expected message.
        file->id = files.size();
        files.push_back(file);
    }
    test::write_file_bytes(share.path() / "oda_files_valid.fb", write_oda_file_list(files));
    share.use_local_data_directory();

    test::ScopedLogCapture log("TelCentral");
    TelCentral central(nullptr);
    central.request_queries({4});
    ASSERT_TRUE(central.wait_until_idle(kQueryWait));
    const auto objects = central.published_objects();
    // A null pointer means that no list was published; stopping here keeps the loop below from
    // dereferencing it.
    ASSERT_NE(objects, nullptr) << log.text();
    std::vector<std::string> names;
    for (const auto& object : *objects) names.push_back(object->name);
    EXPECT_EQ(names, (std::vector<std::string>{"M31", "VOYAGER-1"}));
    EXPECT_TRUE(log.contains("refused: Entry 1: object \"M\\xE931\" is not valid UTF-8")) << log.text();
}

// The limit of 800 ms lies below the one-second step, so a destructor that sat through a wait that
// had just begun would exceed it.
TEST_F(TelCentralTest, IdleControllerIsDestroyedWithoutWaitingOutItsStep) {
    test::ScopedLogCapture log("TelCentral");
    auto central = std::make_unique<TelCentral>(nullptr);
    // The line is written under the lock the destructor takes, so the thread is inside its
    // one-second wait by the time the destructor gets that lock.
    ASSERT_TRUE(test::wait_until([&] { return log.contains("handle_queries: Waiting for a query"); },
                                 [&] { return log.text(); }));
    const auto before = std::chrono::steady_clock::now();
    central.reset();
    // The destructor wakes the thread; waiting out the step would take a second.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 800ms);
    EXPECT_TRUE(log.contains("TelCentral destructor: joined thread"));
    EXPECT_TRUE(log.contains("TelCentral destructor complete"));
}

// enabled and data_dir are expected results; only index goes into the configuration.
struct BackendIndexCase {
    const char* name;
    int index;
    bool enabled;
    const char* data_dir;  // relative to the share directory
};

class TelCentralBackend : public TelCentralTest, public testing::WithParamInterface<BackendIndexCase> {};

TEST_P(TelCentralBackend, UpdateLocalBackendTakesTheActiveEntry) {
    const auto& c = GetParam();
    LocalBackendConfig first = LocalBackendConfig::make_default();
    first.name = "first";
    first.data_directory = (share.path() / "one").string();
    // The copy keeps every default of the first entry, so the two differ only in name and
    // directory and the result shows which one was taken.
    LocalBackendConfig second = first;
    second.name = "second";
    second.data_directory = (share.path() / "two").string();
    // Only "two" is created. "one" stays missing, which gives the missing-folder case its missing
    // path.
    fs::create_directories(share.path() / "two");
    share.configure([&](ConfigStruct& record) {
        record.server.local_backends = {first, second};
        record.server.current_local_backend = c.index;
    });
    test::ScopedLogCapture log("TelCentral");
    TelCentral central(nullptr);
    EXPECT_EQ(central.local_backend().enable, c.enabled);
    EXPECT_EQ(central.data_directory(), (share.path() / c.data_dir).string());
    // This is asked of the disk and not written in the case, so the checks below hold whether or
    // not the fallback folder exists.
    const bool exists = fs::exists(share.path() / c.data_dir);
    // Disk figures come from the volume when the folder exists and are 0 otherwise.
    EXPECT_EQ(central.disk_capacity_gb() > 0.0, exists);
    EXPECT_EQ(central.disk_space_gb() > 0.0, exists);
    if (!exists) {
        EXPECT_TRUE(log.contains("update_disk_space: path")) << log.text();
    }
}

// The list has two entries, so only indexes 0 and 1 are valid. Both 7 and -1 must give a disabled
// backend with the share's engine_data folder instead of reading outside the list.
INSTANTIATE_TEST_SUITE_P(Indexes, TelCentralBackend,
                         testing::Values(BackendIndexCase{"existing_folder", 1, true, "two"},
                                         BackendIndexCase{"missing_folder", 0, true, "one"},
                                         BackendIndexCase{"index_past_the_list", 7, false, "engine_data"},
                                         BackendIndexCase{"negative_index", -1, false, "engine_data"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
