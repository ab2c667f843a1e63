/*
 * Runs LocalBackendClient on collection files written into a temporary folder and checks what it
 * lists, loads, reads and saves. The usual path is to write a collection, build a client, list,
 * load and then read tiles; where in that path a file is damaged decides which check has to catch
 * it. With hash checks on, the listing also needs a public backend, so the fixture runs local
 * peers, gives them the central hashes and sets a client for them as the shared tel_backend. That
 * shared client is released before the peers are destroyed. Larger groups of scenarios are tables
 * of cases run through one parameterized test.
 */
#include "client/backends/local_backend_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/backends/aws_backend_client.h"
#include "client/backends/tel_backend.h"
#include "common/logging.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "tests/support/backend_waits.h"
#include "tests/support/file_contents.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/index_damage.h"
#include "tests/support/local_backend_test_access.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/public_backend_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FinalizedCollection;

// Inverts one bit, so the file keeps its length and the byte is sure to differ; a second call at
// the same place would restore it. The ASSERT leaves only this helper: on a file that is too short
// the calling test goes on with the file unchanged and the failure recorded.
void flip_byte(const fs::path& path, std::size_t at = 0) {
    auto bytes = test::read_file_bytes(path);
    ASSERT_GT(bytes.size(), at);
    bytes[at] ^= 0x40;
    test::write_file_bytes(path, bytes);
}

// Owns the folder, the client under test and the link to the public backend. Collections have to
// be written, damaged and resealed before make_client() if hash checks are to know their central
// hashes, since that is when the hashes are handed to the peers.
class LocalBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::register_test_loggers(); }
    // The shared client was made from the peers' login, so it is released before they are
    // destroyed. The pointer is then null, and a later suite based on this fixture starts peers of
    // its own when it first needs them.
    static void TearDownTestSuite() {
        release_tel_backend();
        peers_.reset();
    }
    // The client under test goes first, while the public backend it may use is still set.
    // Releasing the backend after each test also lets a test with without_public_backend find
    // none, whatever ran before it. The peers themselves stay up for the rest of the suite.
    void TearDown() override {
        client.reset();
        release_tel_backend();
    }

    // The client is configured with the "data" folder alone and looks in "public" below it, so
    // tests write collections here.
    fs::path root() const { return dir / "data" / "public"; }

    // With hash checks the public backend runs on local peers (started on first use) and
    // knows the central hashes of the collections written so far.
    LocalBackendClient& make_client(bool check_hashes) {
        // Leaving this block out is how a test gets hash checks with no backend: tel_backend then
        // stays null as TearDown left it.
        if (check_hashes && !without_public_backend) {
            if (!peers_) peers_ = std::make_unique<test::PublicBackendPeers>();
            // Hands over what was written since the last call with hash checks, then empties the
            // list. A test may therefore write more collections and call make_client() again, and
            // only the new ones are recorded. The hash sent is the one held in the list, not one
            // taken from the file now on disk.
            for (const auto& made : unrecorded_) peers_->record_central_hash(made.uuid, made.basename, made.tmc_hash);
            unrecorded_.clear();
            // A backend client that an earlier call in the same test has set is kept; the peers
            // behind it learn the new hashes all the same.
            if (!tel_backend) set_tel_backend(std::make_shared<AwsBackendClient>(peers_->login()));
        }
        LocalBackendConfig config;
        config.name = "Bench";
        config.data_directory = (dir / "data").string();
        config.check_data_hash = check_hashes;
        // Assigning replaces the client of an earlier call, so the new one starts with nothing
        // listed or loaded and has to find everything on disk.
        client = std::make_unique<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("Bench"), config);
        return *client;
    }
    // A finalized collection whose central hash is recorded once the public backend runs.
    FinalizedCollection collection(bool enable_iq = false, int tile_count = 4) {
        // The counter is static and goes up with each collection, so two collections of one test,
        // or of different tests, are never written from the same variant number.
        auto made = test::write_finalized_collection(root(), next_variant_++, enable_iq, tile_count);
        // The list keeps a copy. A test that later changes the uuid or the files of its own copy
        // does not change what the peers will be told, which is what the cases with a wrong
        // central hash rest on.
        unrecorded_.push_back(made);
        return made;
    }
    // Records the index digests anew in the collection details, as a collection written
    // with these indexes would carry them, and the new details' digest as its central hash.
    void reseal(FinalizedCollection& made) {
        // The order matters: the index digests go into the record first, then the record is
        // written, and only then is the digest of the written details taken. The .iqm digest is
        // renewed only for a collection with IQ, since there is no such index otherwise.
        const std::string r = root().string();
        made.record->tmmHash = blake3_file_hex(tmm_path(r, made.basename, false));
        if (made.record->enableIQ) made.record->iqmHash = blake3_file_hex(iqm_path(r, made.basename, false));
        ASSERT_TRUE(write_collection_details(r, made.record, named_logger_or_silent("Local"), false));
        made.tmc_hash = blake3_file_hex(tmc_path(r, made.basename));
        // Replaces the waiting copy so that make_client() records the new digest. Once a client
        // with hash checks has been made the list is empty and the peers keep the old hash, so
        // resealing belongs before that.
        for (auto& waiting : unrecorded_) {
            if (waiting.basename == made.basename) waiting = made;
        }
    }
    std::int32_t list() { return test::list_collections(*client); }
    // Asks for the collection with default bounds and returns the load state. The optional out
    // parameter receives the very object that was passed to the client, through which a test reads
    // the error text or compares it with the queued one.
    std::int32_t load(const std::string& id, std::shared_ptr<CollectionROI>* request = nullptr) {
        auto roi = std::make_shared<CollectionROI>(id, PortalBounds());
        if (request) *request = roi;
        return test::load_collection(*client, roi);
    }

