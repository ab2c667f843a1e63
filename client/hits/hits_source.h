#pragma once
// The collection telmora_hits searches, loaded through the backend client the explorer
// would read it with: a local one for --data, an HTTP one for --url. An HTTP backend lists a
// collection only against the central hash the public backend holds for it, so --url first
// logs in to the public backend anonymously, with the cloud settings of the share
// directory's cloud_settings.yml, as the engine does.

#include <memory>
#include <string>

#include "client/backends/base_backend_client.h"
#include "client/hits/hits_options.h"
#include "common/cloud/anon_aws_authenticator.h"

namespace telmora {

class HitsSource {
public:
    // Throws NoSingleCollection (the listing's or the load's reason), HitsUsageError for a
    // URL that is not http[s]://HOST[:PORT], std::runtime_error for a failed login.
    explicit HitsSource(const HitsOptions& options);
    ~HitsSource();
    HitsSource(const HitsSource&) = delete;
    HitsSource& operator=(const HitsSource&) = delete;

    const std::shared_ptr<BaseBackendClient>& client() const { return client_; }
    const std::string& id() const { return id_; }

private:
    std::shared_ptr<AnonAwsAuthenticator> public_login_;
    std::shared_ptr<BaseBackendClient> client_;
    std::string id_;
};

}  // namespace telmora
