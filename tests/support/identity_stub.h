#pragma once
// A loopback stand-in for the identity service of the anonymous login: answers
// GetId and GetCredentialsForIdentity as told, and checks that each request is
// an unsigned identity-service call of the expected shape.

#include <atomic>
#include <string>

#include "tests/support/loopback_http_stub.h"

namespace telmora::test {

class IdentityServiceStub {
public:
    enum class Mode {
        grant,          // an identity and credentials valid for an hour
        refuse,         // 400 NotAuthorizedException
        server_error,   // 500 InternalErrorException
        silent,         // never answers
        no_credentials  // 200 without a session token
    };

    // The granted credentials carry this key pair (the storage peer's account works).
    explicit IdentityServiceStub(std::string access_key = "S3RVER", std::string secret = "S3RVER");

    void set_mode(Mode mode) { mode_ = mode; }
    std::string endpoint() const { return server_.endpoint(); }
    std::vector<StubRequest> requests() const { return server_.requests(); }
    // Texts of every problem seen in the requests (empty when all were well formed).
    std::string problems() const;

private:
    StubResponse answer(const StubRequest& request);

    std::string access_key_;
    std::string secret_;
    std::atomic<Mode> mode_{Mode::grant};
    mutable std::mutex mutex_;
    std::string problems_;
    LoopbackHttpStub server_;
};

// Values that pass for an account and an identity pool.
inline constexpr const char* kStubAccountId = "123456789012";
inline constexpr const char* kStubIdentityPool = "us-east-1:0f2c3a44-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

}  // namespace telmora::test
