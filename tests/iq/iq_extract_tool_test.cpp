// The iq_extract tool on a collection the engine made of a synthetic tone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/portal/raw_data_processing.h"
#include "common/storage/collection_files.h"
#include "common/storage/tel_metadatum.h"
#include "tests/support/engine_iq_collection.h"
#include "tests/support/file_contents.h"
#include "tests/support/index_damage.h"
#include "tests/support/iq_tile_damage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/harness_run.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

using test::ToolRun;

// One collection is made for the whole suite and shared, while the share directory and output
// folder belong to a single test. A test must leave the files under work_ as they are; one that
// needs damage works on a copy. Since out_dir_ starts empty, whatever written() lists came from
// this test's own runs.
class IQExtractToolTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::register_test_loggers();
        work_ = std::make_unique<test::TempDir>();
        test::EngineIQCollectionSpec spec;
        // The parent-directory step and the space give the parent_path check in the SigMF test
        // something to catch.
        spec.description = "../M31 x";
        made_ = test::write_engine_iq_collection(work_->path() / "work", work_->path() / "data" / "public", spec);
    }
    static void TearDownTestSuite() { work_.reset(); }

    // A skip returns from SetUp before out_dir_ is set, and GoogleTest then leaves the test body
    // out, so no test sees the empty path.
    void SetUp() override {
        tool_ = fs::path(TELMORA_TEST_TOOLS_DIR) / "iq_extract";
        if (!fs::exists(tool_)) GTEST_SKIP() << "iq_extract is not built: " << tool_;
        out_dir_ = share_.path() / "out";
        fs::create_directories(out_dir_);
    }

    // Runs the tool with the share directory of this test and the given arguments, on the
    // engine's collection or on the data directory given.
    ToolRun run(const std::string& arguments, const fs::path& data = {}) const {
        // The shell applies TELMORA_SHARE to this one command. Paths are in single quotes, but the
        // arguments are not, so that the shell splits them into words; a value inside them must
        // not hold spaces. The collection argument names the parent of the public folder, not
        // public itself.
        return test::run_command(fmt::format("TELMORA_SHARE='{}' '{}' --collection '{}' {}", share_.path().string(),
                                             tool_.string(), (data.empty() ? work_->path() / "data" : data).string(),
                                             arguments));
    }

    // The file name joins both values, for example cf32big.yaml, so runs with different byte
    // orders in one test keep separate settings. The returned path goes unquoted into the
    // arguments of run().
    std::string settings(const std::string& filetype, const std::string& endian) const {
        const fs::path path = share_.path() / (filetype + endian + ".yaml");
        test::write_file_text(path, fmt::format("filetype: {}\npattern: auto\nendian: {}\noutput_dir: {}\n"
                                                "sigmf_opts:\n  layout: interleaved\n",
                                                filetype, endian, out_dir_.string()));
        return path.string();
    }

    // Both times count in seconds from the start of the recording. The band is 4000 Hz to either
    // side of the tone channel's centre, 8000 Hz in all, which gives 8000 complex samples per
    // second: window(1, 3) yields 16000 per channel.
    std::string window(double from, double to) const {
        return fmt::format("--time {:.6f}:{:.6f} --freq {:.3f}:{:.3f}", made_.start_seconds + from,
                           made_.start_seconds + to, made_.tone_channel_centre_hz - 4000.0,
                           made_.tone_channel_centre_hz + 4000.0);
    }

    std::vector<fs::path> written() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(out_dir_)) files.push_back(entry.path());
        // Directory order is unspecified. Sorting puts .sigmf-data ahead of .sigmf-meta, which the
        // indices 0 and 1 in the SigMF test rely on.
        std::sort(files.begin(), files.end());
        return files;
    }

    static inline std::unique_ptr<test::TempDir> work_;
    static inline test::EngineIQCollection made_;
    test::TempDir share_;
    fs::path tool_;
    fs::path out_dir_;
};

