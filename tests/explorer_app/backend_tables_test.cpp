// The configuration window's local and HTTP backend tables driven with the mouse:
// removal with and without deleting data files, the removal of an HTTP backend that
// portals use, and switching an HTTP backend on.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "client/frontend/md5_hex.h"
#include "common/config.h"
#include "common/gui/icons.h"
#include "common/prep_folder_lock.h"
#include "tests/explorer_app/headless_client.h"
#include "tests/support/lighttpd_peer.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kConfiguration = "Configuration";
constexpr const char* kDeleteDataDirectory = "Delete Data Directory?";
constexpr const char* kRemoveHttpBackend = "Remove HTTP Backend?";
// kDataFiles below is built from these two strings during start-up. Namespace-scope objects of one
// source file are initialised from top to bottom, so both have to stay above it.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kTag = "01234567-89ab-cdef-0123-456789abcdef.tmt";

// An output stream does not create folders, hence the parent path first. The stream is a temporary
// that closes at the end of its statement, so the four bytes are on disk when the function
// returns.
void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "data";
}

// One file of every category the scan lists, relative to the data directory.
const std::vector<std::string> kDataFiles = {
    "downloads/blc00_guppi_59000_01234_HIP0000_0001.0000.raw",
    "public/" + kId + ".tmc",
    "prep/" + kId + ".tmm",
    "prep/fragmented/" + kId + "-0.tms",
    kId + "/" + kTag,
    "public/" + kId + "/" + kTag,
};

// Every test starts with both backend lists empty and the window switched on, then adds the
// entries it needs. Clicks act on the drawn window, and the tests check the result in three
// places: the configuration in memory, the configuration file, and the data files under data_.
class BackendTables : public test::HeadlessClientTest {
protected:
    void SetUp() override {
        HeadlessClientTest::SetUp();
        // Emptying the lists makes row 0 of either table the first entry a test adds itself.
        share_.configure([](ConfigStruct& config) {
            config.server.local_backends.clear();
            config.server.http_backends.clear();
        });
        client_->config_open() = true;
    }

    // The helpers take the drawing code as a callable, because finding and clicking an item takes
    // several frames and each of them has to draw the window again.
    std::function<void()> window() {
        return [this] { client_->show_config_window(); };
    }

    // Local backends named "b0".."bN-1", each on a data directory of its own.
    void add_local_backends(int count, int current) {
        share_.configure([&](ConfigStruct& config) {
            for (int i = 0; i < count; ++i) {
                const fs::path directory = data_ / fmt::format("b{}", i);
                // The files are written before the entry is constructed, so a listing made from
                // the directory at any later point finds them.
                for (const auto& file : kDataFiles) make_file(directory / file);
                LocalBackendConfig entry(fmt::format("b{}", i), directory.string(), false);
                config.server.local_backends.push_back(entry);
            }
            // This is a position in the list, not a name, which is why a removal further up has to
            // shift it.
            config.server.current_local_backend = current;
        });
    }

    // One frame is drawn first so that the table exists when the id is computed. ImGui hides the
    // text after "##" but hashes it into the id, so the row number tells apart buttons that all
    // show the same icon.
    bool press_trash(int row) {
        frame(window());
        const ImGuiID id = table_item_id(kConfiguration, "##local_backends", fmt::format("{}##{}", icons::trash, row));
        return click_id(window(), kConfiguration, id);
    }

    std::vector<std::string> local_names() const {
        std::vector<std::string> names;
        // The configuration is fetched anew on each call, so a call after a removal sees the
        // shortened list.
        for (const auto& entry : Config::config_struct()->server.local_backends) names.push_back(entry.name);
        return names;
    }

    test::TempDir data_;
};

TEST_F(BackendTables, CurrentLocalBackendFollowsARemovalBeforeIt) {
    struct Case {
        int removed;
        int current_after;
    };
    // Three backends with b1 current. Removing b0 moves b1 from position 1 to 0, so the current
    // position becomes 0. Removing b1 itself leaves position 1, now held by b2. Removing b2
    // happens behind the current one and changes nothing.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}}) {
        // The loop reuses one fixture. Without this the second round would start from the two
        // entries left by the first and end up with five rows.
        share_.configure([](ConfigStruct& config) { config.server.local_backends.clear(); });
        add_local_backends(3, 1);
        ASSERT_TRUE(press_trash(c.removed)) << c.removed;
        ASSERT_TRUE(click(window(), kDeleteDataDirectory, "Remove")) << c.removed;
        EXPECT_EQ(Config::config_struct()->server.current_local_backend, c.current_after) << c.removed;
        EXPECT_EQ(local_names().size(), 2u);
        // Nothing was ticked, so every file stays.
        EXPECT_TRUE(fs::exists(data_ / fmt::format("b{}", c.removed) / kDataFiles[1]));
        // Reading the file back shows that the removal was also written out, not just made in
        // memory.
        const YAML::Node file = YAML::LoadFile(Config::config_file_path().string());
        EXPECT_EQ(file["server"]["local_backends"].size(), 2u);
    }
}

