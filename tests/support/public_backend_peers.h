#pragma once
// The public backend on local peers: the loopback identity service, a database peer with
// the published-collection table and the collections table, and an object storage peer
// with the public bucket. Anonymous logins against them give working cloud clients.

#include <memory>
#include <string>
#include <vector>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/cloud_settings.h"
#include "tests/support/identity_stub.h"
#include "tests/support/node_peer.h"
#include "tests/support/temp_dir.h"

namespace telmora::test {

class PublicBackendPeers {
public:
    PublicBackendPeers();

    // Endpoints, names and short time-outs pointing at the peers.
    cloud::CloudSettings settings() const;
    // A logged-in anonymous authenticator named "Telmora Public"; throws when the login fails.
    std::shared_ptr<AnonAwsAuthenticator> login() const;

    // Records the central hash of a collection as finalizing does.
    void record_central_hash(const std::string& uuid, const std::string& basename, const std::string& hash) const;
    void put_tmc_item(const AttributeMap& item) const;
    void upload(const std::string& key, const std::vector<std::uint8_t>& bytes) const;

    // Stops the database peer, so that every later request to it fails.
    void stop_database() { database_.reset(); }

    static constexpr const char* kBucket = "telmora-public-test";
    static constexpr const char* kTmcTable = "TMC";
    static constexpr const char* kCollectionsTable = "collections-test";

private:
    TempDir storage_dir_;
    IdentityServiceStub identity_;
    std::unique_ptr<NodePeer> database_;
    std::unique_ptr<NodePeer> storage_;
    std::string database_endpoint_;
    std::shared_ptr<AnonAwsAuthenticator> admin_;
};

}  // namespace telmora::test