TEST_F(IQExtractToolTest, WritesASigmfRecordingOfTheRegion) {
    const ToolRun r = run(window(1, 3) + " --settings " + settings("sigmf", "little"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("assembled: 1 region(s), 1 tile(s) written, 0 missing, 0 damaged"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("extracted: 2 channels x 16000 samples at 8000 Hz"), std::string::npos) << r.output;
    const auto files = written();
    ASSERT_EQ(files.size(), 2u) << r.output;
    EXPECT_EQ(files[0].extension(), ".sigmf-data");
    // 16000 samples x 2 channels x 8 bytes for a pair of 32-bit floats, 256000 bytes.
    EXPECT_EQ(fs::file_size(files[0]), 16000u * 2 * 8);
    // The object's name never leads out of the output folder.
    EXPECT_EQ(files[0].parent_path(), out_dir_);
    EXPECT_NE(r.output.find("wrote " + files[0].string()), std::string::npos) << r.output;

    const auto meta = nlohmann::json::parse(test::read_file_text(files[1]));
    EXPECT_EQ(meta["global"]["core:sample_rate"], 8000.0);
    EXPECT_EQ(meta["global"]["core:version"], "1.2.0");
    ASSERT_EQ(meta["captures"].size(), 1u);
}

TEST_F(IQExtractToolTest, CustomNamesAndByteOrders) {
    struct Case {
        const char* endian;
        const char* file;
    };
    // The expected name is made of --name, the channel count, and the sample type with its byte
    // order.
    const std::vector<Case> cases = {{"little", "run.2chan.cf32_le"}, {"big", "run.2chan.cf32_be"}};
    std::vector<std::vector<std::uint8_t>> contents;
    for (const Case& c : cases) {
        const ToolRun r = run(window(1, 2) + " --name run --settings " + settings("cf32", c.endian));
        ASSERT_EQ(r.status, 0) << r.output;
        const fs::path file = out_dir_ / c.file;
        ASSERT_TRUE(fs::exists(file)) << r.output;
        contents.push_back(test::read_file_bytes(file));
    }
    ASSERT_EQ(contents[0].size(), contents[1].size());
    ASSERT_EQ(contents[0].size(), 8000u * 2 * 8);
    // Every float of the big-endian file is the little-endian one byte-reversed.
    for (std::size_t i = 0; i < contents[0].size(); i += 4) {
        // For the float at i = 4, byte 4 of the big-endian file must equal byte 7 of the
        // little-endian one.
        for (std::size_t b = 0; b < 4; ++b) ASSERT_EQ(contents[1][i + b], contents[0][i + 3 - b]) << i;
    }
}

TEST_F(IQExtractToolTest, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::string arguments;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a band outside the collection",
         fmt::format("--time {:.6f}:{:.6f} --freq 1e9:1.000008e9", made_.start_seconds + 1, made_.start_seconds + 3),
         "error: The region holds no raw data"},
        {"a name with a slash", window(1, 3) + " --name a/b", "error: Only a-z A-Z 0-9 _ - . allowed"},
        {"an unknown processor", window(1, 3) + " --proc com.telmora.iq_proc.none", "error: Failed to find proc"},
        {"a time without a colon", "--time 5 --freq 1:2", "error: --time needs two numbers"},
    };
    for (const Case& c : cases) {
        // The settings are the ones the SigMF test succeeds with, so the refusal comes from the
        // arguments. out_dir_ is not emptied between cases: a file left by one would fail the
        // later ones too.
        const ToolRun r = run(c.arguments + " --settings " + settings("sigmf", "little"));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.output.find(c.error), std::string::npos) << c.name << ": " << r.output;
        EXPECT_TRUE(written().empty()) << c.name;
    }
}

// Read without hash checks, the collection is still checked against itself: an index cut
// at a record boundary refuses it, and a tile whose bytes no longer match their digest fails
// the run instead of giving other samples or silence.
TEST_F(IQExtractToolTest, DamagedCollectionsWriteNothing) {
    const fs::path original = work_->path() / "data" / "public";
    const std::string b = made_.basename;
    // Looks the tile up in the index of the copy it is given. Throwing, rather than returning a
    // null entry, keeps the caller from dereferencing one.
    const auto tone_tile = [&](const fs::path& public_dir) {
        const auto index = loadIQM(iqm_path(public_dir.string(), b, false), false, nullptr, 0, "");
        for (const auto& entry : *index) {
            if (entry->ci == 1 && entry->ti == 0) return entry;
        }
        throw std::runtime_error("the tone channel has no first tile");
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& public_dir)> damage;
        std::string error;
    };
    const auto cut_half = [&](const char* extension) {
        // Captures by value because the returned function runs after cut_half has ended, when a
        // reference to its extension parameter would dangle.
        return [=](const fs::path& public_dir) {
            const fs::path index = public_dir / (b + extension);
            // Dividing before multiplying keeps the length a multiple of the 88-byte record: 11
            // records are 968 bytes, 968 / 88 / 2 is 5, and 5 x 88 gives 440.
            test::cut_index_end(index, fs::file_size(index) / 88 / 2 * 88);
        };
    };
    const std::vector<Case> cases = {
        {"iqm cut at a record boundary", cut_half(".iqm"), fmt::format("hash mismatch for {}.iqm. Skipping it.", b)},
        {"tmm cut at a record boundary", cut_half(".tmm"), fmt::format("hash mismatch for {}.tmm. Skipping it.", b)},
        {"one byte of the region's tile changed",
         [&](const fs::path& public_dir) { test::change_iq_tile_scale(public_dir, b, *tone_tile(public_dir)); },
         "error: " + damaged_tiles_error(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir data;
        // Each case damages a fresh copy, so damage neither adds up nor reaches the collection the
        // other tests read. Without the recursive option only the files directly in public are
        // copied.
        fs::copy(original, data.path() / "public");
        c.damage(data.path() / "public");
        const ToolRun r = run(window(1, 3) + " --settings " + settings("sigmf", "little"), data.path());
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
        EXPECT_TRUE(written().empty());
    }
}

}  // namespace
}  // namespace telmora