TEST_F(BackendTables, TickedCategoriesAreDeletedAndTheBackendRemoved) {
    add_local_backends(1, 0);
    ASSERT_TRUE(press_trash(0));
    // This is a copy, so its sizes stay readable after the removal has taken the entry out of the
    // list.
    const LocalBackendConfig entry = Config::config_struct()->server.local_backends[0];
    // The size is part of each checkbox's label and so of its id. These strings have to use the
    // same unit and the same single decimal as the dialog, or the click finds nothing.
    const std::string labels[] = {
        fmt::format("Delete {:.1f} GB of Download Files?", entry.downloads_bytes / 1e9),
        fmt::format("Delete {:.1f} GB of Public Files?", entry.public_bytes / 1e9),
        fmt::format("Delete {:.1f} GB of Prep Files?", entry.prep_bytes / 1e9),
        fmt::format("Delete {:.1f} MB of Tag Files?", entry.tags_bytes / 1e6),
    };
    for (const auto& label : labels) ASSERT_TRUE(click(window(), kDeleteDataDirectory, label)) << label;
    ASSERT_TRUE(click(window(), kDeleteDataDirectory, "Remove"));
    // The four boxes together cover all six files, so none may be left.
    for (const auto& file : kDataFiles) EXPECT_FALSE(fs::exists(data_ / "b0" / file)) << file;
    EXPECT_TRUE(local_names().empty());
}

TEST_F(BackendTables, UndeletableFileKeepsTheBackendConfigured) {
    add_local_backends(1, 0);
    // Listed as a file, a folder by the time of the removal.
    const fs::path listed = data_ / "b0" / kDataFiles[1];
    // A folder cannot be created where a regular file already has the name, so the file goes
    // first.
    fs::remove(listed);
    fs::create_directories(listed);
    ASSERT_TRUE(press_trash(0));
    const LocalBackendConfig entry = Config::config_struct()->server.local_backends[0];
    ASSERT_TRUE(click(window(), kDeleteDataDirectory,
                      fmt::format("Delete {:.1f} GB of Public Files?", entry.public_bytes / 1e9)));
    ASSERT_TRUE(click(window(), kDeleteDataDirectory, "Remove"));
    // The backend is dropped from the configuration only after its ticked files are gone. Here the
    // deletion fails, so the dialog stays and b0 is still listed.
    EXPECT_TRUE(popup_open(kDeleteDataDirectory));
    EXPECT_EQ(local_names(), std::vector<std::string>{"b0"});
    EXPECT_TRUE(fs::exists(listed));
}

// While a job holds the backend's prep folder, a removal with prep files ticked deletes
// nothing at all: the dialog stays open (saying why) and the backend stays configured.
TEST_F(BackendTables, RemovingPrepFilesWaitsForTheJobHoldingTheirFolder) {
    add_local_backends(1, 0);
    const LocalBackendConfig entry = Config::config_struct()->server.local_backends[0];
    // The optional lets the test give up the lock halfway through with reset(), without a nested
    // scope. The lock is constructed in place, so it need not be movable.
    std::optional<PrepFolderLock> job(std::in_place, entry.prep_path());
    ASSERT_TRUE(press_trash(0));
    // Downloads are ticked as well, although the lock is on the prep folder. That they survive too
    // shows the lock is checked before the first file is deleted.
    for (const auto& label : {fmt::format("Delete {:.1f} GB of Download Files?", entry.downloads_bytes / 1e9),
                              fmt::format("Delete {:.1f} GB of Prep Files?", entry.prep_bytes / 1e9)})
        ASSERT_TRUE(click(window(), kDeleteDataDirectory, label)) << label;
    ASSERT_TRUE(click(window(), kDeleteDataDirectory, "Remove"));
    EXPECT_TRUE(popup_open(kDeleteDataDirectory));
    EXPECT_EQ(local_names(), std::vector<std::string>{"b0"});
    for (const auto& file : kDataFiles) EXPECT_TRUE(fs::exists(data_ / "b0" / file)) << file;

    job.reset();
    // The boxes are not clicked again: the dialog has kept its ticks, so a second press of Remove
    // is enough once the folder is free.
    ASSERT_TRUE(click(window(), kDeleteDataDirectory, "Remove"));
    EXPECT_FALSE(fs::exists(data_ / "b0" / kDataFiles[2]));
    EXPECT_TRUE(local_names().empty());
}

