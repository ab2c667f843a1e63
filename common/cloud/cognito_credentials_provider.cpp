/*
 * Hands out cached identity pool credentials and fetches new ones when they come close to
 * expiring. One mutex guards both the cached credentials and the identity id.
 */
#include "common/cloud/cognito_credentials_provider.h"

namespace telmora::cloud {

CognitoCachingCredentialsProvider::CognitoCachingCredentialsProvider(
    std::string account_id, std::string identity_pool_id, std::shared_ptr<CognitoIdentityClient> identity_client,
    std::chrono::seconds refresh_margin, Clock clock)
    : account_id_(std::move(account_id)),
      identity_pool_id_(std::move(identity_pool_id)),
      identity_client_(std::move(identity_client)),
      refresh_margin_(refresh_margin),
      clock_(std::move(clock)) {}

std::string CognitoCachingCredentialsProvider::identity_id() const {
    // Waits while another thread refreshes; the result is empty until an id has been obtained.
    std::lock_guard lock(mutex_);
    return identity_id_;
}

Outcome<AwsCredentials> CognitoCachingCredentialsProvider::get_credentials() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // With a margin of 5 minutes, credentials that expire at 12:00 are reused until just before
    // 11:55.
    if (cached_ && !cached_->expires_within(now, refresh_margin_)) return *cached_;

    auto fresh = refresh();
    if (fresh) {
        cached_ = fresh.value();
        return fresh;
    }
    // In the example above, a failed refresh at 11:57 still yields the old credentials; from 12:00
    // on they are dropped and the error is returned.
    if (cached_ && !cached_->expires_within(now, std::chrono::seconds(0))) return *cached_;
    cached_.reset();
    return fresh.error();
}

// The caller must hold mutex_, since this reads and writes identity_id_. The id is kept between
// refreshes, so later ones usually need a single request.
Outcome<AwsCredentials> CognitoCachingCredentialsProvider::refresh() {
    if (!identity_client_) return CloudError{0, "InvalidArgument", "no identity client", false};
    if (identity_id_.empty()) {
        auto id = identity_client_->get_id(account_id_, identity_pool_id_);
        if (!id) return id.error();
        identity_id_ = id.value();
    }
    auto credentials = identity_client_->get_credentials_for_identity(identity_id_);
    // An identity the pool no longer knows is asked for anew next time.
    if (!credentials && credentials.error().code == "ResourceNotFoundException") identity_id_.clear();
    return credentials;
}

}  // namespace telmora::cloud
