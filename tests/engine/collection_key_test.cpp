// The collection key: made and recorded in the collections table (a database peer with
// HASH "collection_id" and RANGE "uuid"), found again on a resume, kept in an owner-only
// key file on local resources only, and never written to a log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hex.h"
#include "server/engine/engine.h"
#include "server/engine/local_collection_key.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<TMCMetadata> job_record() {
    auto record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile("blc07_guppi_60000_43200_TEST_0001.0000.raw", "0123456789abcdef0123456789abcdef")},
        false, false, false, 0, 1024, 512, TileSize{1024, 1024}, 3e6, 0.175);
    record->uuid = generate_uuid();
    record->status = "new";
    return record;
}

std::shared_ptr<AttributeValue> text(std::string value) {
    return std::make_shared<AttributeValue>(AttributeValue::string(std::move(value)));
}

class CollectionKey : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        cloud_ = std::make_unique<test::CloudPeers>();
        engine_ = engine(cloud_->login());
        log_ = std::make_unique<test::ScopedLogCapture>("Engine");
    }

    // Whatever a test did, no key or IV text reached the log.
    void TearDown() override {
        if (!log_) return;
        for (const auto& secret : secrets_) EXPECT_FALSE(log_->contains(secret)) << "key material in the log";
    }

    std::unique_ptr<Engine> engine(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
        auto e = std::make_unique<Engine>(std::move(authenticator));
        e->prep_dir = prep().string();
        e->job.collection_id = job_record()->basename;
        return e;
    }

    fs::path prep() const { return dir_.path() / "prep"; }

    void remember_secrets(const TMCMetadata& record) {
        secrets_.push_back(bytes32_to_hex(record.encryption_key));
        secrets_.push_back(bytes16_to_hex(record.encryption_iv));
    }

    // An item made by an earlier run, with its own uuid and key material.
    void put_existing_item(const std::string& uuid, const std::string& key_hex, const std::string& iv_hex) {
        AttributeMap metadata;
        metadata["encryption_key"] = text(key_hex);
        metadata["encryption_iv"] = text(iv_hex);
        cloud::PutItemRequest request;
        request.table = cloud_->settings().collections_table;
        request.item["uuid"] = text(uuid);
        request.item["collection_id"] = text(job_record()->basename);
        request.item["metadata"] = std::make_shared<AttributeValue>(AttributeValue::map(metadata));
        ASSERT_TRUE(cloud_->database()->put_item(request));
    }

    test::TempDir dir_;
    std::unique_ptr<test::CloudPeers> cloud_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<test::ScopedLogCapture> log_;
    std::vector<std::string> secrets_;
};

TEST_F(CollectionKey, KeyStepRecordsTheItemAndTheEncipheredFiles) {
    const auto record = job_record();
    EngineTestAccess::gen_and_save_encryption_key(*engine_, record);
    remember_secrets(*record);

    const auto items = cloud_->collection_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("uuid")->as_string(), record->uuid);
    EXPECT_EQ(items[0].at("collection_id")->as_string(), record->basename);
    EXPECT_EQ(items[0].count("plain_tmc_hash"), 0u);
    const auto& metadata = items[0].at("metadata")->as_map();
    EXPECT_EQ(metadata.at("encryption_key")->as_string(), bytes32_to_hex(record->encryption_key));
    EXPECT_EQ(metadata.at("encryption_iv")->as_string(), bytes16_to_hex(record->encryption_iv));

    const std::string details = tmc_path(prep().string(), record->basename);
    EXPECT_EQ(read_collection_details(details, nullptr), nullptr) << "the prep details are enciphered";
    EXPECT_NE(read_collection_details(details, nullptr, &record->encryption_key, &record->encryption_iv), nullptr);
    EXPECT_EQ(test::read_file_text(uuid_path(prep().string(), record->basename)), record->uuid);
    EXPECT_EQ(fs::file_size(uuid_path(prep().string(), record->basename)), 36u);
    std::vector<std::uint8_t> buffer;
    const auto* checkpoint = load_checkpoint(prep().string(), record, buffer, nullptr);
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_EQ(checkpoint->kind(), -2);
    EXPECT_TRUE(log_->contains("Saved .tmc details to DynamoDB"));

    // A resume in a later run finds the key through the uuid file and the item.
    const auto later = job_record();
    auto resumer = engine(cloud_->login());
    ASSERT_TRUE(EngineTestAccess::load_existing_encryption_key(*resumer, later));
    EXPECT_EQ(later->uuid, record->uuid);
    EXPECT_EQ(later->encryption_key, record->encryption_key);
    EXPECT_EQ(later->encryption_iv, record->encryption_iv);
}

