// What the engine relies on of the cloud, against the local peers: one catalogue
// Scan page of at most 100 items, and the "md5" user metadata of a stored object.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cloud/dynamodb_client.h"
#include "common/cloud/s3_client.h"
#include "server/engine/open_data_archive_file.h"
#include "tests/support/database_tables.h"
#include "tests/support/node_peer.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

using nlohmann::json;

// The short base delay keeps a retried request against a local peer from slowing the tests.
cloud::ClientConfiguration local_config(const std::string& endpoint) {
    cloud::ClientConfiguration config;
    config.endpoint = endpoint;
    config.retry_base_delay_ms = 5;
    return config;
}

std::shared_ptr<cloud::CredentialsProvider> credentials() {
    return std::make_shared<cloud::StaticCredentialsProvider>(cloud::AwsCredentials{"S3RVER", "S3RVER", "", {}});
}

// Builds a full catalogue record that differs by i. The link, which is the table's hash key,
// carries i padded to three digits (7 gives blc00_guppi_007.raw), so 150 values of i make 150
// separate items; a repeated key would overwrite an earlier one. Numbers are handed over as text,
// the form in which DynamoDB transmits them.
AttributeMap catalogue_item(int i) {
    const auto n = [](std::string v) { return make_attribute(AttributeValue::number(std::move(v))); };
    const auto s = [](std::string v) { return make_attribute(AttributeValue::string(std::move(v))); };
    return AttributeMap{
        {"azimuth", n("1")},        {"center_frequency", n(std::to_string(1000 + i))},
        {"declination", n("2")},    {"downlink_link", s(fmt::format("http://h/blc00_guppi_{:03d}.raw", i))},
        {"file_type", s("GUPPI")},  {"md5_sum", s(std::string(32, 'a'))},
        {"mjd_time", n("60000")},   {"object", s(i % 2 ? "A" : "B")},
        {"observer", s("o")},       {"packet_index", n("0")},
        {"packet_size", n("8192")}, {"right_ascension", n("3")},
        {"scan", n("1")},           {"scan_remaining", n("0")},
        {"scan_length", n("300")},  {"size_bytes", n("17179869184")},
        {"telescope", s("GBT")},    {"utc_time", s("2023-01-01T00:00:00")},
        {"zenith_angle", n("4")},   {"duration", n("10")},
        {"start_utc", n(std::to_string(1.7e9 + i))}, {"bandwidth", n("187.5")},
        {"tbin", n("3.4133333333333335e-07")}, {"header_errs", s("")}};
}

// Stores more items than one page may hold, 150 against a limit of 100, so the limit and not the
// end of the table has to stop the scan.
TEST(CloudServices, OneCatalogueScanPageHoldsAtMostOneHundredRecords) {
    const auto peer = test::start_database_peer();
    const cloud::DynamoDbClient db(local_config(peer->endpoint()), credentials());
    const auto created = test::create_active_table(
        db, json{{"TableName", "OpenDataArchive"},
                 {"AttributeDefinitions", {{{"AttributeName", "downlink_link"}, {"AttributeType", "S"}}}},
                 {"KeySchema", {{{"AttributeName", "downlink_link"}, {"KeyType", "HASH"}}}},
                 {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
    // Without the table every put below would fail as well, so the test stops here with the
    // service's own error.
    ASSERT_TRUE(created) << created.error().describe();
    for (int i = 0; i < 150; ++i) {
        const auto put = db.put_item(cloud::PutItemRequest{"OpenDataArchive", catalogue_item(i), "", {}, {}});
        ASSERT_TRUE(put) << put.error().describe();
    }
    cloud::ScanRequest scan;
    scan.table = "OpenDataArchive";
    scan.limit = 100;
    const auto page = db.scan(scan);
    ASSERT_TRUE(page) << page.error().describe();
    ODAFileSet files;
    std::uint64_t id = 0;
    for (const auto& item : page.value().items) {
        auto record = OpenDataArchiveFile::from_item(item);
        // Each record gets its own id before it enters the set. The count below then also shows
        // that the set took no two of the hundred records for the same one.
        record->id = id++;
        files.insert(record);
    }
    EXPECT_EQ(files.size(), 100u);
    // DynamoDB returns this key when a scan stopped before the end; here 50 items are still
    // unread.
    EXPECT_FALSE(page.value().last_evaluated_key.empty());
    // 17179869184 is 2^34, too large for 32 bits: a size cut to 32 bits on the way would arrive as
    // 0.
    for (const auto& f : files) EXPECT_EQ(f->size_bytes, 17179869184ull);
}

// Covers three uploads: one with an "md5" entry, one with no metadata, and one whose metadata
// value cannot be sent as a header.
TEST(CloudServices, HeadObjectReadsTheMd5Metadata) {
    test::TempDir dir;
    const auto peer = test::start_object_storage_peer(dir.path(), {"lists"});
    const cloud::S3Client s3(local_config(peer->endpoint()), credentials());
    const std::string digest = "0cc175b9c0f1b6a831c399e269772661";
    ASSERT_TRUE(s3.put_object("lists", "oda_file_lists/oda_files_valid.fb", "a", "binary/octet-stream",
                              {{"md5", digest}}));
    ASSERT_TRUE(s3.put_object("lists", "plain", "b"));
    const auto head = s3.head_object("lists", "oda_file_lists/oda_files_valid.fb");
    ASSERT_TRUE(head) << head.error().describe();
    // The entry is looked up under the bare name given at upload, without the x-amz-meta- prefix
    // that S3 puts on such headers. A missing entry makes at() throw, which fails the test.
    EXPECT_EQ(head.value().metadata.at("md5"), digest);
    const auto plain = s3.head_object("lists", "plain");
    ASSERT_TRUE(plain);
    // An object stored without a digest has no entry at all, so a caller can tell a missing digest
    // from an empty one.
    EXPECT_EQ(plain.value().metadata.count("md5"), 0u);
    // User metadata travels as HTTP header lines, where CR LF ends a line. Sent as it stands, this
    // value would add a second header named Injected, so the put has to fail.
    EXPECT_FALSE(s3.put_object("lists", "bad", "c", "binary/octet-stream", {{"md5", "x\r\nInjected: 1"}}));
}

}  // namespace
}  // namespace telmora
