#pragma once
// Signature Version 4 request signing (header form), with session tokens.

#include <chrono>
#include <string>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/http_request.h"

namespace telmora::cloud {

enum class PayloadSigning {
    Signed,    // the body's SHA-256 goes into the signature
    Unsigned,  // "UNSIGNED-PAYLOAD" (storage service only)
};

std::string sha256_hex(const std::string& data);
std::string hmac_sha256(const std::string& key, const std::string& data);  // raw 32 bytes
std::string to_hex(const std::string& bytes);

// "20150830T123600Z"
std::string amz_date(std::chrono::system_clock::time_point time);

class SigV4Signer {
public:
    // The storage service ("s3") keeps its path as given and always sends
    // x-amz-content-sha256; other services encode the path a second time.
    SigV4Signer(std::string region, std::string service);

    // Adds host, x-amz-date, x-amz-security-token (when the credentials have a
    // session token), x-amz-content-sha256 (storage service) and Authorization.
    void sign(HttpRequest& request, const AwsCredentials& credentials,
              std::chrono::system_clock::time_point now,
              PayloadSigning payload = PayloadSigning::Signed) const;

    // The intermediate texts, for checks against published examples. They read
    // the request's headers as they stand (host and x-amz-date included).
    std::string canonical_request(const HttpRequest& request, const std::string& payload_hash) const;
    std::string string_to_sign(const std::string& canonical_request, const std::string& amz_date_text) const;
    std::string signing_key(const std::string& secret, const std::string& date_stamp) const;  // raw bytes
    std::string signed_header_names(const HttpRequest& request) const;

private:
    std::string scope(const std::string& date_stamp) const;

    std::string region_;
    std::string service_;
};

}  // namespace telmora::cloud
