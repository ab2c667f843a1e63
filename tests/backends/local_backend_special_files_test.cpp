// A named pipe (or any file that is not a regular file) that someone put among the files of
// a local data folder: the listing, the load, a tile read and the tag reading refuse it at
// once with a message that names it, the client can still be closed, and the folder's
// sound collections still list and load.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/backends/local_backend_client.h"
#include "client/backends/tag.h"
#include "common/storage/collection_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/named_pipe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using test::FinalizedCollection;


const std::string kTagUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kPipedTagUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";

// When the pipe takes the file's place, and whose refusal the case looks at.
enum class Step {
    Listing,  // before the listing: the collection is listed invalid with the reason
    Tags,     // before the listing: the tag is passed over, the others are read
    Load,     // after the listing: the load fails with the reason
    Tile,     // after the load: the tile comes back empty and the log says why
};

struct Case {
    const char* name;
    bool enable_iq;
    // The file that becomes a named pipe.
    std::function<fs::path(const fs::path& root, const FinalizedCollection&)> file;
    Step step;
    const char* message;  // "{b}" stands for the basename, "{path}" for the pipe's path
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::string expected(const Case& c, const FinalizedCollection& made, const fs::path& pipe) {
    return fmt::format(fmt::runtime(c.message), fmt::arg("b", made.basename), fmt::arg("path", pipe.string()));
}

class LocalBackendSpecialFile : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }

    fs::path root() const { return dir / "data" / "public"; }

    std::unique_ptr<LocalBackendClient> make_client() const {
        LocalBackendConfig config;
        config.name = "Bench";
        config.data_directory = (dir / "data").string();
        config.check_data_hash = false;
        return std::make_unique<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("Bench"), config);
    }

    static void write_tag(const fs::path& root, const FinalizedCollection& made, const std::string& uuid) {
        Tag tag(uuid, "Bench", made.basename, PortalBounds(0, 1, 2, 3, 4, 5), 1, 2, "ann", "", 10);
        tag.thumbnail = cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4));
        fs::create_directories(root / made.basename);
        test::write_file_bytes(root / made.basename / (uuid + ".tmt"), tag.encode_tag());
    }

    static std::int32_t list(LocalBackendClient& client) {
        client.query_tmcs();
        EXPECT_TRUE(test::wait_until([&] { return client.get_query_state() != BaseBackendClient::kQueryRunning; }));
        return client.get_query_state();
    }

    static std::shared_ptr<CollectionROI> load(LocalBackendClient& client, const std::string& id) {
        auto roi = std::make_shared<CollectionROI>(id, PortalBounds());
        if (!client.load_collection(roi)) return nullptr;
        EXPECT_TRUE(test::wait_until([&] { return client.get_load_state() != BaseBackendClient::kLoading; }));
        return roi;
    }

    test::TempDir dir;
};

