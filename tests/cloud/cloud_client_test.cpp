// The cloud client against a published signing example, local storage and
// database peers, and a loopback stub for the identity and function services.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cloud/attribute_value_json.h"
#include "common/cloud/cognito_credentials_provider.h"
#include "common/cloud/cognito_identity_client.h"
#include "common/cloud/dynamodb_client.h"
#include "common/cloud/lambda_client.h"
#include "common/cloud/s3_client.h"
#include "common/cloud/sigv4.h"
#include "tests/support/database_tables.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/node_peer.h"
#include "tests/support/temp_dir.h"

namespace telmora::cloud {
namespace {

using nlohmann::json;
using test::LoopbackHttpStub;
using test::StubRequest;
using test::StubResponse;

std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int h, int m, int s) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{h} +
           minutes{m} + seconds{s};
}

ClientConfiguration local_config(const std::string& endpoint, long request_timeout_ms = 3000) {
    ClientConfiguration config;
    config.endpoint = endpoint;
    config.request_timeout_ms = request_timeout_ms;
    config.retry_base_delay_ms = 5;
    return config;
}

std::shared_ptr<CredentialsProvider> fixed_credentials(std::string id, std::string secret, std::string token = "") {
    return std::make_shared<StaticCredentialsProvider>(AwsCredentials{std::move(id), std::move(secret), std::move(token), {}});
}

// ---------------------------------------------------------------- signing

struct SigningCase {
    const char* name;
    const char* endpoint;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* service;
    const char* access_key;
    const char* secret;
    std::chrono::system_clock::time_point time;
    const char* expected_authorization;
};

class SigV4Example : public ::testing::TestWithParam<SigningCase> {};