TEST_F(BackendTables, MissingBackendIsRemovedWithoutDeletingAnything) {
    add_local_backends(1, 0);
    // The entry is switched off after its files were made, so there is data on disk that a removal
    // could wrongly touch.
    share_.configure([](ConfigStruct& config) { config.server.local_backends[0].enable = false; });
    ASSERT_TRUE(press_trash(0));
    ASSERT_TRUE(click(window(), kDeleteDataDirectory, "Remove"));
    EXPECT_TRUE(local_names().empty());
    for (const auto& file : kDataFiles) EXPECT_TRUE(fs::exists(data_ / "b0" / file)) << file;
}

TEST_F(BackendTables, RemovingAnHttpBackendClosesItsPortals) {
    share_.configure([](ConfigStruct& config) {
        config.server.http_backends.emplace_back(false, "127.0.0.1", 8081, "", false, 1000);
    });
    test::MockBackendClient::Settings settings;
    // The client map is keyed by the MD5 of "host:port". The name has to match the entry above, or
    // removing the row would not find this client.
    settings.name = "127.0.0.1:8081";
    auto backend = std::make_shared<test::MockBackendClient>(settings);
    for (const std::string& id : {std::string(32, 'a'), std::string(32, 'b')}) {
        backend->put_collection(test::make_test_collection(id, false));
    }
    backend->query_tmcs();
    // Joining here and after each load below means the listing and both loads are complete before
    // a frame is drawn, so a single frame can make both portals.
    backend->join_listing_worker();
    for (const std::string& id : {std::string(32, 'a'), std::string(32, 'b')}) {
        ASSERT_TRUE(backend->load_collection(std::make_shared<CollectionROI>(id, PortalBounds())));
        backend->join_load_collection_worker();
    }
    {
        std::lock_guard lock(client_->backends().mutex);
        client_->backends().clients[md5_hex(settings.name)] = backend;
    }
    frame([this] { client_->show_content(); });
    ASSERT_EQ(portals_made_.size(), 2u);

    frame(window());
    // Rows of this table are told apart by an extra id, the {0}, and not by a "##0" suffix on the
    // label as in press_trash.
    ASSERT_TRUE(click_id(window(), kConfiguration, table_item_id(kConfiguration, "##http_backends", icons::trash, {0})));
    ASSERT_TRUE(popup_open(kRemoveHttpBackend));
    ASSERT_TRUE(click(window(), kRemoveHttpBackend, "Remove"));
    for (const auto& record : portals_made_) {
        EXPECT_TRUE(record->destroyed);
        // The order matters: a portal has to be destroyed while its collection is still loaded,
        // and only then is the collection unloaded, after which asking for it throws.
        EXPECT_TRUE(record->loaded_at_destruction);
        EXPECT_THROW(backend->get_loaded_collection(record->collection_id), std::out_of_range);
    }
    EXPECT_TRUE(Config::config_struct()->server.http_backends.empty());
    // The test still owns a reference, so the client can be questioned after the map has dropped
    // it.
    EXPECT_TRUE(backend->is_stop_requested());
    std::lock_guard lock(client_->backends().mutex);
    EXPECT_TRUE(client_->backends().clients.empty());
}

TEST_F(BackendTables, EnablingAnHttpBackendRunsAPassAndShowsItsTab) {
    if (!test::LighttpdPeer::available()) GTEST_SKIP() << "lighttpd is not installed";
    test::TempDir served;
    test::LighttpdPeer server(served.path());
    share_.configure([&](ConfigStruct& config) {
        HttpBackendConfig entry(false, "127.0.0.1", server.http_port(), "", false, 2000);
        entry.enable = false;
        config.server.http_backends.push_back(entry);
    });
    const std::string host_port = Config::config_struct()->server.http_backends[0].host_port;
    frame(window());
    // The status button's label is its current state, so the id is worked out while the row still
    // reads "Disabled".
    const ImGuiID status =
        table_item_id(kConfiguration, "##http_backends", fmt::format("{} {}", icons::xmark, "Disabled"), {0});
    ASSERT_TRUE(click_id(window(), kConfiguration, status));
    EXPECT_TRUE(Config::config_struct()->server.http_backends[0].enable);
    // The click itself draws frames, and the modal may already be up after them, so the flag
    // starts from the present state.
    bool modal_seen = popup_open("Initializing Backends...");
    // The interface only advances when a frame is drawn, so each poll draws one and notes whether
    // the modal showed. Polling ends as soon as the pass is over.
    EXPECT_TRUE(test::wait_until(
        [&] {
            if (!client_->startup().initializing_backends()) return true;
            frame(window());
            modal_seen = modal_seen || popup_open("Initializing Backends...");
            return false;
        },
        10s));
    EXPECT_TRUE(modal_seen);
    frame(window());
    frame(window());
    EXPECT_FALSE(popup_open("Initializing Backends..."));
    std::lock_guard lock(client_->backends().mutex);
    EXPECT_EQ(client_->backends().clients.count(md5_hex(host_port)), 1u);
}

}  // namespace
}  // namespace telmora
