/*
 * Runs AwsBackendClient through listing, loading, tile reads and hash lookup against
 * PublicBackendPeers, which hold the items and objects that the tests put there. A test publishes
 * collections first, then builds the client from the peers' login, lists, and only then loads,
 * because a load works on what the listing found. The expected bytes and counts come from the
 * FinalizedCollection that publishing returns, so results are compared with what was written to
 * disk. Failures are provoked by changing the peers between calls: stopping the database,
 * replacing an object or leaving one out.
 */
#include "client/backends/aws_backend_client.h"

#include <gtest/gtest.h>

#include "common/storage/collection_files.h"
#include "tests/support/backend_waits.h"
#include "tests/support/file_contents.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/public_backend_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using test::FinalizedCollection;
using test::PublicBackendPeers;

std::shared_ptr<AttributeValue> text(const std::string& value) { return make_attribute(AttributeValue::string(value)); }

// The published-collection item of a collection, in the listing's dialect.
AttributeMap published_item(const TMCMetadata& record, const std::string& version = "2") {
    // The record fills the map first and the three listing fields are added after it. The map is
    // moved into the item last, so a further field has to be set before the return.
    AttributeMap metadata;
    record.to_item(metadata);
    // Number attributes take their value as text, hence the conversion.
    metadata["tileWidth"] = make_attribute(AttributeValue::number(std::to_string(record.tileSize.width)));
    metadata["tileHeight"] = make_attribute(AttributeValue::number(std::to_string(record.tileSize.height)));
    metadata["provider"] = text("AWS");
    return AttributeMap{{"uuid", text(record.uuid)},
                        {"version", make_attribute(AttributeValue::number(version))},
                        {"metadata", make_attribute(AttributeValue::map(std::move(metadata)))}};
}

class AwsBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        peers = std::make_unique<PublicBackendPeers>();
    }
    void TearDown() override {
        // The client was built on a login from the peers, so it is released before they are.
        client.reset();
        peers.reset();
    }

    // Publishes a collection: its item and its objects in the public bucket.
    FinalizedCollection publish(int variant, bool enable_iq, bool upload_index = true) {
        // The variant names the directory, so two collections in one test need different variants.
        // publish(2, ...) writes under "2", where the reopening test later reads the index again.
        auto made = test::write_finalized_collection(files.path() / std::to_string(variant), variant, enable_iq);
        const std::string dir = (files.path() / std::to_string(variant)).string();
        for (const auto& name : {made.basename + ".tmm", made.basename + "-0.tms", made.basename + ".iqm",
                                 made.basename + "-0.iqs"}) {
            const fs::path path = fs::path(dir) / name;
            // Leaving out the index still publishes the item below, which gives a collection that
            // lists normally but fails to load.
            if (!upload_index && name == made.basename + ".tmm") continue;
            // Names without a file on disk are passed over, so one list serves collections with
            // and without IQ data.
            if (fs::exists(path)) peers->upload(name, test::read_file_bytes(path));
        }
        peers->put_tmc_item(published_item(*made.record));
        return made;
    }
    AwsBackendClient& make_client() {
        // Call this after publishing and before list() or load(), which dereference the client.
        client = std::make_shared<AwsBackendClient>(peers->login());
        return *client;
    }
    std::int32_t list() { return test::list_collections(*client); }
    std::int32_t load(const std::string& id, std::shared_ptr<CollectionROI>* request = nullptr) {
        auto roi = std::make_shared<CollectionROI>(id, PortalBounds());
        // Handed out before the load starts, so the caller can read the request's error text
        // whatever the outcome.
        if (request) *request = roi;
        return test::load_collection(*client, roi);
    }

    // Declared first and therefore destroyed last, after the peers and the client.
    test::TempDir files;
    std::unique_ptr<PublicBackendPeers> peers;
    std::shared_ptr<AwsBackendClient> client;
};