TEST_P(SigV4Example, MatchesPublishedSignature) {
    const auto& c = GetParam();
    HttpRequest request;
    request.endpoint = c.endpoint;
    request.path = c.path;
    request.query = c.query;
    for (const auto& [name, value] : c.headers) request.set_header(name, value);
    SigV4Signer(std::string("us-east-1"), c.service)
        .sign(request, AwsCredentials{c.access_key, c.secret, "", {}}, c.time);
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), c.expected_authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Published, SigV4Example,
    ::testing::Values(
        SigningCase{"vanilla_get", "https://example.amazonaws.com", "/", {}, {}, "service", "AKIDEXAMPLE",
                    "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", utc(2015, 8, 30, 12, 36, 0),
                    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                    "SignedHeaders=host;x-amz-date, "
                    "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        SigningCase{"query_with_content_type", "https://iam.amazonaws.com", "/",
                    {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
                    {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}}, "iam", "AKIDEXAMPLE",
                    "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", utc(2015, 8, 30, 12, 36, 0),
                    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
                    "SignedHeaders=content-type;host;x-amz-date, "
                    "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
        SigningCase{"storage_ranged_get", "https://examplebucket.s3.amazonaws.com", "/test.txt", {},
                    {{"range", "bytes=0-9"}}, "s3", "AKIAIOSFODNN7EXAMPLE",
                    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", utc(2013, 5, 24, 0, 0, 0),
                    "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                    "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                    "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4, DerivesThePublishedSigningKey) {
    const SigV4Signer signer("us-east-1", "iam");
    EXPECT_EQ(to_hex(signer.signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830")),
              "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4, SessionTokenIsSentAndSignedAndResigningReplacesHeaders) {
    const SigV4Signer signer("us-east-1", "service");
    HttpRequest plain;
    plain.endpoint = "https://example.amazonaws.com";
    HttpRequest with_token = plain;
    const auto time = utc(2015, 8, 30, 12, 36, 0);
    signer.sign(plain, AwsCredentials{"AKIDEXAMPLE", "secret", "", {}}, time);
    signer.sign(with_token, AwsCredentials{"AKIDEXAMPLE", "secret", "token-1", {}}, time);

    ASSERT_NE(with_token.header("x-amz-security-token"), nullptr);
    EXPECT_EQ(*with_token.header("x-amz-security-token"), "token-1");
    EXPECT_NE(with_token.header("authorization")->find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
              std::string::npos);
    EXPECT_NE(*with_token.header("authorization"), *plain.header("authorization"));

    // A retry signs the same request again: one of each header, new date.
    signer.sign(with_token, AwsCredentials{"AKIDEXAMPLE", "secret", "token-1", {}}, time + std::chrono::seconds(5));
    size_t authorizations = 0;
    for (const auto& [name, value] : with_token.headers) authorizations += name == "authorization";
    EXPECT_EQ(authorizations, 1u);
    EXPECT_EQ(*with_token.header("x-amz-date"), "20150830T123605Z");
}

// ---------------------------------------------------------------- object storage

class ObjectStorageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = std::make_unique<test::TempDir>();
        peer_ = test::start_object_storage_peer(directory_->path(), {"telmora-test"});
    }
    static void TearDownTestSuite() {
        peer_.reset();
        directory_.reset();
    }
    static S3Client client(const std::string& access_key = "S3RVER") {
        return S3Client(local_config(peer_->endpoint()), fixed_credentials(access_key, "S3RVER"));
    }

    static inline std::unique_ptr<test::TempDir> directory_;
    static inline std::unique_ptr<test::NodePeer> peer_;
};

TEST_F(ObjectStorageTest, PutThenGetWholeObjectAndHead) {
    const auto s3 = client();
    const std::string body("tile\0bytes\xff\x01 and more", 24);
    auto put = s3.put_object("telmora-test", "collections/a b/tile+1.tms", body);
    ASSERT_TRUE(put) << put.error().describe();

    auto got = s3.get_object("telmora-test", "collections/a b/tile+1.tms");
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(got.value().body, body);
    EXPECT_EQ(got.value().content_type, "binary/octet-stream");

    auto head = s3.head_object("telmora-test", "collections/a b/tile+1.tms");
    ASSERT_TRUE(head) << head.error().describe();
    EXPECT_EQ(head.value().content_length, body.size());
    EXPECT_EQ(head.value().etag, put.value().etag);
}

struct RangeCase {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
};

class ObjectStorageRange : public ObjectStorageTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ObjectStorageRange, ReturnsTheAskedBytes) {
    const auto s3 = client();
    std::string body;
    for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(s3.put_object("telmora-test", "ranged.bin", body));

    const auto& c = GetParam();
    auto got = s3.get_object("telmora-test", "ranged.bin", ByteRange{c.offset, c.length});
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(got.value().body, body.substr(c.offset, c.length));
}

INSTANTIATE_TEST_SUITE_P(Ranges, ObjectStorageRange,
                         ::testing::Values(RangeCase{"head", 0, 10}, RangeCase{"middle", 317, 100},
                                           RangeCase{"last_byte", 999, 1}, RangeCase{"past_the_end", 990, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StorageErrorCase {
    const char* name;
    const char* bucket;
    const char* key;
    const char* access_key;
    bool head;
    int status;
    const char* code;
};

class ObjectStorageError : public ObjectStorageTest, public ::testing::WithParamInterface<StorageErrorCase> {};

TEST_P(ObjectStorageError, IsReportedWithStatusAndCode) {
    const auto& c = GetParam();
    const auto s3 = client(c.access_key);
    CloudError error;
    if (c.head) {
        auto head = s3.head_object(c.bucket, c.key);
        ASSERT_FALSE(head);
        error = head.error();
    } else {
        auto got = s3.get_object(c.bucket, c.key);
        ASSERT_FALSE(got);
        error = got.error();
    }
    EXPECT_EQ(error.http_status, c.status);
    EXPECT_EQ(error.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ObjectStorageError,
    ::testing::Values(StorageErrorCase{"missing_key", "telmora-test", "nothing/here", "S3RVER", false, 404, "NoSuchKey"},
                      StorageErrorCase{"missing_key_head", "telmora-test", "nothing/here", "S3RVER", true, 404, "NotFound"},
                      StorageErrorCase{"missing_bucket", "no-such-bucket", "k", "S3RVER", false, 404, "NoSuchBucket"},
                      StorageErrorCase{"unknown_access_key", "telmora-test", "k", "NOBODY", false, 403,
                                       "InvalidAccessKeyId"},
                      StorageErrorCase{"empty_key", "telmora-test", "", "S3RVER", false, 0, "InvalidArgument"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- database

class DatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = test::start_database_peer();
        auto created = test::create_active_table(
            client(), json{{"TableName", "collections"},
                           {"AttributeDefinitions", {{{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
                           {"KeySchema", {{{"AttributeName", "uuid"}, {"KeyType", "HASH"}}}},
                           {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
        ASSERT_TRUE(created) << created.error().describe();
    }
    static void TearDownTestSuite() { peer_.reset(); }
    static DynamoDbClient client() {
        return DynamoDbClient(local_config(peer_->endpoint()), fixed_credentials("AKIDLOCAL", "local-secret", "tok"));
    }
    static AttributeMap key(const std::string& uuid) {
        return AttributeMap{{"uuid", make_attribute(AttributeValue::string(uuid))}};
    }

    static inline std::unique_ptr<test::NodePeer> peer_;
};

TEST_F(DatabaseTest, ConditionalPutIsAcceptedOnceThenRefused) {
    const auto db = client();
    PutItemRequest put{"collections", key("c-1"), "attribute_not_exists(#u)", {{"#u", "uuid"}}, {}};
    put.item["status"] = make_attribute(AttributeValue::string("first"));
    auto first = db.put_item(put);
    ASSERT_TRUE(first) << first.error().describe();

    put.item["status"] = make_attribute(AttributeValue::string("second"));
    auto second = db.put_item(put);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, kConditionalCheckFailed);
    EXPECT_EQ(second.error().http_status, 400);

    auto stored = db.get_item({"collections", key("c-1"), "", {}, true});
    ASSERT_TRUE(stored) << stored.error().describe();
    ASSERT_TRUE(stored.value().has_value());
    EXPECT_EQ(stored.value()->at("status")->as_string(), "first");

    // A condition on a value that holds lets the put through.
    PutItemRequest update{"collections", key("c-1"), "#s = :old", {{"#s", "status"}},
                          {{":old", make_attribute(AttributeValue::string("first"))}}};
    update.item["status"] = make_attribute(AttributeValue::string("third"));
    EXPECT_TRUE(db.put_item(update));
}

TEST_F(DatabaseTest, GetReturnsEveryAttributeTypeOrNothing) {
    const auto db = client();
    AttributeMap item = key("c-types");
    item["n"] = make_attribute(AttributeValue::number("-12.5"));  // the database answers numbers normalised
    item["flag"] = make_attribute(AttributeValue::boolean(true));
    item["none"] = make_attribute(AttributeValue());
    item["blob"] = make_attribute(AttributeValue::binary(std::string("\0\x01\xfe", 3)));
    item["list"] = make_attribute(AttributeValue::list(
        {make_attribute(AttributeValue::string("a")), make_attribute(AttributeValue::map({}))}));
    item["empty"] = make_attribute(AttributeValue::list({}));
    item["map"] = make_attribute(AttributeValue::map({{"min", make_attribute(AttributeValue::number("1"))}}));
    item["tags"] = make_attribute(AttributeValue::string_set({"x", "y"}));
    ASSERT_TRUE(db.put_item({"collections", item, "", {}, {}}));

    auto got = db.get_item({"collections", key("c-types"), "", {}, true});
    ASSERT_TRUE(got) << got.error().describe();
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(attribute_map_to_json(*got.value()), attribute_map_to_json(item));

    auto missing = db.get_item({"collections", key("c-absent"), "", {}, true});
    ASSERT_TRUE(missing) << missing.error().describe();
    EXPECT_FALSE(missing.value().has_value());
}

TEST_F(DatabaseTest, ScanFollowsEveryPage) {
    const auto db = client();
    for (int i = 0; i < 7; ++i) {
        AttributeMap item = key("scan-" + std::to_string(i));
        item["kind"] = make_attribute(AttributeValue::string(i % 2 ? "odd" : "even"));
        ASSERT_TRUE(db.put_item({"collections", item, "", {}, {}}));
    }
    ScanRequest scan;
    scan.table = "collections";
    scan.filter_expression = "begins_with(#u, :p)";
    scan.expression_attribute_names = {{"#u", "uuid"}};
    scan.expression_attribute_values = {{":p", make_attribute(AttributeValue::string("scan-"))}};
    scan.limit = 2;

    auto page = db.scan(scan);
    ASSERT_TRUE(page) << page.error().describe();
    EXPECT_FALSE(page.value().last_evaluated_key.empty());

    auto all = db.scan_all(scan);
    ASSERT_TRUE(all) << all.error().describe();
    std::set<std::string> uuids;
    for (const auto& item : all.value()) uuids.insert(item.at("uuid")->as_string());
    EXPECT_EQ(uuids.size(), 7u);

    auto bounded = db.scan_all(scan, 1);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().code, "TooManyPages");
}

TEST_F(DatabaseTest, MissingTableIsAnError) {
    ScanRequest scan;
    scan.table = "no_such_table";
    auto page = client().scan(scan);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code, "ResourceNotFoundException");
}

// ---------------------------------------------------------------- function and identity services

TEST(FunctionService, InvokeSendsASignedJsonRequestAndReturnsThePayload) {
    LoopbackHttpStub stub([](const StubRequest& request) {
        StubResponse response;
        response.body = R"({"allowed":true})";
        if (json::parse(request.body).value("fail", false)) response.headers["X-Amz-Function-Error"] = "Unhandled";
        return response;
    });
    LambdaClient lambda(local_config(stub.endpoint()), fixed_credentials("AKIDFN", "fn-secret", "session-tok"));

    auto ok = lambda.invoke("download-throttle", json{{"job", "abc"}, {"bytes", 12}});
    ASSERT_TRUE(ok) << ok.error().describe();
    EXPECT_EQ(ok.value().payload, R"({"allowed":true})");
    EXPECT_TRUE(ok.value().function_error.empty());

    auto failed = lambda.invoke("download-throttle", json{{"fail", true}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.value().function_error, "Unhandled");

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/2015-03-31/functions/download-throttle/invocations");
    EXPECT_EQ(json::parse(r.body), (json{{"job", "abc"}, {"bytes", 12}}));
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("x-amz-security-token"), "session-tok");
    EXPECT_EQ(r.headers.at("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDFN/", 0), 0u);
    EXPECT_NE(r.headers.at("authorization").find("/us-east-1/lambda/aws4_request"), std::string::npos);
}

// Requests that cannot be put on the wire come back as errors, never as exceptions, and
// nothing is sent.
TEST(UnsendableRequests, AreRefusedBeforeAnythingIsSent) {
    LoopbackHttpStub stub([](const StubRequest&) { return StubResponse{200, {}, "{}"}; });
    const DynamoDbClient db(local_config(stub.endpoint()), fixed_credentials("AKID", "s"));
    const LambdaClient lambda(local_config(stub.endpoint()), fixed_credentials("AKID", "s"));
    const std::string latin1 = "Beobachtung \xe4";  // not UTF-8

    struct Case {
        const char* name;
        std::function<CloudError()> call;
    };
    const Case cases[] = {
        {"put_item_text_not_utf8",
         [&] {
             PutItemRequest put{"collections", {}, "", {}, {}};
             put.item["description"] = make_attribute(AttributeValue::string(latin1));
             return db.put_item(put).error();
         }},
        {"put_item_null_attribute",
         [&] {
             PutItemRequest put{"collections", {}, "", {}, {}};
             put.item["uuid"] = nullptr;
             return db.put_item(put).error();
         }},
        {"get_item_key_not_utf8",
         [&] {
             GetItemRequest get;
             get.table = "collections";
             get.key["uuid"] = make_attribute(AttributeValue::string(latin1));
             return db.get_item(get).error();
         }},
        {"scan_start_key_null",
         [&] {
             ScanRequest scan;
             scan.table = "collections";
             scan.exclusive_start_key["uuid"] = nullptr;
             return db.scan(scan).error();
         }},
        {"invoke_payload_not_utf8", [&] { return lambda.invoke("f", json{{"note", latin1}}).error(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudError error;
        ASSERT_NO_THROW(error = c.call());
        EXPECT_EQ(error.code, "InvalidArgument");
        EXPECT_EQ(error.http_status, 0);
    }
    EXPECT_TRUE(stub.requests().empty());
}

// Identity service stub that hands out numbered credentials valid for an hour.
struct IdentityStub {
    int credentials_issued = 0;
    bool fail_credentials = false;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    StubResponse answer(const StubRequest& request) {
        const auto body = json::parse(request.body);
        const auto& target = request.headers.at("x-amz-target");
        if (target == "AWSCognitoIdentityService.GetId")
            return {200, {}, json{{"IdentityId", "us-east-1:identity-1"}}.dump()};
        if (target == "AWSCognitoIdentityService.GetCredentialsForIdentity") {
            if (fail_credentials)
                return {400, {}, R"({"__type":"NotAuthorizedException","message":"refused"})"};
            ++credentials_issued;
            const double expiry =
                std::chrono::duration<double>((now + std::chrono::hours(1)).time_since_epoch()).count();
            return {200, {},
                    json{{"IdentityId", body.at("IdentityId")},
                         {"Credentials",
                          {{"AccessKeyId", "ASIA" + std::to_string(credentials_issued)},
                           {"SecretKey", "secret"},
                           {"SessionToken", "token"},
                           {"Expiration", expiry}}}}
                        .dump()};
        }
        return {400, {}, R"({"__type":"UnknownOperationException"})"};
    }
};

TEST(IdentityService, CredentialsAreCachedAndRefreshedBeforeExpiry) {
    IdentityStub identity;
    LoopbackHttpStub stub([&](const StubRequest& r) { return identity.answer(r); });
    auto client = std::make_shared<CognitoIdentityClient>(local_config(stub.endpoint()));
    auto clock_now = identity.now;
    CognitoCachingCredentialsProvider provider("123456789012", "us-east-1:00000000-0000-0000-0000-000000000001",
                                               client, std::chrono::minutes(5), [&] { return clock_now; });

    auto first = provider.get_credentials();
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_EQ(first.value().access_key_id, "ASIA1");
    EXPECT_EQ(provider.identity_id(), "us-east-1:identity-1");

    clock_now += std::chrono::minutes(50);  // still 10 minutes left: cached
    EXPECT_EQ(provider.get_credentials().value().access_key_id, "ASIA1");

    clock_now += std::chrono::minutes(6);  // 4 minutes left: refreshed
    EXPECT_EQ(provider.get_credentials().value().access_key_id, "ASIA2");

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].headers.at("x-amz-target"), "AWSCognitoIdentityService.GetId");
    EXPECT_EQ(json::parse(requests[0].body),
              (json{{"AccountId", "123456789012"}, {"IdentityPoolId", "us-east-1:00000000-0000-0000-0000-000000000001"}}));
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-amz-json-1.1");
    EXPECT_EQ(requests[1].headers.at("x-amz-target"), "AWSCognitoIdentityService.GetCredentialsForIdentity");
    EXPECT_EQ(json::parse(requests[2].body), (json{{"IdentityId", "us-east-1:identity-1"}}));
    for (const auto& r : requests) EXPECT_EQ(r.headers.count("authorization"), 0u) << "identity calls are unsigned";
}

TEST(IdentityService, FailedRefreshKeepsValidCredentialsUntilTheyExpire) {
    IdentityStub identity;
    LoopbackHttpStub stub([&](const StubRequest& r) { return identity.answer(r); });
    auto client = std::make_shared<CognitoIdentityClient>(local_config(stub.endpoint()));
    auto clock_now = identity.now;
    CognitoCachingCredentialsProvider provider("123456789012", "us-east-1:pool", client, std::chrono::minutes(5),
                                               [&] { return clock_now; });
    ASSERT_TRUE(provider.get_credentials());

    identity.fail_credentials = true;
    clock_now += std::chrono::minutes(57);
    auto still_valid = provider.get_credentials();
    ASSERT_TRUE(still_valid);
    EXPECT_EQ(still_valid.value().access_key_id, "ASIA1");

    clock_now += std::chrono::minutes(4);
    auto expired = provider.get_credentials();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, "NotAuthorizedException");
}

// ---------------------------------------------------------------- retries and time-outs

struct RetryCase {
    const char* name;
    std::vector<int> statuses;  // answer per request; the last repeats
    bool succeeds;
    size_t requests;
    const char* code;
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, FollowTheStandardRule) {
    const auto& c = GetParam();
    std::atomic<size_t> seen{0};
    LoopbackHttpStub stub([&](const StubRequest&) {
        const size_t n = seen++;
        const int status = c.statuses[std::min(n, c.statuses.size() - 1)];
        if (status == 200) return StubResponse{200, {}, "{}"};
        return StubResponse{status, {}, status == 400 ? R"({"__type":"ThrottlingException"})" : R"({"__type":"Boom"})"};
    });
    DynamoDbClient db(local_config(stub.endpoint()), fixed_credentials("AKID", "s"));
    ScanRequest scan;
    scan.table = "t";
    auto page = db.scan(scan);
    EXPECT_EQ(page.ok(), c.succeeds);
    if (!c.succeeds) {
        EXPECT_EQ(page.error().code, c.code);
    }
    EXPECT_EQ(stub.requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, Retries,
    ::testing::Values(RetryCase{"server_error_then_success", {503, 500, 200}, true, 3, ""},
                      RetryCase{"server_error_every_time", {503}, false, 3, "Boom"},
                      RetryCase{"throttled_then_success", {400, 200}, true, 2, ""},
                      RetryCase{"client_error_not_retried", {403}, false, 1, "Boom"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Timeouts, SilentServerEndsInATimeoutAfterTheAttempts) {
    LoopbackHttpStub stub([](const StubRequest&) { return StubResponse{200, {}, "", true}; });
    auto config = local_config(stub.endpoint(), 200);
    config.max_attempts = 2;
    LambdaClient lambda(config, fixed_credentials("AKID", "s"));
    const auto start = std::chrono::steady_clock::now();
    auto result = lambda.invoke("f", json::object());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "Timeout");
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_LT(elapsed, std::chrono::seconds(6));
}

TEST(Timeouts, RefusedConnectionIsATransportError) {
    std::string endpoint;
    {
        LoopbackHttpStub closed([](const StubRequest&) { return StubResponse{}; });
        endpoint = closed.endpoint();
    }
    auto config = local_config(endpoint);
    config.max_attempts = 1;
    auto result = S3Client(config, fixed_credentials("a", "b")).get_object("b", "k");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().http_status, 0);
    EXPECT_EQ(result.error().code, "Transport");
}

// ---------------------------------------------------------------- attribute values

TEST(AttributeJson, EveryTypeRoundTrips) {
    const AttributeMap map{
        {"s", make_attribute(AttributeValue::string("text"))},
        {"n", make_attribute(AttributeValue::number("18446744073709551615"))},
        {"b", make_attribute(AttributeValue::binary(std::string("\0ab\xff", 4)))},
        {"t", make_attribute(AttributeValue::boolean(false))},
        {"z", make_attribute(AttributeValue())},
        {"m", make_attribute(AttributeValue::map({{"inner", make_attribute(AttributeValue::list({}))}}))},
        {"ss", make_attribute(AttributeValue::string_set({"a", "b"}))},
        {"ns", make_attribute(AttributeValue::number_set({"1", "2.5"}))},
        {"bs", make_attribute(AttributeValue::binary_set({"x", std::string("\0", 1)}))},
    };
    const json wire = attribute_map_to_json(map);
    EXPECT_EQ(wire["n"], (json{{"N", "18446744073709551615"}}));
    EXPECT_EQ(wire["b"], (json{{"B", "AGFi/w=="}}));
    EXPECT_EQ(wire["z"], (json{{"NULL", true}}));
    EXPECT_EQ(wire["m"], (json{{"M", {{"inner", {{"L", json::array()}}}}}}));
    EXPECT_EQ(AttributeValue::map(attribute_map_from_json(wire)), AttributeValue::map(map));
}

TEST(AttributeJson, MalformedWireFormsAreRefused) {
    for (const char* text : {R"({"S": 1})", R"({"N": "1", "S": "x"})", R"({"Q": "x"})", R"({"B": "***"})",
                             R"({"L": {"S": "x"}})", R"({"BOOL": "true"})", R"([])"}) {
        EXPECT_THROW(attribute_from_json(json::parse(text)), std::invalid_argument) << text;
    }
}

}  // namespace
}  // namespace telmora::cloud