TEST_P(LocalBackendSpecialFile, IsRefusedAtOnceAndTheClientCloses) {
    const Case& c = GetParam();
    const FinalizedCollection made = test::write_finalized_collection(root(), 1, c.enable_iq);
    const FinalizedCollection sound = test::write_finalized_collection(root(), 2, c.enable_iq);
    write_tag(root(), made, kTagUuid);
    write_tag(root(), made, kPipedTagUuid);
    const fs::path pipe = c.file(root(), made);
    const bool before_listing = c.step == Step::Listing || c.step == Step::Tags;
    if (before_listing) test::make_named_pipe(pipe);
    auto client = make_client();
    test::ScopedLogCapture log("Local_Bench");

    // Everything from the listing to the client's end runs on a thread of its own, so a
    // reader that waits on the pipe is seen (and freed) instead of hanging the test.
    std::int32_t listed = -1;
    std::string query_error;
    std::set<std::string> valid;
    std::set<std::string> invalid;
    TagMap tags;
    std::shared_ptr<CollectionROI> made_load;
    std::shared_ptr<CollectionROI> sound_load;
    std::vector<std::uint8_t> tile{1, 2, 3};
    ASSERT_TRUE(test::ends_within(
        [&] {
            listed = list(*client);
            query_error = client->get_query_error();
            for (const auto& [id, collection] : client->get_collections()) valid.insert(id);
            invalid = client->get_invalid_files();
            tags = client->get_tags(made.basename);
            sound_load = load(*client, sound.basename);
            if (!before_listing) {
                if (c.step == Step::Load) test::make_named_pipe(pipe);
                made_load = load(*client, made.basename);
            }
            if (c.step == Step::Tile) {
                test::make_named_pipe(pipe);
                if (c.enable_iq) {
                    client->get_iq(made.basename, made.iq_tiles[1], tile);
                } else {
                    client->get_tms(made.basename, made.tiles[1], tile);
                }
            }
            client.reset();
        },
        test::kRefusalLimit, {pipe}))
        << log.text();

    const std::string message = expected(c, made, pipe);
    EXPECT_EQ(listed, BaseBackendClient::kQueryDone) << query_error;
    EXPECT_EQ(valid.count(sound.basename), 1u);
    ASSERT_NE(sound_load, nullptr);
    EXPECT_EQ(sound_load->get_error(), "") << "the sound collection loads";
    switch (c.step) {
        case Step::Listing:
            EXPECT_EQ(query_error, message + "\n");
            EXPECT_EQ(invalid, std::set<std::string>{made.basename});
            EXPECT_EQ(valid.count(made.basename), 0u);
            break;
        case Step::Tags:
            EXPECT_TRUE(log.contains(message)) << log.text();
            EXPECT_EQ(tags.size(), 1u);
            EXPECT_EQ(tags.count(kTagUuid), 1u) << "the other tags are read";
            break;
        case Step::Load:
            ASSERT_NE(made_load, nullptr);
            EXPECT_EQ(made_load->get_error(), message);
            break;
        case Step::Tile:
            ASSERT_NE(made_load, nullptr);
            EXPECT_EQ(made_load->get_error(), "");
            EXPECT_TRUE(tile.empty());
            EXPECT_TRUE(log.contains(message)) << log.text();
            break;
    }
    EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo) << "the pipe is left where it was";
}

const auto kDetails = [](const fs::path& r, const FinalizedCollection& m) {
    return fs::path(tmc_path(r.string(), m.basename));
};
const auto kTileIndex = [](const fs::path& r, const FinalizedCollection& m) {
    return fs::path(tmm_path(r.string(), m.basename, false));
};
const auto kIqTileIndex = [](const fs::path& r, const FinalizedCollection& m) {
    return fs::path(iqm_path(r.string(), m.basename, false));
};

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalBackendSpecialFile,
    ::testing::Values(
        Case{"CollectionDetails", false, kDetails, Step::Listing,
             "Failed to load collection {b}. Skipping it. File {path} is a named pipe, not a regular file"},
        Case{"TileIndex", false, kTileIndex, Step::Listing,
             "Failed to load collection {b}. Skipping it. File {path} is a named pipe, not a regular file"},
        Case{"IqTileIndex", true, kIqTileIndex, Step::Listing,
             "Invalid tile index for {b}. Skipping it. File {path} is a named pipe, not a regular file"},
        Case{"TagFile", false,
             [](const fs::path& r, const FinalizedCollection& m) { return r / m.basename / (kPipedTagUuid + ".tmt"); },
             Step::Tags, "Refused tag file: File {path} is a named pipe, not a regular file"},
        Case{"TileIndexAtLoad", false, kTileIndex, Step::Load,
             "File {path} is a named pipe, not a regular file"},
        Case{"IqTileIndexAtLoad", true, kIqTileIndex, Step::Load,
             "File {path} is a named pipe, not a regular file"},
        Case{"TileData", false,
             [](const fs::path& r, const FinalizedCollection& m) {
                 return fs::path(tms_path(r.string(), m.basename, 0, false));
             },
             Step::Tile, "get_tms: File {path} is a named pipe, not a regular file"},
        Case{"IqTileData", true,
             [](const fs::path& r, const FinalizedCollection& m) {
                 return fs::path(iqs_path(r.string(), m.basename, 0, false));
             },
             Step::Tile, "get_iq: File {path} is a named pipe, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