TEST_F(AwsBackendTest, ListsVersionTwoItemsAndSkipsRefusedOnes) {
    const auto a = publish(1, false);
    const auto b = publish(2, true);
    // An older format version is filtered out by the scan, an unreadable item skipped.
    auto old_record = *test::write_finalized_collection(files.path() / "old", 3, false).record;
    // The record itself is valid, so the version number alone keeps this item out of the listing.
    peers->put_tmc_item(published_item(old_record, "1"));
    auto bad = published_item(*test::write_finalized_collection(files.path() / "bad", 4, false).record);
    // The map is edited in place through the attribute's pointer, so the item stored next carries
    // a basename that climbs out of its directory.
    bad["metadata"]->as_map()["basename"] = text("../../escape");
    peers->put_tmc_item(bad);

    make_client();
    EXPECT_EQ(client->get_label(), std::string("\xef\x83\x82 \xef\x80\x8c Telmora Public"));
    // The capture has to exist before the listing runs, or the skip message would be missed.
    test::ScopedLogCapture log("AwsBackend_Telmora Public");
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone) << client->get_query_error();
    const auto listed = client->get_collections();
    // Four items were stored; the scan drops the version 1 item and the bad basename is skipped,
    // which leaves two.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.count(a.basename), 1u);
    EXPECT_EQ(listed.count(b.basename), 1u);
    EXPECT_TRUE(log.contains("Skipping a collection item"));
    EXPECT_EQ(client->get_username(), "anonymous");

    // A failed scan keeps the earlier listing and reports the service's message; a retry scans again.
    peers->stop_database();
    std::int32_t changes = 0;
    // Reading the counter here uses up the change left by the first listing, so the 1 expected
    // below belongs to the failed scan alone.
    client->get_query_state(&changes);
    EXPECT_EQ(list(), BaseBackendClient::kQueryFailed);
    EXPECT_FALSE(client->get_query_error().empty());
    // Both collections from the successful listing are still there; a failed scan does not empty
    // the map.
    EXPECT_EQ(client->get_collections().size(), 2u);
    client->get_query_state(&changes);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list(), BaseBackendClient::kQueryFailed);
    client->get_query_state(&changes);
    EXPECT_EQ(changes, 1) << "the retry ran a scan of its own";
}

TEST_F(AwsBackendTest, LoadsIndexesAndReadsTilesByRange) {
    const auto plain = publish(1, false);
    const auto with_iq = publish(2, true);
    make_client();
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone) << client->get_query_error();

    ASSERT_EQ(load(plain.basename), BaseBackendClient::kLoadFinished);
    EXPECT_EQ(client->get_metadata(plain.basename)->size(), plain.tiles.size());
    EXPECT_THROW(client->get_iq_metadata(plain.basename), std::out_of_range) << "no IQ index without IQ data";
    ASSERT_EQ(load(with_iq.basename), BaseBackendClient::kLoadFinished);
    EXPECT_EQ(client->get_iq_metadata(with_iq.basename)->size(), with_iq.iq_tiles.size());

    std::vector<std::uint8_t> bytes;
    // Reading each tile tests different start offsets and sizes, so a range that is off by one
    // byte shows up as a mismatch.
    for (std::size_t i = 0; i < plain.tiles.size(); ++i) {
        client->get_tms(plain.basename, plain.tiles[i], bytes);
        EXPECT_EQ(bytes, plain.tile_bytes[i]) << "tile " << i;
    }
    client->get_iq(with_iq.basename, with_iq.iq_tiles[1], bytes);
    EXPECT_EQ(bytes, with_iq.iq_tile_bytes[1]);

    // An entry whose digest differs from the bytes, and one of no bytes, give nothing.
    const auto& t = plain.tiles[2];
    Bytes32 other = t->hash;
    // One flipped bit in the digest is the only difference from a valid entry, so the range
    // request itself can succeed and the hash check has to reject the result.
    other[0] ^= 1;
    client->get_tms(plain.basename, std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, t->startBytes,
                                                                    t->sizeBytes, t->file, other),
                    bytes);
    // The buffer still held the IQ tile read above, so this also shows that a rejected read clears
    // old content.
    EXPECT_TRUE(bytes.empty());
    client->get_tms(plain.basename, std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, t->startBytes, 0, 0, t->hash),
                    bytes);
    EXPECT_TRUE(bytes.empty());
    // A range past the end of the object.
    client->get_tms(plain.basename,
                    std::make_shared<TelMetadatum>(t->ti, t->fi, t->tz, t->fz, 1000000, t->sizeBytes, 0, t->hash), bytes);
    EXPECT_TRUE(bytes.empty());
    // An id that is not loaded throws, unlike a bad range or digest, which yields an empty buffer.
    EXPECT_THROW(client->get_tms("ffffffffffffffffffffffffffffffff", t, bytes), std::out_of_range);
}

