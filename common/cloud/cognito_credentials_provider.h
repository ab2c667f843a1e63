#pragma once
// Anonymous credentials from an identity pool, cached and refreshed a margin
// before they expire. Thread-safe: one caller refreshes while the others wait.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/cognito_identity_client.h"

namespace telmora::cloud {

class CognitoCachingCredentialsProvider final : public CredentialsProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    CognitoCachingCredentialsProvider(std::string account_id, std::string identity_pool_id,
                                      std::shared_ptr<CognitoIdentityClient> identity_client,
                                      std::chrono::seconds refresh_margin = std::chrono::minutes(5),
                                      Clock clock = std::chrono::system_clock::now);

    // Cached credentials while they stay valid beyond the margin; otherwise new
    // ones (asking for an identity id first when none is known). When a refresh
    // fails, credentials that have not yet expired are still returned.
    Outcome<AwsCredentials> get_credentials() override;

    std::string identity_id() const;

private:
    Outcome<AwsCredentials> refresh();

    const std::string account_id_;
    const std::string identity_pool_id_;
    const std::shared_ptr<CognitoIdentityClient> identity_client_;
    const std::chrono::seconds refresh_margin_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::string identity_id_;
    std::optional<AwsCredentials> cached_;
};

}  // namespace telmora::cloud