// A put refused because the collection's item exists already: its stored key is used and the
// item stays as it was. Items of other runs of the same collection (other uuids) are passed over.
TEST_F(CollectionKey, RefusedPutUsesTheStoredKey) {
    const auto record = job_record();
    const std::string key_hex(64, 'a');
    const std::string iv_hex(32, 'b');
    secrets_ = {key_hex, iv_hex, std::string(64, 'c'), std::string(32, 'd')};
    put_existing_item(generate_uuid(), std::string(64, 'c'), std::string(32, 'd'));
    put_existing_item(record->uuid, key_hex, iv_hex);

    EngineTestAccess::gen_and_save_encryption_key(*engine_, record);
    EXPECT_TRUE(log_->contains("Collection " + record->basename + " already exists in DynamoDB " +
                               cloud_->settings().collections_table))
        << log_->text();
    EXPECT_EQ(bytes32_to_hex(record->encryption_key), key_hex);
    EXPECT_EQ(bytes16_to_hex(record->encryption_iv), iv_hex);
    EXPECT_EQ(test::read_file_text(uuid_path(prep().string(), record->basename)), record->uuid);
    const auto items = cloud_->collection_items();
    EXPECT_EQ(items.size(), 2u);
    for (const auto& item : items)
        if (item.at("uuid")->as_string() == record->uuid)
            EXPECT_EQ(item.at("metadata")->as_map().at("encryption_key")->as_string(), key_hex);

    const auto later = job_record();
    ASSERT_TRUE(EngineTestAccess::load_existing_encryption_key(*engine_, later));
    EXPECT_EQ(bytes32_to_hex(later->encryption_key), key_hex);
}

