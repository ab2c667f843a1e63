// Where a job resumes: the Engine's reading of the collection's checkpoint and details
// files in the prep folder, and the checkpoints the Engine writes itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/storage/checkpoint_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "server/engine/engine.h"
#include "server/engine/engine_checkpoints.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// A fresh record of the job: the same files and options always give the same basename.
std::shared_ptr<TMCMetadata> job_record(std::uint64_t nfft = 1024) {
    auto record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile("blc07_guppi_60000_43200_TEST_0001.0000.raw", "0123456789abcdef0123456789abcdef")},
        false, false, false, 0, nfft, 0, TileSize{256, 256}, 3000.0, 0.5);
    record->uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
    record->status = "new";
    return record;
}

std::shared_ptr<TMCMetadata> keyed(std::shared_ptr<TMCMetadata> record) {
    EXPECT_TRUE(generate_key_and_iv(record->encryption_key, record->encryption_iv));
    return record;
}

// A record keyed with bytes derived from `seed`. Deciphering with another key ends in valid
// padding about one time in 256, and such bytes then read as no checkpoint at all; fixed
// keys keep a test of the wrong key from passing or failing by chance.
std::shared_ptr<TMCMetadata> keyed_with(std::shared_ptr<TMCMetadata> record, std::uint8_t seed) {
    for (std::size_t i = 0; i < record->encryption_key.size(); ++i)
        record->encryption_key[i] = static_cast<std::uint8_t>(seed + 31 * i);
    for (std::size_t i = 0; i < record->encryption_iv.size(); ++i)
        record->encryption_iv[i] = static_cast<std::uint8_t>(seed ^ (17 * i));
    return record;
}

// The record as an earlier run stored it: same identity and key, its own progress.
std::shared_ptr<TMCMetadata> stored_copy(const TMCMetadata& fresh) {
    auto stored = job_record(fresh.nfft);
    stored->encryption_key = fresh.encryption_key;
    stored->encryption_iv = fresh.encryption_iv;
    stored->status = "processing";
    stored->tmmHash = std::string(64, 'c');
    stored->maxTimeZoom = 5;
    return stored;
}

void save_raw_kind(const std::string& folder, const std::shared_ptr<TMCMetadata>& record, std::int8_t kind) {
    flatbuffers::FlatBufferBuilder builder(kCheckpointBuilderInitialBytes);
    fb::CheckpointBuilder checkpoint(builder);
    checkpoint.add_kind(kind);
    // A kind of 0 must be in the buffer as a stored byte, not left out.
    builder.ForceDefaults(true);
    builder.Finish(checkpoint.Finish());
    save_checkpoint(folder, record, builder, nullptr);
}

class CheckpointLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The Engine takes its logger when built, so the loggers come first.
        test::register_test_loggers();
        engine_ = std::make_unique<Engine>(nullptr);
        engine_->prep_dir = prep().string();
    }

    fs::path prep() const { return dir_ / "prep"; }

    // The collection was keyed earlier on local resources: its uuid file and its key file
    // are in the prep folder.
    std::int32_t lookup(std::shared_ptr<TMCMetadata>& metadata) {
        engine_->job.collection_id = metadata->basename;
        fs::create_directories(prep());
        test::write_file_text(uuid_path(prep().string(), metadata->basename), metadata->uuid);
        EngineTestAccess::keep_local_key(*engine_, *metadata);
        return EngineTestAccess::get_stage_from_checkpoint(*engine_, metadata);
    }

    test::TempDir dir_;
    std::unique_ptr<Engine> engine_;
};

enum class Written { Nothing, Simple, Finalize, ExplicitKind };

struct ResumeCase {
    const char* name;
    Written checkpoint;
    std::int8_t kind_or_step;
    std::int32_t expected;
    const char* log_line;
    const char* status_line;  // what the status panel says of the resume
};

class CheckpointLookupResume : public CheckpointLookup, public ::testing::WithParamInterface<ResumeCase> {};

