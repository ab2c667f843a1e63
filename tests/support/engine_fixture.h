#pragma once
// What Engine tests share: a published configuration whose active local backend
// is a temporary data folder, raw files served by a local web server, and the
// cloud peers of a logged-in engine (storage, database, identity and a throttle
// function that records its messages).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/dynamodb_client.h"
#include "server/engine/open_data_archive_file.h"
#include "tests/support/identity_stub.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/node_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_share.h"

namespace telmora::test {

// A share directory of its own (TestShare) whose configuration has one local
// backend, a data folder in the share directory, and no disk-space minimum.
class EngineConfigScope {
public:
    EngineConfigScope();

    const std::filesystem::path& data_dir() const { return data_; }
    std::filesystem::path downloads() const { return data_ / "downloads"; }
    std::filesystem::path share_dir() const { return share_.path(); }

private:
    TestShare share_;
    std::filesystem::path data_;
};

// A file of `size` pseudo-random bytes named `name` in `folder`, and its catalogue
// record with the link base_url + "/" + name, its size, MD5 and a 3 MHz sample rate.
std::shared_ptr<OpenDataArchiveFile> served_raw_file(const std::filesystem::path& folder, const std::string& name,
                                                     std::size_t size, const std::string& base_url,
                                                     unsigned seed = 1);

// The cloud of a logged-in engine on 127.0.0.1.
class CloudPeers {
public:
    CloudPeers();
    ~CloudPeers();

    // A new authenticator logged in against the peers (fails the test when it cannot).
    std::shared_ptr<AnonAwsAuthenticator> login();

    // The download switch object: absent, right or wrong.
    void set_switch(bool present, bool right_value = true);
    // Answers of the throttle function; the default says "success" to everything.
    void set_throttle_answer(std::function<nlohmann::json(const nlohmann::json&)> answer);
    // Messages the function received, in order.
    std::vector<nlohmann::json> throttle_messages() const;
    // Items of the progress table and of the collections table (HASH "collection_id", RANGE "uuid").
    std::vector<AttributeMap> progress_items() const;
    std::vector<AttributeMap> collection_items() const;
    // A client of the database peer with the peer's own credentials.
    std::shared_ptr<cloud::DynamoDbClient> database() const;

    const cloud::CloudSettings& settings() const { return settings_; }

private:
    std::vector<AttributeMap> table_items(const std::string& table) const;

    TempDir storage_dir_;
    std::unique_ptr<NodePeer> storage_;
    std::unique_ptr<NodePeer> database_;
    IdentityServiceStub identity_;
    mutable std::mutex mutex_;
    std::function<nlohmann::json(const nlohmann::json&)> answer_;
    std::vector<nlohmann::json> messages_;
    std::unique_ptr<LoopbackHttpStub> function_;
    cloud::CloudSettings settings_;
};

}  // namespace telmora::test
