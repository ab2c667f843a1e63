#pragma once
// Identity service client for anonymous (unauthenticated) identities. Its
// requests carry no signature: they are what obtains credentials in the first place.

#include <string>

#include <nlohmann/json.hpp>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/client_configuration.h"
#include "common/cloud/service_client.h"

namespace telmora::cloud {

class CognitoIdentityClient {
public:
    explicit CognitoIdentityClient(ClientConfiguration config);

    // A new or existing identity id for this account and pool.
    Outcome<std::string> get_id(const std::string& account_id, const std::string& identity_pool_id) const;
    // Temporary credentials of that identity.
    Outcome<AwsCredentials> get_credentials_for_identity(const std::string& identity_id) const;

    void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { service_.set_cancel_flag(std::move(flag)); }

private:
    Outcome<nlohmann::json> call(const std::string& operation, const nlohmann::json& body) const;

    ServiceClient service_;
};

}  // namespace telmora::cloud