// Each checkpoint an earlier run can leave, with the details file as the stages and the
// finalize step keep it in the prep folder (enciphered with the collection's key).
TEST_P(CheckpointLookupResume, ResumesFromTheStoredRecord) {
    const ResumeCase& c = GetParam();
    auto metadata = keyed(job_record());
    const auto fresh = metadata;
    const auto stored = stored_copy(*fresh);
    ASSERT_TRUE(write_collection_details(prep().string(), stored, nullptr, true));
    switch (c.checkpoint) {
        case Written::Nothing:
            break;
        case Written::Simple:
            save_simple_checkpoint(prep().string(), fresh, c.kind_or_step, nullptr);
            break;
        case Written::Finalize:
            save_finalize_checkpoint(prep().string(), fresh, static_cast<std::uint8_t>(c.kind_or_step), nullptr);
            break;
        case Written::ExplicitKind:
            save_raw_kind(prep().string(), fresh, c.kind_or_step);
            break;
    }

    test::ScopedLogCapture log("Engine");
    EXPECT_EQ(lookup(metadata), c.expected);
    EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    EXPECT_EQ(resumed_from_text(c.expected), c.status_line);

    if (c.expected == Engine::kNoCheckpoint) {
        EXPECT_EQ(metadata, fresh) << "a fresh start keeps the job's own record";
        return;
    }
    ASSERT_NE(metadata, fresh);
    EXPECT_EQ(metadata->basename, fresh->basename);
    EXPECT_EQ(metadata->status, "processing");
    EXPECT_EQ(metadata->tmmHash, stored->tmmHash);
    EXPECT_EQ(metadata->maxTimeZoom, 5u);
    EXPECT_EQ(metadata->encryption_key, fresh->encryption_key);
    EXPECT_EQ(metadata->encryption_iv, fresh->encryption_iv);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CheckpointLookupResume,
    ::testing::Values(
        ResumeCase{"NoFile", Written::Nothing, 0, Engine::kNoCheckpoint, "No chkpt found. Starting from beginning", ""},
        ResumeCase{"KindAbsent", Written::Simple, 0, 0, "chkpt found. Resuming step 1",
                   "Resumed from the checkpoint in Stage 1"},
        ResumeCase{"KindZeroStored", Written::ExplicitKind, 0, 0, "chkpt found. Resuming step 1",
                   "Resumed from the checkpoint in Stage 1"},
        ResumeCase{"PrepTmc", Written::Simple, -2, -2, "chkpt found. Resuming PrepTmc",
                   "Resumed from the checkpoint in Prep"},
        ResumeCase{"InitTmc", Written::ExplicitKind, -1, -1, "chkpt found. Resuming InitTmc",
                   "Resumed from the checkpoint in Prep"},
        ResumeCase{"Merge", Written::ExplicitKind, 1, 1, "chkpt found. Resuming step 2",
                   "Resumed from the checkpoint in Stage 2"},
        ResumeCase{"LevelN", Written::ExplicitKind, 2, 2, "chkpt found. Resuming step 3",
                   "Resumed from the checkpoint in Stage 3"},
        ResumeCase{"FinalizeStep0", Written::Finalize, 0, 3, "chkpt found. Resuming step 4",
                   "Resumed from the checkpoint in Finalize"},
        ResumeCase{"FinalizeStep1", Written::Finalize, 1, 3, "chkpt found. Resuming step 4",
                   "Resumed from the checkpoint in Finalize"},
        ResumeCase{"FinalizeStep2", Written::Finalize, 2, 3, "chkpt found. Resuming step 4",
                   "Resumed from the checkpoint in Finalize"}),
    [](const auto& info) { return std::string(info.param.name); });

