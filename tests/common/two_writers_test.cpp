// Two programs saving one small file at once, while a third reads it: the engine and the
// explorer share the configuration, and every explorer saves tags. Each save goes through,
// every read finds a whole file, and the edits of both writers are kept.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "client/backends/tag.h"
#include "common/config_schema.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Saves made by each writer, and also the number the tests expect to find in the file at the end.
constexpr int kSaves = 200;
const std::string kSaver = std::string(TELMORA_TEST_TOOLS_DIR) + "/small_file_saver";

// What the reader saw. The statuses follow the order of the savers, with -1 for one that had to be
// stopped; only the first unreadable text is kept, for the failure message.
struct Race {
    int reads = 0;
    int unreadable = 0;
    std::string first_unreadable;
    std::vector<int> statuses;
};

// Starts both savers and reads `file` (once it exists) until they have ended.
Race race(const std::vector<std::vector<std::string>>& savers, const std::vector<std::string>& environment,
          const fs::path& log, const fs::path& file, const std::function<bool(const std::string&)>& parses) {
    Race result;
    std::vector<std::unique_ptr<test::ChildProcess>> children;
    // All savers are started before any is waited for, so that their saves overlap.
    for (const auto& argv : savers) children.push_back(std::make_unique<test::ChildProcess>(argv, environment, log));
    // One limit for all the savers together, so a saver that hangs fails the test instead of
    // blocking it.
    const auto give_up = std::chrono::steady_clock::now() + 2min;
    // The savers are waited for one after another, but the file is read on each turn, whichever of
    // them is still writing.
    for (auto& child : children) {
        for (;;) {
            // There is no file until the first save. The read comes before the exit check, so even
            // a saver that has already ended gets one more read.
            if (fs::exists(file)) {
                ++result.reads;
                const std::string text = test::read_file_text(file);
                if (!parses(text)) {
                    if (result.unreadable++ == 0) result.first_unreadable = text;
                }
            }
            // A wait of 0 ms only asks whether the child has ended, so reading goes on without a
            // pause.
            if (const auto status = child->wait_for_exit(0ms)) {
                result.statuses.push_back(*status);
                break;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                child->stop();
                // Differs from the 0 the tests expect, so a stopped saver fails the comparison.
                result.statuses.push_back(-1);
                break;
            }
        }
    }
    return result;
}

// Text cut short can still be valid YAML, so parsing alone is not enough: the result must also
// match the schema without a problem. An exception counts as unreadable.
bool configuration_parses(const std::string& text) {
    try {
        YAML::Node root = YAML::Load(text);
        std::string problems;
        compare_schema(root, YAML::Load(kConfigSchema), "", problems);
        return problems.empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Names of the .tmp files directly in the folder; the tests expect none once both savers have
// ended.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

TEST(TwoWriters, BothEditsOfTheConfigurationAreKept) {
    test::TempDir dir;
    const fs::path share = dir / "share";
    fs::create_directories(share);
    const fs::path config = share / "telmora_config.yml";
    const Race r = race({{kSaver, "config", "--key", "client", "--times", std::to_string(kSaves)},
                         {kSaver, "config", "--key", "server", "--times", std::to_string(kSaves)}},
                        {"TELMORA_SHARE=" + share.string()}, dir / "savers.txt", config, configuration_parses);
    const std::string log = test::read_file_text(dir / "savers.txt");
    EXPECT_EQ(r.statuses, (std::vector<int>{0, 0})) << log;
    EXPECT_GT(r.reads, 0);
    EXPECT_EQ(r.unreadable, 0) << r.first_unreadable;
    const YAML::Node root = YAML::LoadFile(config.string());
    // Each saver changes its own key. If one wrote back a copy read before the other's last save,
    // the other's width would end below 200.
    EXPECT_EQ(root["client"]["imgui"]["display_size"]["width"].as<int>(), kSaves);
    EXPECT_EQ(root["server"]["imgui"]["display_size"]["width"].as<int>(), kSaves);
    EXPECT_TRUE(temporaries(share).empty());
}

TEST(TwoWriters, EveryTagSaveGoesThroughAndEveryReadIsWhole) {
    test::register_test_loggers();
    test::TempDir dir;
    const std::string collection = "0123456789abcdef0123456789abcdef";
    const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    const fs::path data = dir / "data";
    // The local backend reads the published folder.
    const fs::path folder = data / "public" / collection;
    fs::create_directories(folder);
    const fs::path tag_file = folder / (uuid + ".tmt");
    const auto saver = [&](const std::string& writer) {
        return std::vector<std::string>{kSaver,   "tag",      "--dir",    data.string(), "--collection",
                                        collection, "--uuid", uuid,       "--writer",    writer,
                                        "--times", std::to_string(kSaves)};
    };
    // The text already read is ignored: the file is opened again by its path through the real tag
    // reader, and a null answer counts as unreadable.
    const auto parses = [&](const std::string&) {
        return read_tag_file(tag_file.string(), false, nullptr) != nullptr;
    };
    const Race r = race({saver("A"), saver("B")}, {"TELMORA_SHARE=" + (dir / "share").string()}, dir / "savers.txt",
                        tag_file, parses);
    const std::string log = test::read_file_text(dir / "savers.txt");
    EXPECT_EQ(r.statuses, (std::vector<int>{0, 0})) << log;
    EXPECT_GT(r.reads, 0);
    EXPECT_EQ(r.unreadable, 0);
    const auto last = read_tag_file(tag_file.string(), false, nullptr);
    ASSERT_NE(last, nullptr);
    const std::string description = last->description;
    // Both writers save the same tag, so only one description survives. Whichever save came last
    // must be the final one of its writer: "A 200" or "B 200", never a lower number.
    EXPECT_TRUE(description == "A " + std::to_string(kSaves) || description == "B " + std::to_string(kSaves))
        << description;
    EXPECT_TRUE(temporaries(folder).empty());
}

}  // namespace
}  // namespace telmora
