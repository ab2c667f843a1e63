/*
 * Plays the Amazon Cognito identity service for a client under test, over a local stub server that
 * passes each request to answer. The client is expected to ask for an identity first and then for
 * that identity's credentials. Requests that break the expected form are noted in a shared text
 * rather than refused, so a test can read all the complaints afterwards. The mode chooses between
 * normal replies and several kinds of failure.
 */
#include "tests/support/identity_stub.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace telmora::test {

using nlohmann::json;

IdentityServiceStub::IdentityServiceStub(std::string access_key, std::string secret)
    : access_key_(std::move(access_key)),
      secret_(std::move(secret)),
      server_([this](const StubRequest& request) { return answer(request); }) {}

// Copies the text under the same mutex that answer holds when adding to it, so a test may call
// this while requests are being served.
std::string IdentityServiceStub::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

StubResponse IdentityServiceStub::answer(const StubRequest& request) {
    auto problem = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        problems_ += text + "\n";
    };
    // A missing header reads as an empty string, so the checks below need no separate case for it.
    const auto header = [&](const std::string& name) {
        auto it = request.headers.find(name);
        return it == request.headers.end() ? std::string() : it->second;
    };
    if (request.method != "POST" || request.target != "/") problem("not a POST to /: " + request.target);
    if (header("content-type") != "application/x-amz-json-1.1") problem("content type " + header("content-type"));
    // These calls are how a client obtains its keys, so it has nothing to sign them with yet.
    if (!header("authorization").empty()) problem("identity request is signed");
    // With exceptions switched off, bad JSON comes back as a discarded value that can be noted as
    // a problem.
    const auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) problem("body is not JSON");
    const std::string target = header("x-amz-target");

    // The failure modes act after the checks above, so a malformed request is noted even when it
    // is going to be turned down. They come before the target is examined, so both operations fail
    // alike.
    switch (mode_.load()) {
        case Mode::refuse:
            return {400, {}, R"({"__type":"NotAuthorizedException","message":"Unauthenticated access is not supported"})"};
        case Mode::server_error:
            return {500, {}, R"({"__type":"InternalErrorException","message":"try later"})"};
        case Mode::silent:
            return {200, {}, "", true};
        default:
            break;
    }

    if (target == "AWSCognitoIdentityService.GetId") {
        if (body.value("IdentityPoolId", "") != kStubIdentityPool) problem("GetId without the pool id");
        if (body.value("AccountId", "") != kStubAccountId) problem("GetId without the account id");
        return {200, {}, json{{"IdentityId", "us-east-1:stub-identity"}}.dump()};
    }
    if (target == "AWSCognitoIdentityService.GetCredentialsForIdentity") {
        if (body.value("IdentityId", "") != "us-east-1:stub-identity") problem("credentials for an unknown identity");
        // The expiry is given in Unix seconds, one hour from now, so the credentials are still
        // current when the client receives them.
        const double expiry = std::chrono::duration<double>(
                                  (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                                  .count();
        json credentials{{"AccessKeyId", access_key_}, {"SecretKey", secret_}, {"Expiration", expiry}};
        // This mode still sends both keys and leaves out only the session token, giving a
        // successful reply with incomplete credentials.
        if (mode_.load() != Mode::no_credentials) credentials["SessionToken"] = "stub-session-token";
        return {200, {}, json{{"IdentityId", "us-east-1:stub-identity"}, {"Credentials", credentials}}.dump()};
    }
    problem("unknown target " + target);
    return {400, {}, R"({"__type":"UnknownOperationException"})"};
}

}  // namespace telmora::test
