// Accepted tags on their way out: the local tag file and the object the public backend
// stores are the same bytes, a copy of either is a tag file any data directory lists,
// and an HTTP collection's tag is kept only when the public backend takes it.

#include "client/overlays/accepted_tag_saving.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/backends/aws_backend_client.h"
#include "client/backends/local_backend_client.h"
#include "client/backends/tel_backend.h"
#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/anon_aws_credentials.h"
#include "common/cloud/dynamodb_client.h"
#include "common/cloud/s3_client.h"
#include "common/logging.h"
#include "common/storage/tmc_metadata.h"
#include "tests/support/database_tables.h"
#include "tests/support/file_contents.h"
#include "tests/support/identity_stub.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/node_peer.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs save_accepted_tag against an AwsBackendClient whose DynamoDB and S3 endpoints are local
// peers, then reads back both the tag file on disk and the stored object. The fixture logs in and
// creates the tag table once for the suite, and the tests share that client and this bucket.
// Sharing goes through the process-wide backend given to set_tel_backend: a test registers it when
// it needs it and TearDown clears it, so a test starts with none. Fresh uuids keep the tags apart
// in the shared storage.
constexpr const char* kBucket = "telmora-client-tags";

// Lists a data directory and loads its only collection.
std::shared_ptr<LocalBackendClient> open_local(const fs::path& data) {
    // query_tmcs starts a listing that the poll below waits for. A listing that does not reach
    // kQueryDone in time gives nullptr, whatever the cause, so callers assert on the result before
    // using it.
    LocalBackendConfig config;
    config.name = "Home";
    config.data_directory = data.string();
    config.check_data_hash = false;
    auto client = std::make_shared<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("Home"), config);
    client->query_tmcs();
    if (!test::wait_until([&] { return client->get_query_state() == BaseBackendClient::kQueryDone; })) return nullptr;
    return client;
}

class TagSharingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::register_test_loggers();
        database_ = test::start_database_peer();
        storage_ = test::start_object_storage_peer(storage_dir_->path(), {kBucket});
        // Without both peers there is nothing to log in to: public_ stays null and SetUp skips the
        // tests before they can use it.
        if (!database_ || !storage_) return;
        cloud::CloudSettings settings;
        settings.account_id = test::kStubAccountId;
        settings.identity_pool_id = test::kStubIdentityPool;
        settings.cognito_endpoint = identity_->endpoint();
        settings.dynamodb_endpoint = database_->endpoint();
        settings.s3_endpoint = storage_->endpoint();
        settings.lambda_endpoint = "http://127.0.0.1:9";
        settings.log_bucket = kBucket;
        // One attempt per request, so a failing peer shows up as a failure instead of being
        // retried.
        settings.max_attempts = 1;
        auto authenticator = std::make_shared<AnonAwsAuthenticator>("Telmora Public", settings);
        // The login finishes in its own time; the client is built once the state has settled.
        authenticator->login(AnonAwsCredentials("anonymous"), YAML::Node());
        ASSERT_TRUE(authenticator->wait_until_settled(20s));
        public_ = std::make_shared<AwsBackendClient>(authenticator);
        // collect_id is the partition key and uuid the sort key, so one collection can hold many
        // tags. The table must be active before the first tag is written.
        const auto created = test::create_active_table(
            *authenticator->get_dynamodb_client(),
            nlohmann::json{{"TableName", "ExternalTag"},
                           {"AttributeDefinitions",
                            {{{"AttributeName", "collect_id"}, {"AttributeType", "S"}},
                             {{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                           {"KeySchema",
                            {{{"AttributeName", "collect_id"}, {"KeyType", "HASH"}},
                             {{"AttributeName", "uuid"}, {"KeyType", "RANGE"}}}},
                           {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
        ASSERT_TRUE(created) << created.error().describe();
    }
    static void TearDownTestSuite() {
        // The client goes first, while the peers it talks to still run.
        public_.reset();
        storage_.reset();
        database_.reset();
    }
    void SetUp() override {
        if (!database_ || !storage_) GTEST_SKIP() << "the database or object storage peer is missing";
    }
    // The registered backend outlives a test, and the HTTP test relies on starting without one.
    void TearDown() override { set_tel_backend(nullptr); }

    // Reads past the code under test, straight from S3. A failed get and an empty object both come
    // back as an empty string, so an equality check needs its other side to be non-empty.
    static std::string stored_object(const Tag& tag) {
        const auto s3 = std::dynamic_pointer_cast<AnonAwsAuthenticator>(public_->authenticator)->get_s3_client();
        auto object = s3->get_object(kBucket, "tags/" + tag.collect_id + "/" + tag.uuid + ".tmt");
        return object ? object.value().body : std::string();
    }

    static std::shared_ptr<Tag> make_tag(const std::string& collect_id) {
        auto tag = std::make_shared<Tag>(generate_uuid(), "Home", collect_id,
                                         PortalBounds(1700000001.0, 1700000002.5, 1401.0e6, 1402.5e6, 0.0, 85.0), 2, 1,
                                         "anonymous", "seen twice", 1'700'000'000'123);
        // The view encloses the tag: 0 to 4 s around 1 to 2.5 s, and 1400 to 1404 MHz around 1401
        // to 1402.5 MHz.
        tag->view_bounds = PortalBounds(1700000000.0, 1700000004.0, 1400.0e6, 1404.0e6, 0.0, 85.0);
        // Spectrum, mask and candidate image share one 8x16 shape; the thumbnail has its own size
        // and four channels.
        tag->spectrum = cv::Mat(8, 16, CV_32FC1, cv::Scalar(12.5f));
        tag->mask = cv::Mat(8, 16, CV_8UC1, cv::Scalar(255));
        tag->candidate_image = cv::Mat::zeros(8, 16, CV_8UC1);
        tag->thumbnail = cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 255));
        return tag;
    }

    static inline std::unique_ptr<test::TempDir> storage_dir_ = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::IdentityServiceStub> identity_ = std::make_unique<test::IdentityServiceStub>();
    static inline std::unique_ptr<test::NodePeer> database_;
    static inline std::unique_ptr<test::NodePeer> storage_;
    static inline std::shared_ptr<AwsBackendClient> public_;
};

TEST_F(TagSharingTest, SharedObjectIsTheLocalFileAndListsElsewhere) {
    test::TempDir home_dir;
    test::TempDir other_dir;
    const auto made = test::write_spectrogram_collection(home_dir.path() / "public", 2, 2, 16);
    // The same arguments as for the home directory: made.basename is used for both directories
    // below, so the two writes must agree on it.
    test::write_spectrogram_collection(other_dir.path() / "public", 2, 2, 16);
    auto home = open_local(home_dir.path());
    ASSERT_TRUE(home);
    set_tel_backend(public_);

    const auto tag = make_tag(made.basename);
    const auto logger = named_logger_or_silent("CandidateTagQueue");
    // An empty string means success; any other text is the reason the tag was not kept.
    ASSERT_EQ(save_accepted_tag(tag, *home, *logger), "");

    const fs::path file = home_dir.path() / "public" / made.basename / (tag->uuid + ".tmt");
    const std::string local = test::read_file_text(file);
    // Rules out a match between two empty strings in the comparison that follows.
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(stored_object(*tag), local) << "the shared object and the tag file hold the same bytes";

    // The object copied into another data directory is a tag there.
    const fs::path copy = other_dir.path() / "public" / made.basename / (tag->uuid + ".tmt");
    // The copy has to be in place before open_local, because the tags are read back from that
    // client's listing.
    fs::create_directories(copy.parent_path());
    test::write_file_text(copy, stored_object(*tag));
    auto other = open_local(other_dir.path());
    ASSERT_TRUE(other);
    const TagMap listed = other->get_tags(made.basename);
    ASSERT_EQ(listed.count(tag->uuid), 1u);
    EXPECT_EQ(listed.at(tag->uuid)->description, "seen twice");
    EXPECT_EQ(listed.at(tag->uuid)->tag_bounds, tag->tag_bounds);
    // And the home directory lists it for a new client too.
    auto again = open_local(home_dir.path());
    // A new client holds nothing from the save, so the tag it lists must come from disk.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_tags(made.basename).count(tag->uuid), 1u);
}

TEST_F(TagSharingTest, HttpCollectionTagNeedsThePublicBackend) {
    test::MockBackendClient::Settings settings;
    settings.name = "Server";
    // The provider is what sets this mock apart from the one in the last test, where the home
    // backend's own result decides.
    settings.provider = Provider::HTTP;
    test::MockBackendClient http(settings);
    const auto logger = named_logger_or_silent("CandidateTagQueue");

    // Not logged in: nothing shared, nothing kept.
    const auto alone = make_tag("0123456789abcdef0123456789abcdef");
    // Capturing must begin before the save, or the message would be missed.
    test::ScopedLogCapture log("CandidateTagQueue");
    EXPECT_NE(save_accepted_tag(alone, http, *logger), "");
    EXPECT_TRUE(log.contains("Not logged in to the public backend"));
    // public_ is logged in all along and can still be read here; "not logged in" is produced by
    // leaving it unregistered.
    EXPECT_TRUE(stored_object(*alone).empty());

    // Logged in: the shared copy is the saved one.
    set_tel_backend(public_);
    // A second tag with its own uuid, so the object found below cannot stem from the refused save.
    const auto shared = make_tag("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(save_accepted_tag(shared, http, *logger), "");
    const auto encoded = shared->encode_tag();
    // Encoding the tag again must give the stored bytes, so the encoding has to be repeatable and
    // the save must leave the encoded fields unchanged.
    EXPECT_EQ(stored_object(*shared), std::string(encoded.begin(), encoded.end()));
}

TEST_F(TagSharingTest, HomeBackendDecidesForOtherCollections) {
    test::MockBackendClient home;
    const auto logger = named_logger_or_silent("CandidateTagQueue");
    EXPECT_EQ(save_accepted_tag(make_tag("0123456789abcdef0123456789abcdef"), home, *logger), "");
    // No public backend is registered in either half, so the changed result comes from the home
    // backend's failing save alone.
    home.fail_saves(true);
    EXPECT_NE(save_accepted_tag(make_tag("0123456789abcdef0123456789abcdef"), home, *logger), "");
}

}  // namespace
}  // namespace telmora
