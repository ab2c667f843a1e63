#pragma once
// Object storage client: path-style addressing (endpoint/bucket/key) and
// unsigned payloads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/client_configuration.h"
#include "common/cloud/service_client.h"

namespace telmora::cloud {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // at least 1
};

struct GetObjectResult {
    std::string body;
    std::string content_type;
    std::string etag;
};

struct HeadObjectResult {
    std::uint64_t content_length = 0;
    std::string content_type;
    std::string etag;
    std::string last_modified;
    // User metadata: the x-amz-meta-* headers, keyed by the name after that prefix.
    std::map<std::string, std::string> metadata;
};

using ObjectMetadata = std::map<std::string, std::string>;

struct PutObjectResult {
    std::string etag;
};

class S3Client {
public:
    S3Client(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials);

    // The whole object, or the bytes of range (fewer when the object ends first).
    Outcome<GetObjectResult> get_object(const std::string& bucket, const std::string& key,
                                        std::optional<ByteRange> range = std::nullopt) const;
    Outcome<HeadObjectResult> head_object(const std::string& bucket, const std::string& key) const;
    Outcome<PutObjectResult> put_object(const std::string& bucket, const std::string& key, std::string body,
                                        const std::string& content_type = "binary/octet-stream",
                                        const ObjectMetadata& metadata = {}) const;

    void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { service_.set_cancel_flag(std::move(flag)); }
    const std::string& endpoint() const { return service_.endpoint(); }

private:
    Outcome<HttpRequest> object_request(const std::string& method, const std::string& bucket,
                                        const std::string& key) const;

    ServiceClient service_;
};

}  // namespace telmora::cloud
