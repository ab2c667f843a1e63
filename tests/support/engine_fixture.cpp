/*
 * Prepares what an engine test runs against: a configured share directory, raw files with matching
 * catalogue records, and local peers for the cloud services. The CloudPeers constructor starts the
 * peers, gathers their endpoints in settings_, creates both tables and writes the download switch;
 * login and the table readers then go through those same settings. The throttle function's handler
 * shares answer_ and messages_ with the test's own calls, so mutex_ guards both.
 */
#include "tests/support/engine_fixture.h"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/cloud/anon_aws_credentials.h"
#include "common/cloud/dynamodb_client.h"
#include "common/cloud/s3_client.h"
#include "common/config.h"
#include "common/storage/hashing.h"
#include "tests/support/database_tables.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

using namespace std::chrono_literals;

EngineConfigScope::EngineConfigScope() : data_(share_.use_local_data_directory("test")) {
    // A minimum of 0 keeps tests from depending on the free disk space of the machine they run on.
    share_.configure([](ConfigStruct& record) { record.server.engine.min_disk_space_GB = 0.0f; });
}

std::shared_ptr<OpenDataArchiveFile> served_raw_file(const std::filesystem::path& folder, const std::string& name,
                                                     std::size_t size, const std::string& base_url, unsigned seed) {
    // The same seed and size give the same bytes, and so the same MD5, on every run. The seed also
    // becomes the record's id and moves its start by that many seconds, so files that should
    // differ need different seeds.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    std::filesystem::create_directories(folder);
    write_file_text(folder / name, bytes);
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = "TEST-OBJECT";
    f->downlink_link = base_url + "/" + name;
    f->size_bytes = size;
    f->md5_sum = md5_file_hex((folder / name).string());
    f->tbin = 1.0 / 3e6;
    f->center_frequency = 1500.0;
    f->start_utc = 1.7e9 + seed;
    f->id = seed;
    // Takes no arguments, so the fields it may draw on have to be set before this call.
    f->update_bounds();
    return f;
}