TEST_F(AwsBackendTest, FailedLoadsAreQueuedAndCanBeReopened) {
    const auto made = publish(1, false);
    const auto missing = publish(2, false, false);
    // The tile index object of one collection changes; the other's is gone.
    auto tmm = test::read_file_bytes(files.path() / "1" / (made.basename + ".tmm"));
    // One changed bit keeps the file length the same. The published item still describes the
    // original index, so the load ends in a hash mismatch.
    tmm[7] ^= 0x20;
    peers->upload(made.basename + ".tmm", tmm);
    make_client();
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);

    std::shared_ptr<CollectionROI> request;
    EXPECT_EQ(load(made.basename, &request), BaseBackendClient::kLoadFailed);
    EXPECT_EQ(request->get_error(),
              "Hash mismatch for .tmm file. This could be due to a corrupted file or a bug in the code. Please report "
              "this error to the developers.");
    // A failed load leaves no index behind for the id.
    EXPECT_THROW(client->get_metadata(made.basename), std::out_of_range);

    // A tile index object that is not there yet; once uploaded the collection opens.
    EXPECT_EQ(load(missing.basename, &request), BaseBackendClient::kLoadFailed);
    EXPECT_FALSE(request->get_error().empty());
    // No new listing is needed after the upload, since the item was already listed.
    peers->upload(missing.basename + ".tmm", test::read_file_bytes(files.path() / "2" / (missing.basename + ".tmm")));
    EXPECT_EQ(load(missing.basename, &request), BaseBackendClient::kLoadFinished) << "reopened after the failure";
    // load() makes a new request each time, so the earlier error text does not carry over.
    EXPECT_EQ(request->get_error(), "");
}

TEST_F(AwsBackendTest, CentralHashLookup) {
    peers->record_central_hash("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "0123456789abcdef0123456789abcdef",
                               std::string(64, 'c'));
    make_client();
    test::ScopedLogCapture log("AwsBackend_Telmora Public");
    EXPECT_EQ(client->query_central_hash("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "0123456789abcdef0123456789abcdef"),
              std::string(64, 'c'));
    // Only the last digit of the uuid differs from the recorded one. A miss returns an empty
    // string, and so do the two failures below; the log text is what tells them apart.
    EXPECT_EQ(client->query_central_hash("3f2504e0-4f89-41d3-9a0c-0305e82c3302", "0123456789abcdef0123456789abcdef"),
              "");
    EXPECT_TRUE(log.contains("Failed find 3f2504e0-4f89-41d3-9a0c-0305e82c3302 in collections-test"));

    cloud::PutItemRequest put;
    put.table = PublicBackendPeers::kCollectionsTable;
    // This item has both ids but no plain_tmc_hash, so the lookup finds it and still has no hash
    // to return.
    put.item = {{"collection_id", text("fedcba9876543210fedcba9876543210")},
                {"uuid", text("3f2504e0-4f89-41d3-9a0c-0305e82c3303")}};
    ASSERT_TRUE(peers->login()->get_dynamodb_client()->put_item(put));
    EXPECT_EQ(client->query_central_hash("3f2504e0-4f89-41d3-9a0c-0305e82c3303", "fedcba9876543210fedcba9876543210"),
              "");
    EXPECT_TRUE(log.contains("collections-test uuid 3f2504e0-4f89-41d3-9a0c-0305e82c3303 missing plain_tmc_hash field"));

    peers->stop_database();
    // The same arguments succeeded at the start of the test, so the empty result comes from the
    // stopped database.
    EXPECT_EQ(client->query_central_hash("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "0123456789abcdef0123456789abcdef"),
              "");
    EXPECT_TRUE(log.contains("Failed to query local collection hash"));
}

TEST_F(AwsBackendTest, WithoutALoginNothingIsFetched) {
    const auto made = publish(1, false);
    // An authenticator that never logged in hands out no cloud clients.
    client = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>("Telmora Public", peers->settings()));
    // The missing login surfaces as a failed listing with its own text, not as an exception, and
    // the hash lookup below falls back to an empty string.
    EXPECT_EQ(list(), BaseBackendClient::kQueryFailed);
    EXPECT_EQ(client->get_query_error(), "Not logged in");
    EXPECT_TRUE(client->get_collections().empty());
    EXPECT_EQ(client->query_central_hash(made.uuid, made.basename), "");
}

// There is no fixture here, so the loggers are registered by the test itself.
TEST(AwsBackendConstructionTest, OnlyAnAnonymousLoginMakesAPublicClient) {
    test::register_test_loggers();
    // The mock is given the same name as the real login, so the refusal rests on the kind of
    // authenticator.
    EXPECT_THROW(AwsBackendClient(std::make_shared<test::MockAuthenticator>("Telmora Public")), std::runtime_error);
}

}  // namespace
}  // namespace telmora
