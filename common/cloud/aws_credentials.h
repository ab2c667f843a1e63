#pragma once
// Temporary or long-term cloud credentials and the interface that supplies them.
// The secret and the session token are never formatted into any text.

#include <chrono>
#include <optional>
#include <string>

#include "common/cloud/cloud_error.h"

namespace telmora::cloud {

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty for long-term credentials
    // Unset for credentials that do not expire.
    std::optional<std::chrono::system_clock::time_point> expiration;

    // True when the credentials expire before now + margin.
    bool expires_within(std::chrono::system_clock::time_point now,
                        std::chrono::seconds margin) const {
        return expiration && *expiration <= now + margin;
    }
};

class CredentialsProvider {
public:
    virtual ~CredentialsProvider() = default;
    // Current credentials; thread-safe.
    virtual Outcome<AwsCredentials> get_credentials() = 0;
};

class StaticCredentialsProvider final : public CredentialsProvider {
public:
    explicit StaticCredentialsProvider(AwsCredentials credentials) : credentials_(std::move(credentials)) {}
    Outcome<AwsCredentials> get_credentials() override { return credentials_; }

private:
    AwsCredentials credentials_;
};

}  // namespace telmora::cloud