public:
    // Public because the case tables change the fixture from lambdas outside the class. The folder
    // is declared before the client, so it is destroyed after it.
    test::TempDir dir;
    std::unique_ptr<LocalBackendClient> client;
    bool without_public_backend = false;
    std::vector<FinalizedCollection> unrecorded_;
    // Shared by the suites derived from this fixture, since starting the peers for each test is
    // not needed: a test adds the hashes of its own collections to those already recorded.
    static inline std::unique_ptr<test::PublicBackendPeers> peers_;
    static inline int next_variant_ = 1;
};

// One way a folder can look and what the listing must make of it. State 2 is a finished pass,
// which holds even if the collection was refused; 3 is a failed one. Both flags are false when the
// pass stopped early or when the refusal is not booked under the collection's basename.
struct ListingCase {
    const char* name;
    bool check_hashes;
    // Changes the folder after the collection was written; answers false to leave no collection.
    std::function<void(LocalBackendTest&, const fs::path& root, FinalizedCollection&)> change;
    std::int32_t state;
    bool listed;
    bool invalid;
    const char* log;  // a fragment of the listing's log ("{b}" stands for the basename)
    // GoogleTest finds this by the argument's type and prints the case name on failure. Without it
    // the parameter would be dumped as raw bytes. The other case types do the same.
    friend void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }
};

class LocalListingTest : public LocalBackendTest, public ::testing::WithParamInterface<ListingCase> {};

// Replaces the first placeholder only, which is enough as no fragment holds two. Text without one
// comes back unchanged.
std::string with_basename(std::string text, const std::string& basename) {
    if (const auto at = text.find("{b}"); at != std::string::npos) text.replace(at, 3, basename);
    return text;
}

// The change falls between writing and building the client, so the peers are given the hash of the
// collection as first written while the client meets the changed files. The log capture starts
// after the client is built and covers the listing alone.
TEST_P(LocalListingTest, AcceptsOnlyCompleteCheckedCollections) {
    const auto& c = GetParam();
    auto made = collection();
    c.change(*this, root(), made);
    make_client(c.check_hashes);
    test::ScopedLogCapture log("Local_Bench");
    EXPECT_EQ(list(), c.state) << client->get_query_error();
    EXPECT_EQ(client->get_collections().count(made.basename), c.listed ? 1u : 0u);
    EXPECT_EQ(client->get_invalid_files().count(made.basename), c.invalid ? 1u : 0u);
    EXPECT_TRUE(log.contains(with_basename(c.log, made.basename))) << log.text();
}

const auto kNoChange = [](LocalBackendTest&, const fs::path&, FinalizedCollection&) {};

// The cases go through the listing's checks one by one. Where hash checks are off, a refusal has
// to come from the files themselves: a missing partner file, unreadable details or an index that
// does not match its record.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalListingTest,
    ::testing::Values(
        ListingCase{"HashesOn", true, kNoChange, 2, true, false, "Found 1 valid and 0 invalid collections"},
        ListingCase{"HashesOffWithoutUuidFile", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The UUID serves to look up the central hash, so without hash checks its
                        // absence does not matter and the collection is listed. The next case
                        // removes the same file with checks on and is refused.
                        fs::remove(uuid_path(r.string(), m.basename));
                    },
                    2, true, false, ""},
        ListingCase{"HashesOnWithoutUuidFile", true,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        fs::remove(uuid_path(r.string(), m.basename));
                    },
                    2, false, true, "UUID file"},
        ListingCase{"BadUuidText", true,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The file exists but does not hold a UUID. It has to be refused when it
                        // is read, before the text is used to ask for a central hash.
                        test::write_file_text(uuid_path(r.string(), m.basename), "../../etc/passwd");
                    },
                    2, false, true, "Failed to read UUID from"},
        ListingCase{"NoCentralHash", true,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // A well-formed UUID that the peers do not know: the fixture's waiting
                        // copy still has the old one, and that is what gets recorded. The lookup
                        // itself then fails, which is a different refusal from a mismatch.
                        m.uuid = generate_uuid();
                        test::write_file_text(uuid_path(r.string(), m.basename), m.uuid);
                    },
                    2, false, true, "Failed to query central hash for"},
        ListingCase{"DetailsChangedSinceFinalized", true,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The peers hold the digest of the details as written, so one changed byte
                        // is a mismatch with the central hash.
                        flip_byte(tmc_path(r.string(), m.basename), 40);
                    },
                    2, false, true, "Hash mismatch for"},
        ListingCase{"FlippedIndexHashesOn", true,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The details are untouched and pass the central check, so the refusal
                        // comes from the index digest stored in them. The chain runs from the
                        // central hash to the details and from there to the index.
                        flip_byte(tmm_path(r.string(), m.basename, false), 5);
                    },
                    2, false, true, "hash mismatch for {b}.tmm. Skipping it."},
        // The record vouches for its index without the cloud.
        ListingCase{"FlippedIndexHashesOff", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // Byte 60 lies in the first 88-byte record and leaves its keys as they
                        // were, so checks on the keys could not notice it; the digest of the whole
                        // index does.
                        flip_byte(tmm_path(r.string(), m.basename, false), 60);  // a tile digest byte
                    },
                    2, false, true, "hash mismatch for {b}.tmm. Skipping it."},
        ListingCase{"NoPublicBackend", true,
                    [](LocalBackendTest& t, const fs::path&, FinalizedCollection&) { t.without_public_backend = true; },
                    3, false, false, "tel_backend is nullptr"},
        ListingCase{"NoIndex", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        fs::remove(tmm_path(r.string(), m.basename, false));
                    },
                    2, false, true, "Matching .tmm file not found for {b}. Skipping"},
        ListingCase{"OnlyIqData", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The index is still there, but its data file now has the IQ extension. IQ
                        // data does not stand in for the spectrogram data, so the collection is
                        // invalid.
                        fs::rename(tms_path(r.string(), m.basename, 0, false), iqs_path(r.string(), m.basename, 0, false));
                    },
                    2, false, true, "Matching .tms file not found for {b}. Skipping."},
        ListingCase{"DetailsUnderAnotherName", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The record inside still names the old id while the file is called x.
                        // Nothing is counted under the basename, neither as valid nor as invalid,
                        // so only the log shows the refusal.
                        fs::rename(tmc_path(r.string(), m.basename), r / "x.tmc");
                    },
                    2, false, false, "Filename doesn't match id. Skipping it. x vs {b}"},
        ListingCase{"UnreadableDetails", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection& m) {
                        // The id inside cannot be read here, so the collection is booked as
                        // invalid under the name taken from its file.
                        test::write_file_text(tmc_path(r.string(), m.basename), "not collection details");
                    },
                    2, false, true, "Failed to load collection {b}. Skipping it"},
        ListingCase{"FolderNamedLikeDetails", false,
                    [](LocalBackendTest&, const fs::path& r, FinalizedCollection&) {
                        // A folder with the extension of a details file is not a candidate: the
                        // totals stay at one valid and none invalid, next to the intact
                        // collection.
                        fs::create_directories(r / "y.tmc");
                    },
                    2, true, false, "Found 1 valid and 0 invalid collections"}),
    [](const auto& info) { return std::string(info.param.name); });

