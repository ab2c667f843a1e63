// Accepted tags saved by the public backend: the item written into the tag tables and
// the tag file uploaded as an object, against a database peer and an object store peer.

#include "client/backends/tag_item.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/backends/aws_backend_client.h"
#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/anon_aws_credentials.h"
#include "common/cloud/dynamodb_client.h"
#include "common/cloud/s3_client.h"
#include "tests/support/database_tables.h"
#include "tests/support/identity_stub.h"
#include "tests/support/node_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// Serves as the partition key of both tables and as a folder in the object key, so lookups in the
// tests must use the same value as make_tag.
constexpr const char* kCollection = "0123456789abcdef0123456789abcdef";
// The storage peer is started with this bucket and the client settings name it too; uploads and
// stored_object rely on the two agreeing.
constexpr const char* kBucket = "telmora-client-logs";

// The values are picked for their text form: the power minimum is so small that six decimals round
// it to zero, and the creation time needs more than 32 bits. The bounds are given as time,
// frequency and power pairs, minimum first.
std::shared_ptr<Tag> make_tag(const std::string& uuid, const std::string& description) {
    auto tag = std::make_shared<Tag>(uuid, "Telmora Public", kCollection,
                                     PortalBounds(12.5, 13.25, 1.5e9, 1.5e9 + 2.0e6, -0.0000004, 40.0), 2, 3,
                                     "anonymous", description, 1'700'000'000'123);
    // The constructor takes no votes, so all three counts are set by hand and kept consistent: 7 -
    // (-1) = 8.
    tag->up_votes = 7;
    tag->down_votes = -1;  // written as the unsigned number
    tag->net_votes = 8;
    return tag;
}

// Numbers in an item are held as decimal text, which is why the tests compare strings and can see
// the exact digits.
std::string number_at(const AttributeMap& item, const std::string& name) { return item.at(name)->as_number(); }

TEST(TagItem, NumbersAreFixedWithSixDecimals) {
    struct Case {
        double value;
        const char* text;
    };
    // Rounding to zero keeps the sign, so -0.0000004 gives "-0.000000" but 0.0000004 gives
    // "0.000000". Large values are written out in full: 1e20 takes 21 digits before the point and
    // no exponent.
    const Case cases[] = {
        {12.5, "12.500000"},          {1.5e9, "1500000000.000000"}, {-0.0000004, "-0.000000"},
        {0.0000004, "0.000000"},      {-3.25, "-3.250000"},         {1e20, "100000000000000000000.000000"},
    };
    for (const Case& c : cases) {
        AttributeValue value;
        set_number_attribute(value, c.value);
        ASSERT_EQ(value.type(), AttributeValue::Type::N);
        EXPECT_EQ(value.as_number(), c.text) << c.value;
    }
}

// Converts one tag three times, each time into a fresh map: without comments, with one comment,
// and with a frequency bound that is not finite.
TEST(TagItem, HoldsEveryFieldAndRefusesNonFiniteBounds) {
    auto tag = make_tag("11111111-2222-4333-8444-555555555555", "");
    AttributeMap item;
    ASSERT_TRUE(tag_to_item(item, *tag));
    EXPECT_EQ(item.at("uuid")->as_string(), tag->uuid);
    EXPECT_EQ(item.at("collect_id")->as_string(), kCollection);
    EXPECT_EQ(item.at("description")->as_string(), "");
    const auto& bounds = item.at("tag_bounds")->as_map();
    EXPECT_EQ(bounds.at("time")->as_map().at("min")->as_number(), "12.500000");
    EXPECT_EQ(bounds.at("freq")->as_map().at("min")->as_number(), "1500000000.000000");
    EXPECT_EQ(bounds.at("power")->as_map().at("min")->as_number(), "-0.000000");
    EXPECT_EQ(number_at(item, "up_votes"), "7");
    // -1 read as an unsigned 64-bit number is 2^64 - 1.
    EXPECT_EQ(number_at(item, "down_votes"), "18446744073709551615");
    EXPECT_EQ(number_at(item, "net_votes"), "8");
    EXPECT_EQ(number_at(item, "created_at_ms"), "1700000000123");
    // A tag without comments still gets the attribute, as an empty list, so readers need not
    // handle its absence.
    EXPECT_TRUE(item.at("comments")->as_list().empty());

    // The last two arguments are up and down votes; the net count is not passed, and 3 - 1 = 2 is
    // expected in the item.
    tag->comments.emplace_back("c1", tag->uuid, 1, 2, "first", "anonymous", 10, 0, 0, 0, 3, 1);
    AttributeMap with_comment;
    ASSERT_TRUE(tag_to_item(with_comment, *tag));
    const auto& comments = with_comment.at("comments")->as_list();
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0]->as_map().at("comment")->as_string(), "first");
    EXPECT_EQ(comments[0]->as_map().at("net_votes")->as_number(), "2");

    // The number type of DynamoDB has no NaN or infinity. One such bound refuses the whole tag,
    // and the map must stay empty so that no partial item can be written.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        tag->tag_bounds.freq_max = bad;
        AttributeMap refused;
        EXPECT_FALSE(tag_to_item(refused, *tag));
        EXPECT_TRUE(refused.empty());
    }
}