TEST_F(CollectionKey, BrokenInputFailsWithItsCause) {
    const std::string id = job_record()->basename;
    const std::string uuid_file = uuid_path(prep().string(), id);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool key_step;  // else the resume lookup
        std::string error;
    };
    const std::vector<Case> cases = {
        {"UuidWithoutItem", [&] { test::write_file_text(uuid_file, generate_uuid()); }, false,
         "Failed to get existing .tmc details from DynamoDB: not found"},
        {"UuidFileNotAUuid", [&] { test::write_file_text(uuid_file, "../../etc/passwd"); }, false,
         "uuid file " + uuid_file + " does not hold a UUID"},
        {"StoredKeyTooShort",
         [&] {
             const std::string uuid = generate_uuid();
             put_existing_item(uuid, std::string(63, 'a'), std::string(32, 'b'));
             test::write_file_text(uuid_file, uuid);
         },
         false, "Stored key material of " + id + " is not valid"},
        {"StoredIvNotHex",
         [&] {
             const std::string uuid = generate_uuid();
             put_existing_item(uuid, std::string(64, 'a'), std::string(32, 'x'));
             test::write_file_text(uuid_file, uuid);
         },
         false, "Stored key material of " + id + " is not valid"},
        {"OtherCollection", [&] { engine_->job.collection_id = std::string(32, 'f'); }, true,
         "Collection ID mismatch: job vs new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_->job.collection_id = id;
        fs::create_directories(prep());
        fs::remove(uuid_file);
        c.prepare();
        const auto record = job_record();
        try {
            if (c.key_step)
                EngineTestAccess::gen_and_save_encryption_key(*engine_, record);
            else
                EngineTestAccess::load_existing_encryption_key(*engine_, record);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        if (std::string(c.name) == "OtherCollection")
            for (const auto& item : cloud_->collection_items())
                EXPECT_NE(item.at("uuid")->as_string(), record->uuid) << "no item before the check";
    }
}

TEST_F(CollectionKey, NoUuidFileMeansNoResume) {
    const auto record = job_record();
    EXPECT_FALSE(EngineTestAccess::load_existing_encryption_key(*engine_, record));
    EXPECT_TRUE(log_->contains("UUID file does not exist"));
}

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

mode_t permission_bits(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// On local resources only the key is kept in an owner-only file beside the collection's
// prep files: a new Engine (the program started again) finds it, force clean removes it.
// Whatever an earlier run left at the file's names, the key file is made with mode 0600
// even under a mask that would allow everyone to read it.
TEST_F(CollectionKey, LocalOnlyKeyFileResumesInANewEngine) {
    const std::string id = job_record()->basename;
    const fs::path key_file = local_key_path(prep().string(), id);
    const fs::path temp_file = key_file.string() + ".tmp";
    const fs::path outside = dir_.path() / "outside.txt";
    const auto earlier = job_record();
    ASSERT_TRUE(generate_key_and_iv(earlier->encryption_key, earlier->encryption_iv));
    struct Case {
        const char* name;
        std::function<void()> leave;
        bool keeps_earlier_key;  // the key step takes the key of an earlier start of this job
        // What stays at the key file's name plus ".tmp": the writer makes a temporary file
        // of its own and leaves whatever is there alone.
        fs::file_type at_temp_name = fs::file_type::not_found;
    };
    const std::vector<Case> cases = {
        {"NothingEarlier", [] {}, false},
        {"StaleTemporaryFile", [&] { test::write_file_text(temp_file, "partial"); }, false, fs::file_type::regular},
        {"TemporaryNameLinksElsewhere", [&] { fs::create_symlink(outside, temp_file); }, false,
         fs::file_type::symlink},
        {"UnreadableKeyFile",
         [&] {
             test::write_file_text(key_file, "not a key");
             fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
         },
         false},
        {"KeyFileOfAnEarlierStart", [&] { save_local_key(prep().string(), *earlier); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        fs::create_directories(prep());
        test::write_file_text(outside, "outside");
        test::write_file_text(prep() / "other_collection.key", "kept");
        c.leave();

        auto local = engine(nullptr);
        const auto record = job_record();
        {
            ScopedUmask open_to_all(0);
            EngineTestAccess::gen_and_save_encryption_key(*local, record);
        }
        remember_secrets(*record);
        EXPECT_EQ(permission_bits(key_file), 0600u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file)));
        EXPECT_EQ(fs::symlink_status(temp_file).type(), c.at_temp_name);
        if (c.at_temp_name == fs::file_type::regular) EXPECT_EQ(test::read_file_text(temp_file), "partial");
        EXPECT_EQ(test::read_file_text(outside), "outside");
        EXPECT_EQ(record->encryption_key == earlier->encryption_key, c.keeps_earlier_key);
        if (c.keeps_earlier_key) {
            EXPECT_EQ(record->uuid, earlier->uuid);
        }
        EXPECT_EQ(test::read_file_text(uuid_path(prep().string(), id)), record->uuid);
        for (const auto& [name, content] : test::folder_snapshot(dir_.path())) {
            if (fs::path(name).filename() == key_file.filename()) continue;
            for (const auto& secret : secrets_) EXPECT_EQ(content.find(secret), std::string::npos) << name;
        }

        auto restarted = engine(nullptr);
        const auto next_run = job_record();
        ASSERT_TRUE(EngineTestAccess::load_existing_encryption_key(*restarted, next_run));
        EXPECT_EQ(next_run->uuid, record->uuid);
        EXPECT_EQ(next_run->encryption_key, record->encryption_key);
        EXPECT_EQ(next_run->encryption_iv, record->encryption_iv);
        std::vector<std::uint8_t> buffer;
        const auto* checkpoint = load_checkpoint(prep().string(), next_run, buffer, nullptr);
        ASSERT_NE(checkpoint, nullptr);
        EXPECT_EQ(checkpoint->kind(), -2);

        restarted->force_clean(prep().string(), id);
        EXPECT_FALSE(fs::exists(key_file));
        EXPECT_FALSE(fs::exists(uuid_path(prep().string(), id)));
        EXPECT_TRUE(fs::exists(prep() / "other_collection.key"));
    }
}

// A prep folder whose key is not on this computer (keyed under a cloud login, or a key
// file that does not fit): on local resources only the job is refused, naming the folder,
// and every file is left as it was.
TEST_F(CollectionKey, LocalOnlyJobWithoutItsKeyIsRefused) {
    const std::string id = job_record()->basename;
    const std::string key_file = local_key_path(prep().string(), id);
    const std::string refused = "The prep folder " + prep().string() + " holds an unfinished job of collection " + id;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"KeyedUnderCloudLogin",
         [&] {
             const auto record = job_record();
             EngineTestAccess::gen_and_save_encryption_key(*engine_, record);
             remember_secrets(*record);
         },
         refused},
        {"KeyFileOfAnotherRun",
         [&] {
             const auto record = job_record();
             EngineTestAccess::gen_and_save_encryption_key(*engine(nullptr), record);
             remember_secrets(*record);
             const auto other = job_record();
             ASSERT_TRUE(generate_key_and_iv(other->encryption_key, other->encryption_iv));
             save_local_key(prep().string(), *other);
         },
         refused},
        {"BrokenKeyFile",
         [&] {
             const auto record = job_record();
             EngineTestAccess::gen_and_save_encryption_key(*engine(nullptr), record);
             remember_secrets(*record);
             test::write_file_text(key_file, record->uuid + "\nnot hex\n");
         },
         "Key file " + key_file + " does not hold a uuid, a key and an IV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        c.prepare();
        const auto before = test::folder_snapshot(dir_.path());
        ASSERT_TRUE(before.count(fs::relative(chk_path(prep().string(), id), dir_.path()).string()));

        auto local = engine(nullptr);
        const auto record = job_record();
        try {
            EngineTestAccess::load_existing_encryption_key(*local, record);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
        }
        EXPECT_EQ(test::folder_snapshot(dir_.path()), before) << "the prep folder is left untouched";
    }
}

// What is at a name in the prep folder, links not followed: its kind, its permission bits and,
// for a link, its target.
std::string entry_state(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "missing";
    std::string state = std::to_string(status.st_mode);
    if (S_ISLNK(status.st_mode)) state += " -> " + fs::read_symlink(path).string();
    return state;
}

// Ends a blocked reader of a named pipe: a writer that comes and goes at once.
void release_pipe_reader(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Whatever sits at the key file's name that is not a private regular file of this user is
// refused, by the key step, by the resume and by a local-only job started as the user starts
// it: at once (a named pipe must not make anything wait for a writer), with a message that
// says why and what to do, and with every entry of the prep folder left as it was.
TEST_F(CollectionKey, KeyFileThatIsNotAPrivateRegularFileIsRefused) {
    test::EngineConfigScope config;
    const ODAFileSet selection{test::served_raw_file(dir_.path() / "raw", "blc07_guppi_60000_43200_TEST_0001.0000.raw",
                                                     1000, "http://127.0.0.1:9/files")};
    JobParams options;
    options.files = selection;
    auto identity = engine(nullptr);
    EngineTestAccess::job_identity(*identity, options);
    const std::string id = options.collection_id;
    const fs::path job_prep = Config::config_struct()->server.local_backends.at(0).prep_path();

    struct Case {
        const char* name;
        // Turns the key file of a job keyed earlier into what the case is about.
        std::function<void(const fs::path& key_file)> spoil;
        std::string message;  // with "{}" for the key file's path
    };
    const std::vector<Case> cases = {
        {"NamedPipe",
         [](const fs::path& key_file) {
             fs::remove(key_file);
             ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
         },
         "Key file {} is a named pipe, not a regular file. Move it out of the prep folder, or tick Force Clean to "
         "process the collection anew."},
        {"ReadableByOthers",
         [](const fs::path& key_file) { fs::permissions(key_file, fs::perms(0644)); },
         "Key file {} is open to other users (mode 0644), but a collection key must be readable by its owner only. "
         "Make it private with: chmod 600 {}"},
        {"ReadableByTheGroup",
         [](const fs::path& key_file) { fs::permissions(key_file, fs::perms::group_read, fs::perm_options::add); },
         "Key file {} is open to other users (mode 0640), but a collection key must be readable by its owner only. "
         "Make it private with: chmod 600 {}"},
        // Writing or running by others counts as much as reading: every group and other bit is refused.
        {"WritableByTheGroup", [](const fs::path& key_file) { fs::permissions(key_file, fs::perms(0620)); },
         "Key file {} is open to other users (mode 0620), but a collection key must be readable by its owner only. "
         "Make it private with: chmod 600 {}"},
        {"WritableByOthers", [](const fs::path& key_file) { fs::permissions(key_file, fs::perms(0602)); },
         "Key file {} is open to other users (mode 0602), but a collection key must be readable by its owner only. "
         "Make it private with: chmod 600 {}"},
        {"ExecutableByTheGroup", [](const fs::path& key_file) { fs::permissions(key_file, fs::perms(0610)); },
         "Key file {} is open to other users (mode 0610), but a collection key must be readable by its owner only. "
         "Make it private with: chmod 600 {}"},
        {"SymbolicLink",
         [](const fs::path& key_file) {
             // The key file itself, private and intact, kept beside the prep folder.
             const fs::path elsewhere = key_file.parent_path().parent_path() / "elsewhere.key";
             fs::rename(key_file, elsewhere);
             fs::create_symlink(elsewhere, key_file);
         },
         "Key file {} is a symbolic link, and links are not followed for a collection key. Replace the link with "
         "the key file itself (mode 600), or tick Force Clean to process the collection anew."},
        {"Directory",
         [](const fs::path& key_file) {
             fs::remove(key_file);
             fs::create_directory(key_file);
             test::write_file_text(key_file / "note.txt", "kept");
         },
         "Key file {} is a directory, not a regular file. Move it out of the prep folder, or tick Force Clean to "
         "process the collection anew."},
    };
    const auto expected = [](const std::string& message, const fs::path& key_file) {
        return fmt::format(fmt::runtime(message), key_file.string(), key_file.string());
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A local-only start keyed the collection of each prep folder earlier; then its key
        // file became what the case is about.
        for (const auto& [folder, collection] : {std::pair{prep(), job_record()->basename}, std::pair{job_prep, id}}) {
            fs::remove_all(folder);
            auto keyed = engine(nullptr);
            keyed->prep_dir = folder.string();
            keyed->job.collection_id = collection;
            JobParams params = options;
            const auto record = folder == prep() ? job_record() : EngineTestAccess::create_tmc_metadata(*keyed, params);
            EngineTestAccess::gen_and_save_encryption_key(*keyed, record);
            remember_secrets(*record);
            c.spoil(local_key_path(folder.string(), collection));
        }

        const fs::path key_file = local_key_path(prep().string(), job_record()->basename);
        const auto files_before = test::folder_snapshot(dir_.path());
        const std::string entry_before = entry_state(key_file);

        // The key step of a new start and the resume, each on a thread of its own so that a
        // call that blocks is seen (and released) rather than hanging the test.
        const std::vector<std::pair<const char*, std::function<void()>>> steps = {
            {"key step", [&] { EngineTestAccess::gen_and_save_encryption_key(*engine(nullptr), job_record()); }},
            {"resume", [&] { EngineTestAccess::load_existing_encryption_key(*engine(nullptr), job_record()); }},
        };
        for (const auto& [step, call] : steps) {
            SCOPED_TRACE(step);
            auto done = std::async(std::launch::async, call);
            if (done.wait_for(10s) != std::future_status::ready) {
                release_pipe_reader(key_file);
                ADD_FAILURE() << "still waiting after 10 s";
            }
            try {
                done.get();
                ADD_FAILURE() << "no error raised";
            } catch (const RefusedKeyFile& e) {
                EXPECT_EQ(std::string(e.what()), expected(c.message, key_file));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "not refused as such: " << e.what();
            }
            EXPECT_EQ(test::folder_snapshot(dir_.path()), files_before) << "the prep folder is left untouched";
            EXPECT_EQ(entry_state(key_file), entry_before);
        }

        // The job the user starts fails with the refusal as its cause and keeps its files.
        const fs::path job_key = local_key_path(job_prep.string(), id);
        const auto job_files_before = test::folder_snapshot(job_prep);
        const std::string job_entry_before = entry_state(job_key);
        Engine job(nullptr);
        ASSERT_TRUE(job.start(selection, JobParams{}));
        if (!test::wait_until([&] { return !job.is_running(); }, 10s)) {
            release_pipe_reader(job_key);
            ADD_FAILURE() << "the job still runs after 10 s";
        }
        ASSERT_TRUE(test::wait_until([&] { return !job.is_running(); }));
        EXPECT_EQ(job.current_state(), EngineState::FAILED);
        const std::string error = job.current_error_text();
        EXPECT_EQ(error.substr(error.find_last_of('\n') + 1), expected(c.message, job_key)) << error;
        EXPECT_EQ(test::folder_snapshot(job_prep), job_files_before) << "the prep folder is left untouched";
        EXPECT_EQ(entry_state(job_key), job_entry_before);
    }
}

}  // namespace
}  // namespace telmora