// A tile index holding bytes or keys that its collection record cannot place.
// The details record the damaged index's digest, so that the damage itself is met.
struct IndexCase {
    const char* name;
    bool iq;  // the .iqm is damaged, else the .tmm
    bool check_hashes;
    // Runs before the details are resealed, so the digest stored in them is that of the damaged
    // index.
    std::function<void(const fs::path& index)> damage;
    const char* reason;  // the refusal, after the index's path
    friend void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }
};

class LocalIndexTest : public LocalBackendTest, public ::testing::WithParamInterface<IndexCase> {};

// Resealing makes the digests agree with the damaged file, as otherwise the listing would stop at
// a hash mismatch and never look at the records. The query error is compared as a whole, so it
// must hold this one line and nothing else, while the pass itself still ends as done.
TEST_P(LocalIndexTest, ListsTheCollectionInvalidWithTheReason) {
    const auto& c = GetParam();
    auto made = collection(c.iq);
    const fs::path index = c.iq ? iqm_path(root().string(), made.basename, false)
                                : tmm_path(root().string(), made.basename, false);
    c.damage(index);
    reseal(made);
    make_client(c.check_hashes);
    test::ScopedLogCapture log("Local_Bench");
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone) << client->get_query_error();
    EXPECT_EQ(client->get_collections().count(made.basename), 0u);
    EXPECT_EQ(client->get_invalid_files().count(made.basename), 1u);
    const std::string line =
        fmt::format("Invalid tile index for {}. Skipping it. {}: {}", made.basename, index.string(), c.reason);
    EXPECT_EQ(client->get_query_error(), line + "\n");
    EXPECT_TRUE(log.contains(line)) << log.text();
}