// The public backend logged in against the identity stub, with its database and
// object store on local peers.
class TagSavingTest : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture. The peers start first because make_client needs
    // their endpoints, and the tables come last because they are created through the client's own
    // database connection.
    static void SetUpTestSuite() {
        test::register_test_loggers();
        database_ = test::start_database_peer();
        storage_ = test::start_object_storage_peer(storage_dir_->path(), {kBucket});
        client_ = make_client(database_->endpoint(), storage_->endpoint());
        // The cast reaches the concrete authenticator, whose clients let the tests read back what
        // was stored without going through the backend under test.
        dynamodb_ = std::dynamic_pointer_cast<AnonAwsAuthenticator>(client_->authenticator)->get_dynamodb_client();
        s3_ = std::dynamic_pointer_cast<AnonAwsAuthenticator>(client_->authenticator)->get_s3_client();
        // Both tables share one key schema: collect_id as the hash key and uuid as the range key.
        // An item is addressed by the pair, so a second save with the same pair replaces the
        // first.
        for (const char* table : {"Tag", "ExternalTag"}) {
            const auto created = test::create_active_table(
                *dynamodb_,
                nlohmann::json{{"TableName", table},
                               {"AttributeDefinitions",
                                {{{"AttributeName", "collect_id"}, {"AttributeType", "S"}},
                                 {{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                               {"KeySchema",
                                {{{"AttributeName", "collect_id"}, {"KeyType", "HASH"}},
                                 {{"AttributeName", "uuid"}, {"KeyType", "RANGE"}}}},
                               {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
            ASSERT_TRUE(created) << created.error().describe();
        }
    }
    // The client goes first, while the peers it is connected to are still running.
    static void TearDownTestSuite() {
        client_.reset();
        storage_.reset();
        database_.reset();
    }

    // Only the database and storage endpoints vary. Identity always comes from the stub, so login
    // succeeds even when a test passes endpoints that are meant to be down.
    static std::unique_ptr<AwsBackendClient> make_client(const std::string& database, const std::string& storage) {
        cloud::CloudSettings settings;
        settings.account_id = test::kStubAccountId;
        settings.identity_pool_id = test::kStubIdentityPool;
        settings.cognito_endpoint = identity_->endpoint();
        settings.dynamodb_endpoint = database;
        settings.s3_endpoint = storage;
        settings.lambda_endpoint = "http://127.0.0.1:9";
        settings.log_bucket = kBucket;
        // With a single attempt, a failing request is not retried.
        settings.max_attempts = 1;
        auto authenticator = std::make_shared<AnonAwsAuthenticator>("Telmora Public", settings);
        authenticator->login(AnonAwsCredentials("anonymous"), YAML::Node());
        // Login settles in the background, so the state is read only after the wait. EXPECT is
        // used because the ASSERT macros cannot return from a function that has a result.
        EXPECT_TRUE(authenticator->wait_until_settled(20s));
        EXPECT_EQ(authenticator->get_login_state(), LoginState::logged_in);
        return std::make_unique<AwsBackendClient>(authenticator);
    }

    // Gives nullopt both for an item that does not exist and for a failed request; the failure is
    // also reported as a test failure, which keeps the two apart.
    static std::optional<AttributeMap> stored_item(const std::string& table, const std::string& uuid) {
        cloud::GetItemRequest get;
        get.table = table;
        get.key = {{"collect_id", make_attribute(AttributeValue::string(kCollection))},
                   {"uuid", make_attribute(AttributeValue::string(uuid))}};
        auto item = dynamodb_->get_item(get);
        EXPECT_TRUE(item) << item.error().describe();
        return item ? item.value() : std::nullopt;
    }

    // A failed read gives an empty body, so comparing it with an encoded tag fails instead of
    // throwing.
    static std::string stored_object(const std::string& uuid) {
        auto object = s3_->get_object(kBucket, std::string("tags/") + kCollection + "/" + uuid + ".tmt");
        return object ? object.value().body : std::string();
    }

    // The directory and the identity stub are created during static initialization, before
    // SetUpTestSuite uses them. All of this state is shared between the tests, so each test works
    // with uuids of its own.
    static inline std::unique_ptr<test::TempDir> storage_dir_ = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::IdentityServiceStub> identity_ = std::make_unique<test::IdentityServiceStub>();
    static inline std::unique_ptr<test::NodePeer> database_;
    static inline std::unique_ptr<test::NodePeer> storage_;
    static inline std::unique_ptr<AwsBackendClient> client_;
    static inline std::shared_ptr<cloud::DynamoDbClient> dynamodb_;
    static inline std::shared_ptr<cloud::S3Client> s3_;
};

TEST_F(TagSavingTest, SaveWritesItemAndObjectAndReplacesTheSameUuid) {
    const std::string uuid = "aaaaaaaa-0000-4000-8000-000000000001";
    auto first = make_tag(uuid, "first words");
    ASSERT_TRUE(client_->save_tag(first));
    auto item = stored_item("Tag", uuid);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->at("description")->as_string(), "first words");
    // The database normalizes numbers and drops trailing zeros, so the "12.500000" that was sent
    // comes back as "12.5".
    EXPECT_EQ(item->at("tag_bounds")->as_map().at("time")->as_map().at("min")->as_number(), "12.5");
    const auto encoded = first->encode_tag();
    EXPECT_EQ(stored_object(uuid), std::string(encoded.begin(), encoded.end()));
    // Compares shared pointers: the backend must hold the very object that was saved, not an equal
    // copy.
    EXPECT_EQ(client_->get_tags(kCollection).at(uuid), first);

    auto second = make_tag(uuid, "second words");
    ASSERT_TRUE(client_->save_tag(second));
    EXPECT_EQ(stored_item("Tag", uuid)->at("description")->as_string(), "second words");
    EXPECT_EQ(client_->get_tags(kCollection).size(), 1u);
    EXPECT_EQ(client_->get_tags(kCollection).at(uuid), second);
}

// An external save goes to its own table but uses the same object key layout as a normal one. The
// tag must show up neither in the Tag table nor in get_tags.
TEST_F(TagSavingTest, ExternalSaveLeavesTheTagsAlone) {
    const std::string uuid = "bbbbbbbb-0000-4000-8000-000000000002";
    auto tag = make_tag(uuid, "");
    ASSERT_TRUE(client_->save_external_tag(tag));
    auto item = stored_item("ExternalTag", uuid);
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->at("comments")->as_list().empty());
    EXPECT_FALSE(stored_item("Tag", uuid).has_value());
    const auto encoded = tag->encode_tag();
    EXPECT_EQ(stored_object(uuid), std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(client_->get_tags(kCollection).count(uuid), 0u);
}

TEST_F(TagSavingTest, RefusedSavesAreReportedAndNotRecorded) {
    // The errors field counts the lines for one save. Each case makes two saves, so 4 lines are
    // expected with the services down and 2 for the bad bound.
    struct Case {
        const char* name;
        bool services_down;
        bool finite;
        int errors;
    };
    const Case cases[] = {
        {"services down", true, true, 2},
        {"bound that is not a number", false, false, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A new client for each case starts without recorded tags, which the check on get_tags
        // below depends on.
        auto client = c.services_down ? make_client("http://127.0.0.1:9", "http://127.0.0.1:9")
                                      : make_client(database_->endpoint(), storage_->endpoint());
        const std::string uuid = "cccccccc-0000-4000-8000-00000000000" + std::to_string(index++);
        auto tag = make_tag(uuid, "");
        if (!c.finite) tag->tag_bounds.time_max = std::nan("");
        // Starts after the login, so that only messages from the two saves are counted.
        test::ScopedLogCapture capture("AwsBackend_Telmora Public");
        EXPECT_FALSE(client->save_tag(tag)) << c.name;
        EXPECT_FALSE(client->save_external_tag(tag)) << c.name;
        EXPECT_TRUE(client->get_tags(kCollection).empty()) << c.name;
        std::size_t error_lines = 0;
        // Searching again from one past the last match makes every occurrence count once and lets
        // the loop advance.
        for (std::size_t at = capture.text().find("error "); at != std::string::npos;
             at = capture.text().find("error ", at + 1))
            ++error_lines;
        EXPECT_EQ(error_lines, static_cast<std::size_t>(2 * c.errors)) << c.name << "\n" << capture.text();
        // Here the database was reachable, so a missing item shows that the save was refused
        // before anything was written.
        if (!c.services_down) EXPECT_FALSE(stored_item("Tag", uuid).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace telmora