CloudPeers::CloudPeers() {
    storage_ = start_object_storage_peer(storage_dir_.path(), {"telmora-download-switch"});
    database_ = start_database_peer();
    // Set before the function peer exists, because its handler calls answer_ and an empty
    // std::function would throw.
    answer_ = [](const nlohmann::json&) { return nlohmann::json{{"status", "success"}}; };
    function_ = std::make_unique<LoopbackHttpStub>([this](const StubRequest& request) {
        // With exceptions turned off, a body that is not JSON becomes a discarded value, which is
        // still recorded and passed to answer_.
        const auto message = nlohmann::json::parse(request.body, nullptr, false);
        // Held while answer_ runs, so an answer must not call throttle_messages or
        // set_throttle_answer: either would lock the same mutex again.
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        return StubResponse{200, {{"content-type", "application/json"}}, answer_(message).dump()};
    });
    settings_.account_id = kStubAccountId;
    settings_.identity_pool_id = kStubIdentityPool;
    settings_.cognito_endpoint = identity_.endpoint();
    settings_.s3_endpoint = storage_->endpoint();
    settings_.dynamodb_endpoint = database_->endpoint();
    settings_.lambda_endpoint = function_->endpoint();
    // A short base delay keeps retried calls from slowing the tests.
    settings_.retry_base_delay_ms = 5;

    // Fixed credentials let the fixture reach the database without a login, which matters here
    // because the tables are made before any authenticator exists.
    const auto credentials = std::make_shared<cloud::StaticCredentialsProvider>(
        cloud::AwsCredentials{"S3RVER", "S3RVER", "", {}});
    const cloud::DynamoDbClient db(settings_.client_configuration(settings_.dynamodb_endpoint), credentials);
    // The table name comes from settings_, so code given the same settings finds this table. Only
    // the key attribute is declared; DynamoDB items may carry others freely.
    const auto created = test::create_active_table(
        db, nlohmann::json{{"TableName", settings_.progress_table},
                           {"AttributeDefinitions", {{{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                           {"KeySchema", {{{"AttributeName", "uuid"}, {"KeyType", "HASH"}}}},
                           {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
    if (!created) throw std::runtime_error("Cannot create the progress table: " + created.error().describe());
    // With uuid as the range key, one collection_id can hold several items, one for each uuid.
    const auto collections = test::create_active_table(
        db, nlohmann::json{{"TableName", settings_.collections_table},
                           {"AttributeDefinitions",
                            {{{"AttributeName", "collection_id"}, {"AttributeType", "S"}},
                             {{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                           {"KeySchema",
                            {{{"AttributeName", "collection_id"}, {"KeyType", "HASH"}},
                             {{"AttributeName", "uuid"}, {"KeyType", "RANGE"}}}},
                           {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
    if (!collections)
        throw std::runtime_error("Cannot create the collections table: " + collections.error().describe());
    // Tests begin with the switch present and right; one that needs another state calls set_switch
    // itself.
    set_switch(true);
}

// Members go in reverse order of declaration, so function_ is destroyed before the messages,
// answer and mutex its handler uses. Keep it declared after them.
CloudPeers::~CloudPeers() = default;

std::shared_ptr<AnonAwsAuthenticator> CloudPeers::login() {
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Telmora Public", settings_);
    authenticator->login(AnonAwsCredentials("anonymous"), YAML::Node());
    // These are EXPECT checks, so a failed login marks the test as failed but still returns the
    // authenticator to the caller.
    EXPECT_TRUE(authenticator->wait_until_settled(20s));
    EXPECT_EQ(authenticator->get_login_state(), LoginState::logged_in);
    return authenticator;
}

void CloudPeers::set_switch(bool present, bool right_value) {
    const auto credentials = std::make_shared<cloud::StaticCredentialsProvider>(
        cloud::AwsCredentials{"S3RVER", "S3RVER", "", {}});
    const cloud::S3Client s3(settings_.client_configuration(settings_.s3_endpoint), credentials);
    if (!present) {
        // The read only tells whether the object is there; when it fails for any reason, the
        // folder is left untouched.
        auto request = s3.get_object(settings_.download_switch_bucket, "ALLOW_VUV_DOWNLOADS");
        if (request) {
            // The client has no delete: an object that is not the switch value reads as absent
            // for every purpose but the log line, so remove it through the peer's folder.
            std::error_code ignored;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_dir_.path(), ignored))
                if (entry.path().filename().string().find("ALLOW_VUV_DOWNLOADS") != std::string::npos)
                    std::filesystem::remove_all(entry.path(), ignored);
        }
        return;
    }
    // The wrong variant still writes an object, which lets a test tell an unequal value from an
    // absent one.
    const auto put = s3.put_object(settings_.download_switch_bucket, "ALLOW_VUV_DOWNLOADS",
                                   right_value ? settings_.download_switch_value : std::string("NO-GO-00"));
    if (!put) throw std::runtime_error("Cannot write the switch object: " + put.error().describe());
}

void CloudPeers::set_throttle_answer(std::function<nlohmann::json(const nlohmann::json&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<nlohmann::json> CloudPeers::throttle_messages() const {
    // The copy is made under the lock, so the caller can go through it while further messages
    // arrive.
    std::lock_guard lock(mutex_);
    return messages_;
}

std::shared_ptr<cloud::DynamoDbClient> CloudPeers::database() const {
    const auto credentials = std::make_shared<cloud::StaticCredentialsProvider>(
        cloud::AwsCredentials{"S3RVER", "S3RVER", "", {}});
    return std::make_shared<cloud::DynamoDbClient>(settings_.client_configuration(settings_.dynamodb_endpoint),
                                                   credentials);
}

std::vector<AttributeMap> CloudPeers::table_items(const std::string& table) const {
    cloud::ScanRequest scan;
    scan.table = table;
    auto items = database()->scan_all(scan);
    // Throwing here means that an empty result stands for a table without items, not for a failed
    // read.
    if (!items) throw std::runtime_error("Cannot scan the table " + table + ": " + items.error().describe());
    return items.value();
}

std::vector<AttributeMap> CloudPeers::progress_items() const { return table_items(settings_.progress_table); }

std::vector<AttributeMap> CloudPeers::collection_items() const { return table_items(settings_.collections_table); }

}  // namespace telmora::test
