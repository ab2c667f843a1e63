/*
 * Obtains anonymous credentials in two steps: get_id exchanges an identity pool for an identity
 * id, and get_credentials_for_identity exchanges that id for temporary keys. Both send JSON
 * through call and check the fields they need before reading them, so a malformed answer becomes
 * an error outcome instead of a JSON exception.
 */
#include "common/cloud/cognito_identity_client.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace telmora::cloud {

using nlohmann::json;

namespace {

// The order of the tests matters: operator[] on a const json object requires the key to exist, and
// get_ref requires a string. contains is false for anything but an object, so other JSON types are
// handled too.
bool non_empty_string(const json& object, const char* name) {
    return object.contains(name) && object[name].is_string() && !object[name].get_ref<const std::string&>().empty();
}
}  // namespace

// The null credentials provider is what leaves these requests unsigned.
CognitoIdentityClient::CognitoIdentityClient(ClientConfiguration config)
    : service_("cognito-identity", "cognito-identity", std::move(config), nullptr) {}

Outcome<json> CognitoIdentityClient::call(const std::string& operation, const json& body) const {
    return service_.call_json("application/x-amz-json-1.1", "AWSCognitoIdentityService", operation, body);
}

Outcome<std::string> CognitoIdentityClient::get_id(const std::string& account_id,
                                                   const std::string& identity_pool_id) const {
    // Fails before any request is made; status 0 marks an error that has no HTTP response behind
    // it.
    if (identity_pool_id.empty()) return CloudError{0, "InvalidArgument", "no identity pool configured", false};
    json body{{"IdentityPoolId", identity_pool_id}};
    // The account id is optional and is left out of the request when empty.
    if (!account_id.empty()) body["AccountId"] = account_id;
    auto response = call("GetId", body);
    if (!response) return response.error();
    if (!non_empty_string(response.value(), "IdentityId")) return invalid_response("GetId", "no IdentityId");
    return response.value()["IdentityId"].get<std::string>();
}

Outcome<AwsCredentials> CognitoIdentityClient::get_credentials_for_identity(const std::string& identity_id) const {
    auto response = call("GetCredentialsForIdentity", json{{"IdentityId", identity_id}});
    if (!response) return response.error();
    const json& out = response.value();
    if (!out.contains("Credentials") || !out["Credentials"].is_object())
        return invalid_response("GetCredentialsForIdentity", "no Credentials");
    const json& c = out["Credentials"];
    // All three strings are required, because temporary keys cannot sign requests without their
    // session token.
    for (const char* name : {"AccessKeyId", "SecretKey", "SessionToken"})
        if (!non_empty_string(c, name))
            return invalid_response("GetCredentialsForIdentity", fmt::format("no {}", name));
    // A missing or non-finite expiry is refused, since the conversion below needs a real number
    // and the caching provider relies on the time to know when to refresh.
    if (!c.contains("Expiration") || !c["Expiration"].is_number() || !std::isfinite(c["Expiration"].get<double>()))
        return invalid_response("GetCredentialsForIdentity", "no Expiration");

    AwsCredentials credentials;
    credentials.access_key_id = c["AccessKeyId"].get<std::string>();
    credentials.secret_access_key = c["SecretKey"].get<std::string>();
    credentials.session_token = c["SessionToken"].get<std::string>();
    // The value counts seconds since the Unix epoch and may have a fraction: 1700000000.5 is half
    // a second after 1700000000. The explicit cast is needed to go from floating-point seconds to
    // the integer ticks of the system clock.
    const auto seconds = std::chrono::duration<double>(c["Expiration"].get<double>());
    credentials.expiration =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
    return credentials;
}

}  // namespace telmora::cloud