using test::IndexKey;

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalIndexTest,
    ::testing::Values(
        IndexCase{"CutTmm", false, false, [](const fs::path& i) { test::cut_index_end(i, 40); },
                  "312 bytes are not a whole number of 88-byte records; a partial record starts at byte 264"},
        IndexCase{"TmmZoomBeyondTheLimit", false, false,
                  [](const fs::path& i) { test::set_index_key(i, 1, IndexKey::third, 99); },
                  "the record at byte 88 (ti(1700000001) fi(1420) tz(99) fz(0)) has time zoom 99 outside 0..0"},
        IndexCase{"TmmNegativeTimeIndex", false, false,
                  [](const fs::path& i) { test::set_index_key(i, 0, IndexKey::ti, -1); },
                  "the record at byte 0 (ti(-1) fi(1420) tz(0) fz(0)) has time index -1 outside 1699999999..1700000120"},
        IndexCase{"TmmFrequencyIndexBeyondTheGrid", false, false,
                  [](const fs::path& i) { test::set_index_key(i, 2, IndexKey::fi, 1430); },
                  "the record at byte 176 (ti(1700000002) fi(1430) tz(0) fz(0)) has frequency index 1430 outside "
                  "1419..1421"},
        // The fixture's extent lies on tile boundaries: the tiles on their far sides are
        // kept (a rounding can open them), the next ones are refused.
        IndexCase{"TmmFirstTimeIndexBeyondTheExtent", false, false,
                  [](const fs::path& i) { test::set_index_key(i, 3, IndexKey::ti, 1700000121); },
                  "the record at byte 264 (ti(1700000121) fi(1420) tz(0) fz(0)) has time index 1700000121 outside "
                  "1699999999..1700000120"},
        IndexCase{"TmmFirstFrequencyIndexBeyondTheExtent", false, false,
                  [](const fs::path& i) { test::set_index_key(i, 0, IndexKey::fi, 1422); },
                  "the record at byte 0 (ti(1700000000) fi(1422) tz(0) fz(0)) has frequency index 1422 outside "
                  "1419..1421"},
        IndexCase{"TmmZoomBeyondTheLimitWithItsDigest", false, true,
                  [](const fs::path& i) { test::set_index_key(i, 3, IndexKey::fourth, 5); },
                  "the record at byte 264 (ti(1700000003) fi(1420) tz(0) fz(5)) has frequency zoom 5 outside 0..0"},
        IndexCase{"CutIqm", true, false, [](const fs::path& i) { test::cut_index_end(i, 1); },
                  "351 bytes are not a whole number of 88-byte records; a partial record starts at byte 264"},
        IndexCase{"IqmSettingBeyondTheRecord", true, false,
                  [](const fs::path& i) { test::set_index_key(i, 3, IndexKey::third, 2); },
                  "the record at byte 264 (ti(3) fi(0) fes(2) ci(0)) has front-end setting 2 outside 0..0"},
        IndexCase{"IqmChannelBeyondTheSetting", true, false,
                  [](const fs::path& i) { test::set_index_key(i, 2, IndexKey::fourth, 1); },
                  "the record at byte 176 (ti(2) fi(0) fes(0) ci(1)) has channel 1 outside 0..0 of front-end setting 0"},
        IndexCase{"IqmNegativeTimeIndex", true, false,
                  [](const fs::path& i) { test::set_index_key(i, 0, IndexKey::ti, -5); },
                  "the record at byte 0 (ti(-5) fi(0) fes(0) ci(0)) has time index -5 outside 0..120"},
        IndexCase{"IqmFrequencyIndexBeyondTheChannel", true, false,
                  [](const fs::path& i) { test::set_index_key(i, 1, IndexKey::fi, 3); },
                  "the record at byte 88 (ti(1) fi(3) fes(0) ci(0)) has frequency index 3 outside 0..1"},
        // Likewise the IQ time span and the channel are whole numbers of tiles.
        IndexCase{"IqmFirstTimeIndexBeyondTheSpan", true, false,
                  [](const fs::path& i) { test::set_index_key(i, 3, IndexKey::ti, 121); },
                  "the record at byte 264 (ti(121) fi(0) fes(0) ci(0)) has time index 121 outside 0..120"},
        IndexCase{"IqmFirstFrequencyIndexBeyondTheChannel", true, false,
                  [](const fs::path& i) { test::set_index_key(i, 2, IndexKey::fi, 2); },
                  "the record at byte 176 (ti(2) fi(2) fes(0) ci(0)) has frequency index 2 outside 0..1"},
        IndexCase{"CutIqmWithItsDigest", true, true, [](const fs::path& i) { test::cut_index_end(i, 87); },
                  "265 bytes are not a whole number of 88-byte records; a partial record starts at byte 264"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without hash checks a collection is still checked against itself: its record vouches for
// its index files. A cut at a record boundary leaves whole records that pass every other
// check; only the digest shows that tiles are gone.
struct SelfCheckCase {
    const char* name;
    // Changes the collection's files before the listing or, for the load, after it.
    std::function<void(const fs::path& root, FinalizedCollection&)> change;
    const char* listing;  // the listing's refusal ("{b}" stands for the basename), empty: listed
    const char* load;     // the load's failure (prefix) after the same change, empty: loaded;
                          // null: the change cannot follow the listing
    friend void PrintTo(const SelfCheckCase& c, std::ostream* os) { *os << c.name; }
};

class LocalSelfCheckTest : public LocalBackendTest, public ::testing::WithParamInterface<SelfCheckCase> {};

// Applies the same change twice: to one collection before it is listed, then to another after a
// client has listed it. The first half tests the listing's check, the second the load's, which has
// to look at the files again instead of relying on what the listing found.
TEST_P(LocalSelfCheckTest, HashesOffStillCheckTheIndexesAgainstTheRecord) {
    const auto& c = GetParam();
    auto made = collection(true, 16);
    // Pins the record size, 16 * 88 = 1408 bytes. The cases that cut at a record boundary depend
    // on it: with another size they would leave a partial record and be refused for that.
    ASSERT_EQ(fs::file_size(tmm_path(root().string(), made.basename, false)), 16u * 88);
    c.change(root(), made);
    make_client(false);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone) << client->get_query_error();
    const bool listed = std::string(c.listing).empty();
    EXPECT_EQ(client->get_collections().count(made.basename), listed ? 1u : 0u) << client->get_query_error();
    EXPECT_EQ(client->get_invalid_files().count(made.basename), listed ? 0u : 1u);
    if (!listed) {
        EXPECT_NE(client->get_query_error().find(with_basename(c.listing, made.basename)), std::string::npos)
            << client->get_query_error();
    }
    if (c.load == nullptr) return;

    // Files may change between the listing and the load.
    auto later = collection(true, 16);
    // The new client lists the folder afresh. The first collection is still there with its damage,
    // so the checks below look at the second one by name and not at totals.
    make_client(false);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    ASSERT_EQ(client->get_collections().count(later.basename), 1u) << client->get_query_error();
    // The client already holds the record it read while listing, so the load compares the changed
    // index with the digest from that record.
    c.change(root(), later);
    std::shared_ptr<CollectionROI> request;
    const bool loads = std::string(c.load).empty();
    EXPECT_EQ(load(later.basename, &request),
              loads ? BaseBackendClient::kLoadFinished : BaseBackendClient::kLoadFailed);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(request->get_error().rfind(c.load, 0), 0u) << request->get_error();
    if (loads) {
        EXPECT_EQ(client->get_metadata(later.basename)->size(), 16u);
        EXPECT_EQ(client->get_iq_metadata(later.basename)->size(), 16u);
    }
}

// Keeps the first 8 of the 16 records.
auto cut_half(bool iq) {
    // Removes 8 * 88 = 704 of the 1408 bytes, which leaves eight whole records with valid keys.
    // The flag is captured by value because the returned function is kept in the case table and
    // runs long after this call has ended.
    return [iq](const fs::path& r, FinalizedCollection& m) {
        test::cut_index_end(iq ? iqm_path(r.string(), m.basename, false) : tmm_path(r.string(), m.basename, false),
                            8 * 88);
    };
}

// Makes an index file 2 MiB long: more than a record of a few tiles accounts for.
auto grow_to_two_mib(bool iq) {
    // The new size is 2 << 20 = 2097152 bytes, twice the 1048576 that the refusal names as the
    // limit. The added bytes are zeros, but the expected message speaks of size alone: the limit
    // is checked ahead of the digest, which would not match either.
    return [iq](const fs::path& r, FinalizedCollection& m) {
        fs::resize_file(iq ? iqm_path(r.string(), m.basename, false) : tmm_path(r.string(), m.basename, false),
                        2u << 20);
    };
}

// Writes the details again with the index digests the record then holds.
void rewrite_details(const fs::path& r, FinalizedCollection& m) {
    // Unlike reseal(), this takes no new digests and leaves the central hash alone, so a digest
    // cleared by the caller stays empty in the file. That is enough here, as these cases run
    // without hash checks.
    ASSERT_TRUE(write_collection_details(r.string(), m.record, named_logger_or_silent("Local"), false));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSelfCheckTest,
    ::testing::Values(
        SelfCheckCase{"Intact", [](const fs::path&, FinalizedCollection&) {}, "", ""},
        SelfCheckCase{"TmmCutAtARecordBoundary", cut_half(false), "hash mismatch for {b}.tmm. Skipping it.",
                      "hash mismatch for .tmm file."},
        SelfCheckCase{"IqmCutAtARecordBoundary", cut_half(true), "hash mismatch for {b}.iqm. Skipping it.",
                      "hash mismatch for .iqm file."},
        // Never read, however the record's digest reads: as over HTTP, an index is bounded by
        // what its record accounts for.
        SelfCheckCase{"TmmLargerThanTheRecordAccountsFor", grow_to_two_mib(false),
                      "holds 2097152 bytes, more than the 1048576 its collection record accounts for. Skipping it",
                      "Tile index "},
        SelfCheckCase{"IqmLargerThanTheRecordAccountsFor", grow_to_two_mib(true),
                      "holds 2097152 bytes, more than the 1048576 its collection record accounts for. Skipping it",
                      "Tile index "},
        // An empty digest vouches for no index.
        SelfCheckCase{"RecordWithoutTmmDigest",
                      [](const fs::path& r, FinalizedCollection& m) {
                          // The index itself is intact; only the record has lost its digest. It
                          // must count as a mismatch, not as permission to skip the check.
                          m.record->tmmHash.clear();
                          rewrite_details(r, m);
                      },
                      "hash mismatch for {b}.tmm. Skipping it.", nullptr},
        SelfCheckCase{"RecordWithoutIqmDigest",
                      [](const fs::path& r, FinalizedCollection& m) {
                          m.record->iqmHash.clear();
                          rewrite_details(r, m);
                      },
                      "hash mismatch for {b}.iqm. Skipping it.", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// No collection is written first, so the root does not exist yet. A missing root is a failed query
// with its own text, while an empty one is a finished query with nothing in it. The same client is
// used for both, so a failed query must not keep a later one from succeeding.
TEST_F(LocalBackendTest, MissingOrEmptyRoot) {
    make_client(false);
    EXPECT_EQ(list(), BaseBackendClient::kQueryFailed);
    EXPECT_EQ(client->get_query_error(), "Root directory " + root().string() + " does not exist");
    EXPECT_TRUE(client->get_collections().empty());

    fs::create_directories(root());
    test::ScopedLogCapture log("Local_Bench");
    EXPECT_EQ(list(), BaseBackendClient::kQueryDone);
    EXPECT_TRUE(log.contains("Found 0 valid and 0 invalid collections in " + root().string()));
}

// Destroying the client must stop a running listing and wait for it. The test holds the worker at
// its first candidate, destroys the client from another thread and then checks how far the pass
// got.
TEST_F(LocalBackendTest, DestroyedWhileAListingRuns) {
    for (int i = 0; i < 20; ++i) collection();
    make_client(false);
    test::ScopedLogCapture log("Local_Bench");
    // The listing is held at its first candidate until the destructor's stop lets it go.
    test::WorkerGate gate;
    gate.hold();
    // The flag belongs to the client, so this reference may be used only while the client exists.
    // The hook meets that, since the destructor waits for the listing that calls it.
    const std::atomic<bool>& stop = LocalBackendTestAccess::stop_flag(*client);
    // Held by shared pointer so that the hook owns the counter together with the test, which still
    // reads it after the client is gone.
    auto candidates = std::make_shared<std::atomic<int>>(0);
    LocalBackendTestAccess::before_each_candidate(*client, [&gate, &stop, candidates] {
        ++*candidates;
        gate.pass(stop);
    });
    client->query_tmcs();
    // Without this wait the destructor might run before the listing reached a candidate, and the
    // test would pass without having met the situation it is about.
    gate.wait_until_waiting();

    // Destroyed on a thread of its own, so that a destructor that never returns fails the test.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::thread destroyer([this, destroyed] {
        client.reset();  // waits for the listing, which ends with its final state store
        *destroyed = true;
    });
    // A stuck destructor is reported after ten seconds instead of blocking the run. The thread is
    // detached before FAIL returns, because destroying a std::thread that is still joinable ends
    // the whole program.
    if (!test::wait_until([&] { return destroyed->load(); }, 10s)) {
        destroyer.detach();
        FAIL() << "the destructor did not return; the listing had logged:\n" << log.text();
    }
    destroyer.join();
    // The candidate that was held is still finished, hence the one valid collection in the log,
    // and the other 19 are not begun.
    EXPECT_EQ(candidates->load(), 1) << "the stop ends the pass at its next candidate";
    EXPECT_TRUE(log.contains("Found 1 valid and 0 invalid collections")) << log.text();

    // A second client finds all 20, so the interrupted pass left nothing behind in the folder that
    // would hinder a later one.
    make_client(false);
    EXPECT_EQ(list(), BaseBackendClient::kQueryDone);
    EXPECT_EQ(client->get_collections().size(), 20u);
}

// A missing backend is no fault of the collections, so none of the two is booked as invalid; the
// whole query fails instead. The error text holds one message, not one for each collection.
TEST_F(LocalBackendTest, WithoutPublicBackendTheFirstCheckedCandidateEndsThePass) {
    collection();
    collection();
    without_public_backend = true;
    make_client(true);
    EXPECT_EQ(list(), BaseBackendClient::kQueryFailed);
    EXPECT_EQ(client->get_query_error(), "Telmora Backend not available");
    EXPECT_TRUE(client->get_invalid_files().empty());
}

// The tag folder carries the collection's basename and holds four files, of which one is a proper
// tag of that collection. The other three are each passed over for a reason of their own, and none
// of them may make the listing fail.
TEST_F(LocalBackendTest, TagsOfAListedCollection) {
    const auto made = collection();
    const auto other = collection();
    const fs::path folder = root() / made.basename;
    fs::create_directories(folder);
    Tag own("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Bench", made.basename, PortalBounds(0, 1, 2, 3, 4, 5), 1, 2, "ann",
            "", 10);
    own.thumbnail = cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    Tag foreign = own;
    foreign.uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
    // A readable tag that lies in the folder of one collection but names another. It is dropped
    // and not moved to the collection it names, which is why that one has no entry below.
    foreign.collect_id = other.basename;
    test::write_file_bytes(folder / (own.uuid + ".tmt"), own.encode_tag());
    test::write_file_bytes(folder / (foreign.uuid + ".tmt"), foreign.encode_tag());
    test::write_file_text(folder / "notes.txt", "not a tag");
    // This one has the right extension and fails only when it is decoded, whereas notes.txt is
    // passed over by its name.
    test::write_file_text(folder / "broken.tmt", "not a tag either");

    make_client(true);
    test::ScopedLogCapture log("Local_Bench");
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    const auto tags = client->get_all_tags();
    ASSERT_EQ(tags.count(made.basename), 1u);
    ASSERT_EQ(tags.at(made.basename).size(), 1u);
    EXPECT_EQ(tags.at(made.basename).begin()->first, own.uuid);
    EXPECT_EQ(tags.count(other.basename), 0u) << "a collection without tag folder gets no entry";
    EXPECT_TRUE(log.contains("Skipping non .tmt file"));
    EXPECT_TRUE(log.contains("Failed to load tag"));
    EXPECT_TRUE(log.contains("Tag collect_id doesn't match basename. Skipping it. " + other.basename));
}

// One load after a successful listing. The state is what the load answers and the error is the
// start of the text carried by the request.
struct LoadCase {
    const char* name;
    bool check_hashes;
    bool enable_iq;
    std::function<void(const fs::path& root, const FinalizedCollection&)> change;  // after the listing
    std::int32_t state;
    const char* error;       // the queued request's text (prefix)
    const char* reason = "";  // a part of that text ("{b}" stands for the basename)
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class LocalLoadTest : public LocalBackendTest, public ::testing::WithParamInterface<LoadCase> {};

// The listing sees intact files, and the change follows it, so a failure here comes from the load.
// The load reports in two ways that have to agree: by its state and by queueing the request, with
// the error text in it on failure.
TEST_P(LocalLoadTest, LoadsCheckedIndexesOrQueuesTheFailure) {
    const auto& c = GetParam();
    const auto made = collection(c.enable_iq);
    make_client(c.check_hashes);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    c.change(root(), made);
    std::shared_ptr<CollectionROI> request;
    EXPECT_EQ(load(made.basename, &request), c.state);
    std::shared_ptr<CollectionROI> queued;
    // The request is queued after a failed load too, and it is the same object the caller passed
    // in, so whoever takes it from the queue can tell which request failed and why.
    ASSERT_TRUE(client->peek_loaded_roi(queued));
    EXPECT_EQ(queued, request);
    EXPECT_EQ(queued->get_error().rfind(c.error, 0), 0u) << queued->get_error();
    EXPECT_NE(queued->get_error().find(with_basename(c.reason, made.basename)), std::string::npos)
        << queued->get_error();
    if (c.state == BaseBackendClient::kLoadFinished) {
        EXPECT_EQ(client->get_metadata(made.basename)->size(), made.tiles.size());
        if (c.enable_iq) {
            EXPECT_EQ(client->get_iq_metadata(made.basename)->size(), made.iq_tiles.size());
        } else {
            // A collection without IQ has no IQ index to ask for, which shows as an exception and
            // not as an empty index.
            EXPECT_THROW(client->get_iq_metadata(made.basename), std::out_of_range);
        }
    } else {
        // A failed load leaves no half-loaded entry behind; one that stayed would look like an
        // open collection.
        EXPECT_THROW(client->get_loaded_collection(made.basename), std::out_of_range) << "can be reopened";
    }
}

const auto kKeep = [](const fs::path&, const FinalizedCollection&) {};

// The indexes are changed without resealing the details, so damage shows as a digest mismatch. A
// missing file gives different texts: the .iqm case with hash checks fails while its digest is
// calculated, and the .tmm case without them fails while the index is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalLoadTest,
    ::testing::Values(
        LoadCase{"Spectrogram", true, false, kKeep, BaseBackendClient::kLoadFinished, ""},
        LoadCase{"WithIq", true, true, kKeep, BaseBackendClient::kLoadFinished, ""},
        LoadCase{"IndexChangedAfterListing", true, false,
                 [](const fs::path& r, const FinalizedCollection& m) { flip_byte(tmm_path(r.string(), m.basename, false), 3); },
                 BaseBackendClient::kLoadFailed, "hash mismatch for .tmm file."},
        LoadCase{"IqWithoutIndex", true, true,
                 [](const fs::path& r, const FinalizedCollection& m) { fs::remove(iqm_path(r.string(), m.basename, false)); },
                 BaseBackendClient::kLoadFailed, "Failed to calculate hash for .iqm file."},
        LoadCase{"IqIndexChanged", true, true,
                 [](const fs::path& r, const FinalizedCollection& m) { flip_byte(iqm_path(r.string(), m.basename, false), 3); },
                 BaseBackendClient::kLoadFailed, "hash mismatch for .iqm file."},
        LoadCase{"MissingIndexHashesOff", false, false,
                 [](const fs::path& r, const FinalizedCollection& m) { fs::remove(tmm_path(r.string(), m.basename, false)); },
                 BaseBackendClient::kLoadFailed, "Could not read the tile index of"},
        LoadCase{"WithIqHashesOff", false, true, kKeep, BaseBackendClient::kLoadFinished, ""},
        // The listed record no longer vouches for the changed index.
        LoadCase{"IndexRecordBeyondTheGridHashesOff", false, false,
                 [](const fs::path& r, const FinalizedCollection& m) {
                     // Time index 1700000200 is beyond the last allowed 1700000120, but the
                     // expected text is the digest mismatch: the digest is compared before the
                     // records are looked at.
                     test::set_index_key(tmm_path(r.string(), m.basename, false), 1, IndexKey::ti, 1700000200);
                 },
                 BaseBackendClient::kLoadFailed, "hash mismatch for .tmm file."},
        LoadCase{"IqIndexCutHashesOff", false, true,
                 [](const fs::path& r, const FinalizedCollection& m) { test::cut_index_end(iqm_path(r.string(), m.basename, false), 10); },
                 BaseBackendClient::kLoadFailed, "hash mismatch for .iqm file."}),
    [](const auto& info) { return std::string(info.param.name); });

struct TileCase {
    const char* name;
    bool check_hashes;
    // Supplies the index entry that the read is asked for and may damage the data file on the way.
    // It is called after the load, so neither a changed file nor a made-up entry has been seen by
    // the index checks.
    std::function<std::shared_ptr<TelMetadatum>(const fs::path& root, const FinalizedCollection&)> entry;
    bool expect_bytes;  // the stored bytes of tile 1 come back
    friend void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }
};

class LocalTileTest : public LocalBackendTest, public ::testing::WithParamInterface<TileCase> {};

// Reads one tile through an entry and expects either its stored bytes or an empty buffer. A
// refused read reports no error to the caller, so the empty buffer is the only sign of it.
TEST_P(LocalTileTest, ReadsOneTileByOffset) {
    const auto& c = GetParam();
    const auto made = collection();
    make_client(c.check_hashes);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    ASSERT_EQ(load(made.basename), BaseBackendClient::kLoadFinished);
    // Filled beforehand, so that a read that fails without touching the buffer is noticed; the
    // caller would otherwise take old bytes for the tile.
    std::vector<std::uint8_t> bytes{1, 2, 3};
    client->get_tms(made.basename, c.entry(root(), made), bytes);
    if (c.expect_bytes) {
        EXPECT_EQ(bytes, made.tile_bytes[1]);
    } else {
        EXPECT_TRUE(bytes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalTileTest,
    ::testing::Values(
        TileCase{"Stored", true, [](const fs::path&, const FinalizedCollection& m) { return m.tiles[1]; }, true},
        TileCase{"FlippedHashesOn", true,
                 [](const fs::path& r, const FinalizedCollection& m) {
                     // The offset is relative to the whole data file, so the tile's start is added
                     // to hit the third byte of tile 1.
                     flip_byte(tms_path(r.string(), m.basename, 0, false), m.tiles[1]->startBytes + 2);
                     return m.tiles[1];
                 },
                 false},
        TileCase{"PastTheEndHashesOff", false,
                 [](const fs::path&, const FinalizedCollection& m) {
                     const auto& t = m.tiles.back();
                     // The last tile is moved on by 10 bytes at its full size, so its range ends
                     // past the data file. Nothing may come back, not even the part that could be
                     // read.
                     return std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, t->startBytes + 10, t->sizeBytes,
                                                           0, t->hash);
                 },
                 false},
        TileCase{"NoSuchDataFile", false,
                 [](const fs::path&, const FinalizedCollection& m) {
                     const auto& t = m.tiles[1];
                     // The 7 takes the place of the 0 used elsewhere for the data file's number;
                     // the collection has no file with that number.
                     return std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, t->startBytes, t->sizeBytes, 7,
                                                           t->hash);
                 },
                 false},
        TileCase{"SizeZero", false,
                 [](const fs::path&, const FinalizedCollection& m) {
                     const auto& t = m.tiles[1];
                     // A size of zero leaves nothing to read and must give an empty buffer,
                     // although the offset and the digest are those of a real tile.
                     return std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, t->startBytes, 0, 0, t->hash);
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Spectrogram tiles are checked against their digest whatever the setting too.
TEST_F(LocalBackendTest, FlippedTileWithHashesOffIsRefused) {
    const auto made = collection();
    make_client(false);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    ASSERT_EQ(load(made.basename), BaseBackendClient::kLoadFinished);
    // The tile is changed after the load, so the index is intact and only the check made when the
    // tile is read can notice.
    flip_byte(tms_path(root().string(), made.basename, 0, false), made.tiles[1]->startBytes);
    std::vector<std::uint8_t> bytes{1, 2, 3};
    client->get_tms(made.basename, made.tiles[1], bytes);
    EXPECT_TRUE(bytes.empty());
    // The buffer was emptied by the refused read and is used again here. The damage concerns one
    // tile, so its neighbour in the same file must still be readable.
    client->get_tms(made.basename, made.tiles[2], bytes);
    EXPECT_EQ(bytes, made.tile_bytes[2]) << "the tile beside it";
    // An id that was never loaded is a mistake in the call and throws, unlike a damaged tile,
    // which only empties the buffer.
    EXPECT_THROW(client->get_tms("ffffffffffffffffffffffffffffffff", made.tiles[1], bytes), std::out_of_range);
}

// IQ tiles are checked against their digest whatever the setting: one changed byte gives
// other samples.
TEST_F(LocalBackendTest, IqTilesAreReadFromTheIqDataFileAndChecked) {
    struct Case {
        const char* name;
        bool check_hashes;
        bool changed;  // one byte of the tile differs from what its digest was taken of
    };
    const Case cases[] = {
        {"hashes on", true, false},
        {"hashes off", false, false},
        {"changed, hashes on", true, true},
        {"changed, hashes off", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round writes a collection of its own, because a data file changed in one round
        // would otherwise spoil the next. The folder keeps those of earlier rounds, so the later
        // listings find several.
        const auto made = collection(true);
        make_client(c.check_hashes);
        ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
        ASSERT_EQ(load(made.basename), BaseBackendClient::kLoadFinished);
        // Done after the load and within tile 2, so the index checks have passed and tile 1 stays
        // as it was for the last read.
        if (c.changed) flip_byte(iqs_path(root().string(), made.basename, 0, false), made.iq_tiles[2]->startBytes + 5);
        std::vector<std::uint8_t> bytes{1, 2, 3};
        client->get_iq(made.basename, made.iq_tiles[2], bytes);
        EXPECT_EQ(bytes, c.changed ? std::vector<std::uint8_t>{} : made.iq_tile_bytes[2]);
        client->get_iq(made.basename, made.iq_tiles[1], bytes);
        EXPECT_EQ(bytes, made.iq_tile_bytes[1]) << "the tile beside it";
    }
}

// A saved tag has to show up in three places: the file on disk, the tags the running client holds,
// and the listing of a client started later.
TEST_F(LocalBackendTest, SavedTagsAreWrittenReplacedAndListed) {
    const auto made = collection();
    make_client(true);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    auto tag = std::make_shared<Tag>("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Bench", made.basename,
                                     PortalBounds(0, 1, 2, 3, 4, 5), 1, 2, "ann", "first", 10);
    tag->thumbnail = cv::Mat(4, 4, CV_8UC4, cv::Scalar(9, 9, 9, 255));
    // No folder for tags exists yet, so the first save has to create it.
    ASSERT_TRUE(client->save_tag(tag));
    const fs::path file = root() / made.basename / (tag->uuid + ".tmt");
    ASSERT_TRUE(fs::exists(file));
    // The copy keeps the uuid, which names the file and is the key in the client's list, so saving
    // it replaces the first tag in both places and the count stays at one.
    auto replacement = std::make_shared<Tag>(*tag);
    replacement->description = "second";
    ASSERT_TRUE(client->save_tag(replacement));
    EXPECT_EQ(read_tag_file(file.string(), false, nullptr)->description, "second");
    ASSERT_EQ(client->get_tags(made.basename).size(), 1u);
    EXPECT_EQ(client->get_tags(made.basename).begin()->second->description, "second");

    // A new client lists the saved tag.
    make_client(true);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    EXPECT_EQ(client->get_tags(made.basename).begin()->second->description, "second");
}

// A tag that cannot be stored must not appear in the client's own list either, as it would be gone
// after a restart. The collect id and the uuid both become part of a path, so each is tried with a
// value that would lead out of the folder; the third case has a usable id but a file in the place
// of its folder.
TEST_F(LocalBackendTest, RefusedTagsAreNotRecorded) {
    const auto made = collection();
    make_client(false);
    struct Refused {
        std::string collect_id;
        std::string uuid;
    };
    const std::string blocked = "0123456789abcdef0123456789abcdef";
    test::write_file_text(root() / blocked, "a file where the tag folder would go");
    for (const auto& r : {Refused{"../escape", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                          Refused{made.basename, "../../x"},
                          Refused{blocked, "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}) {
        auto tag = std::make_shared<Tag>(r.uuid, "Bench", r.collect_id, PortalBounds(), 0, 0, "ann", "", 1);
        EXPECT_FALSE(client->save_tag(tag)) << r.collect_id << " " << r.uuid;
        EXPECT_TRUE(client->get_tags(r.collect_id).empty());
    }
    // Joined to the root, "../escape" would be this folder, one level above it, so its absence
    // shows that nothing was created before the refusal.
    EXPECT_FALSE(fs::exists(dir / "data" / "escape"));
}

// Builds its client directly, since make_client() always passes the plain path. The reference in
// the setting must be expanded before "public" is added, so the resulting directory equals root().
// The checks are EXPECTs, which do not leave the test, so the variable is removed again even if
// one of them fails.
TEST_F(LocalBackendTest, DataDirectoryWithEnvironmentReference) {
    setenv("TELMORA_LOCAL_TEST_DIR", dir.path().c_str(), 1);
    const auto made = collection();
    LocalBackendConfig config;
    config.name = "Env";
    config.data_directory = "${TELMORA_LOCAL_TEST_DIR}/data";
    config.check_data_hash = false;
    client = std::make_unique<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("Env"), config);
    EXPECT_EQ(fs::path(client->get_directory()), root());
    EXPECT_EQ(list(), BaseBackendClient::kQueryDone);
    EXPECT_EQ(client->get_collections().count(made.basename), 1u);
    unsetenv("TELMORA_LOCAL_TEST_DIR");
}

// Covers both ways the wait can end: the caller's closing flag, which gives false, and a client
// being set, which gives true. It does not use the fixture, so it registers the loggers and clears
// any earlier backend itself.
TEST(TelBackendTest, WaitEndsWhenSetOrWhenClosing) {
    test::register_test_loggers();
    release_tel_backend();
    std::atomic<int> polls{0};
    // The flag answers false at the first two polls and true at the third, so the wait has to ask
    // it repeatedly and not just once at the start.
    EXPECT_FALSE(wait_for_tel_backend([&] { return ++polls > 2; }));
    EXPECT_GE(polls.load(), 3);

    test::PublicBackendPeers peers;
    auto client = std::make_shared<AwsBackendClient>(peers.login());
    // Set once the waiter has looked at the closing flag: it then waits for the client.
    std::atomic<int> looks{0};
    std::thread setter([&] {
        EXPECT_TRUE(test::wait_until([&] { return looks.load() > 0; }));
        set_tel_backend(client);
    });
    // This flag never reports closing, so only the client set by the other thread can end the
    // wait. Counting the looks is what lets that thread start, and it makes sure the wait had
    // begun without a client.
    EXPECT_TRUE(wait_for_tel_backend([&] {
        ++looks;
        return false;
    }));
    // The thread refers to locals of this test, so it is joined before they go out of scope.
    setter.join();
    // Released while the peers still run, as they are destroyed at the end of the test. The
    // pointer is shared between threads and is therefore read under its mutex.
    release_tel_backend();
    std::lock_guard lock(tel_backend_mutex);
    EXPECT_EQ(tel_backend, nullptr);
}

}  // namespace
}  // namespace telmora
