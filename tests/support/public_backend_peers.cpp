/*
 * Brings up the local peers of the public backend, creates its two tables and offers helpers that
 * fill them and the bucket. The constructor's order matters: settings() needs the database
 * endpoint and the running storage peer, login() needs settings(), and the tables are made with
 * the clients of that login. The same login, kept in admin_, later serves the put and upload
 * helpers. Failures are thrown as std::runtime_error, so a test does not go on with half a
 * backend.
 */
#include "tests/support/public_backend_peers.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/cloud/anon_aws_credentials.h"
#include "tests/support/database_tables.h"

namespace telmora::test {

namespace {

using nlohmann::json;

json key_attribute(const std::string& name, const char* kind) {
    return json{{"AttributeName", name}, {"KeyType", kind}};
}

}  // namespace

PublicBackendPeers::PublicBackendPeers() {
    database_ = start_database_peer();
    // Kept as a copy because stop_database destroys the peer. settings() can then still name the
    // address, where requests fail as the test wants.
    database_endpoint_ = database_->endpoint();
    storage_ = start_object_storage_peer(storage_dir_.path(), {kBucket});
    admin_ = login();
    const auto db = admin_->get_dynamodb_client();
    const json throughput = {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}};
    // Only key attributes are declared, as DynamoDB asks; other attributes may differ from item to
    // item. If this or the next table fails, the exception destroys the members built so far,
    // which ends both peers.
    const auto tmc = test::create_active_table(
        *db, json{{"TableName", kTmcTable},
                  {"AttributeDefinitions", {{{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                  {"KeySchema", {key_attribute("uuid", "HASH")}},
                  {"ProvisionedThroughput", throughput}});
    if (!tmc) throw std::runtime_error("Could not create the TMC table: " + tmc.error().describe());
    // The key is the pair of collection_id and uuid, so several uuids can be recorded under one
    // collection_id.
    const auto collections = test::create_active_table(
        *db, json{{"TableName", kCollectionsTable},
                  {"AttributeDefinitions",
                   {{{"AttributeName", "collection_id"}, {"AttributeType", "S"}},
                    {{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                  {"KeySchema", {key_attribute("collection_id", "HASH"), key_attribute("uuid", "RANGE")}},
                  {"ProvisionedThroughput", throughput}});
    if (!collections)
        throw std::runtime_error("Could not create the collections table: " + collections.error().describe());
}

cloud::CloudSettings PublicBackendPeers::settings() const {
    cloud::CloudSettings settings;
    settings.account_id = kStubAccountId;
    settings.identity_pool_id = kStubIdentityPool;
    settings.cognito_endpoint = identity_.endpoint();
    settings.dynamodb_endpoint = database_endpoint_;
    settings.s3_endpoint = storage_->endpoint();
    settings.lambda_endpoint = "http://127.0.0.1:9";
    settings.public_collection_bucket = kBucket;
    settings.tmc_table = kTmcTable;
    settings.collections_table = kCollectionsTable;
    // Tests provoke failing requests, for instance after stop_database, so the limits are short
    // and a single attempt is allowed.
    settings.request_timeout_ms = 2000;
    settings.connect_timeout_ms = 500;
    settings.max_attempts = 1;
    settings.retry_base_delay_ms = 5;
    return settings;
}

// Each call makes a new authenticator. The state is checked after the wait, so a login still
// unfinished after 10 s throws just like a refused one.
std::shared_ptr<AnonAwsAuthenticator> PublicBackendPeers::login() const {
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Telmora Public", settings());
    authenticator->login(AnonAwsCredentials("anonymous"), YAML::Node());
    authenticator->wait_until_settled(std::chrono::seconds(10));
    if (authenticator->get_login_state() != LoginState::logged_in) {
        throw std::runtime_error("Anonymous login to the identity stub failed: " + authenticator->get_login_error());
    }
    return authenticator;
}

// The basename goes in as collection_id. A put replaces the whole item with the same key, so a
// second call with the same basename and uuid overwrites the earlier hash.
void PublicBackendPeers::record_central_hash(const std::string& uuid, const std::string& basename,
                                             const std::string& hash) const {
    cloud::PutItemRequest put;
    put.table = kCollectionsTable;
    put.item = {{"collection_id", make_attribute(AttributeValue::string(basename))},
                {"uuid", make_attribute(AttributeValue::string(uuid))},
                {"plain_tmc_hash", make_attribute(AttributeValue::string(hash))}};
    const auto done = admin_->get_dynamodb_client()->put_item(put);
    if (!done) throw std::runtime_error("Could not record the central hash: " + done.error().describe());
}

// The item must carry a string attribute "uuid", the key of this table; without it the put fails
// and this throws.
void PublicBackendPeers::put_tmc_item(const AttributeMap& item) const {
    cloud::PutItemRequest put;
    put.table = kTmcTable;
    put.item = item;
    const auto done = admin_->get_dynamodb_client()->put_item(put);
    if (!done) throw std::runtime_error("Could not put the collection item: " + done.error().describe());
}

// The string is built from the byte range, not from a C string, so zero bytes in the data are
// kept.
void PublicBackendPeers::upload(const std::string& key, const std::vector<std::uint8_t>& bytes) const {
    const auto done = admin_->get_s3_client()->put_object(kBucket, key, std::string(bytes.begin(), bytes.end()));
    if (!done) throw std::runtime_error("Could not upload " + key + ": " + done.error().describe());
}

}  // namespace telmora::test