// The checkpoint is usable but the details file is not: the job starts over.
TEST_F(CheckpointLookup, UnreadableDetailsStartOver) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<TMCMetadata>&)> details;
    };
    const std::vector<Case> cases = {
        {"Missing", [](const auto&) {}},
        {"InClear",
         [&](const auto& fresh) {
             ASSERT_TRUE(write_collection_details(prep().string(), stored_copy(*fresh), nullptr, false));
         }},
        {"OtherKey",
         [&](const auto& fresh) {
             ASSERT_TRUE(write_collection_details(prep().string(), keyed(stored_copy(*fresh)), nullptr, true));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        auto metadata = keyed(job_record());
        const auto fresh = metadata;
        save_finalize_checkpoint(prep().string(), fresh, 1, nullptr);
        c.details(fresh);
        test::ScopedLogCapture log("Engine");
        EXPECT_EQ(lookup(metadata), Engine::kNoCheckpoint);
        EXPECT_TRUE(log.contains("Failed to load .tmc file")) << log.text();
        EXPECT_EQ(metadata, fresh);
    }
}

// Checkpoints that must end the job rather than start it over or resume the wrong collection.
TEST_F(CheckpointLookup, RefusesForeignOrBrokenCheckpoints) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<TMCMetadata>&)> prepare;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"UnknownKind",
         [&](const auto& fresh) {
             ASSERT_TRUE(write_collection_details(prep().string(), stored_copy(*fresh), nullptr, true));
             save_raw_kind(prep().string(), fresh, 5);
         },
         "Impossible condition"},
        {"OtherCollectionsDetails",
         [&](const auto& fresh) {
             auto other = job_record(2048);
             other->encryption_key = fresh->encryption_key;
             other->encryption_iv = fresh->encryption_iv;
             ASSERT_NE(other->basename, fresh->basename);
             ASSERT_TRUE(write_collection_details(prep().string(), other, nullptr, true));
             fs::rename(tmc_path(prep().string(), other->basename), tmc_path(prep().string(), fresh->basename));
             save_simple_checkpoint(prep().string(), fresh, 1, nullptr);
         },
         "Collection ID mismatch: chkpt vs new"},
        {"OtherKey",
         [&](const auto& fresh) {
             auto earlier = keyed_with(job_record(), 2);
             ASSERT_TRUE(write_collection_details(prep().string(), earlier, nullptr, true));
             save_simple_checkpoint(prep().string(), earlier, 2, nullptr);
             ASSERT_NE(earlier->encryption_key, fresh->encryption_key);
         },
         "Failed to decrypt checkpoint file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        auto metadata = keyed_with(job_record(), 1);
        const auto fresh = metadata;
        c.prepare(fresh);
        try {
            lookup(metadata);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// A finalize step resumed from the stored record writes its next checkpoint with the
// collection's real key, so the run after it can resume again.
TEST_F(CheckpointLookup, ResumedFinalizeCheckpointStaysReadable) {
    auto metadata = keyed(job_record());
    const auto fresh = metadata;
    ASSERT_TRUE(write_collection_details(prep().string(), stored_copy(*fresh), nullptr, true));
    save_finalize_checkpoint(prep().string(), fresh, 1, nullptr);
    ASSERT_EQ(lookup(metadata), 3);

    save_finalize_checkpoint(prep().string(), metadata, 2, nullptr);
    auto next_run = job_record();
    next_run->encryption_key = fresh->encryption_key;
    next_run->encryption_iv = fresh->encryption_iv;
    std::vector<std::uint8_t> buffer;
    const fb::Checkpoint* checkpoint = load_checkpoint(prep().string(), next_run, buffer, nullptr);
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_EQ(checkpoint->kind(), 3);
    ASSERT_NE(checkpoint->finalize(), nullptr);
    EXPECT_EQ(checkpoint->finalize()->tmcInClear(), 2);
    EXPECT_EQ(lookup(next_run), 3);
}

// What the Engine's own checkpoints hold: only the kind, or kind 3 with the finalize step.
TEST_F(CheckpointLookup, WrittenCheckpointsHoldOnlyTheirTable) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<TMCMetadata>&)> write;
        std::int8_t kind;
        std::optional<std::uint8_t> step;
    };
    const std::vector<Case> cases = {
        {"PrepTmc", [&](const auto& r) { save_simple_checkpoint(prep().string(), r, -2, nullptr); }, -2, {}},
        {"FinalizeStep0", [&](const auto& r) { save_finalize_checkpoint(prep().string(), r, 0, nullptr); }, 3, 0},
        {"FinalizeStep2", [&](const auto& r) { save_finalize_checkpoint(prep().string(), r, 2, nullptr); }, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = keyed(job_record());
        c.write(record);
        EXPECT_TRUE(test::temporaries_beside(chk_path(prep().string(), record->basename)).empty());
        std::vector<std::uint8_t> buffer;
        const fb::Checkpoint* checkpoint = load_checkpoint(prep().string(), record, buffer, nullptr);
        ASSERT_NE(checkpoint, nullptr);
        EXPECT_EQ(checkpoint->kind(), c.kind);
        EXPECT_EQ(checkpoint->level0(), nullptr);
        EXPECT_EQ(checkpoint->merge(), nullptr);
        EXPECT_EQ(checkpoint->levelN(), nullptr);
        if (c.step) {
            ASSERT_NE(checkpoint->finalize(), nullptr);
            EXPECT_EQ(checkpoint->finalize()->tmcInClear(), *c.step);
        } else {
            EXPECT_EQ(checkpoint->finalize(), nullptr);
        }
    }
}

}  // namespace
}  // namespace telmora
