#pragma once
// What every service client shares: the endpoint, signing, time-outs, the
// standard retry rule (transport failures, 5xx, throttling; at most
// max_attempts tries with jittered exponential backoff) and error decoding.

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/client_configuration.h"
#include "common/cloud/cloud_error.h"
#include "common/cloud/http_request.h"
#include "common/cloud/sigv4.h"

namespace telmora::cloud {

class ServiceClient {
public:
    // signing_name: the service name in the credential scope ("s3", "dynamodb", ...);
    // host_prefix: the first label of its public host name.
    // A null credentials provider sends unsigned requests.
    ServiceClient(std::string signing_name, const std::string& host_prefix, ClientConfiguration config,
                  std::shared_ptr<CredentialsProvider> credentials);

    const std::string& endpoint() const { return endpoint_; }
    const ClientConfiguration& configuration() const { return config_; }

    // Aborts transfers and retry waits soon after *flag becomes true.
    void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { cancel_ = std::move(flag); }

    // A new request aimed at this client's endpoint.
    HttpRequest make_request(std::string method, std::string path) const;

    // Signs (anew for every try) and sends with retries. Any status of 300 or
    // more becomes an error decoded from the response.
    Outcome<HttpResponse> send(HttpRequest request, PayloadSigning payload = PayloadSigning::Signed) const;

    // One operation of a JSON-protocol service: POST / with the given content type and
    // the target header "{target_prefix}.{operation}". The answer must be a JSON object.
    Outcome<nlohmann::json> call_json(const std::string& content_type, const std::string& target_prefix,
                                      const std::string& operation, const nlohmann::json& body) const;

private:
    bool cancelled() const { return cancel_ && cancel_->load(); }
    void wait_before_retry(int attempt) const;

    std::string signing_name_;
    ClientConfiguration config_;
    std::string endpoint_;
    std::shared_ptr<CredentialsProvider> credentials_;
    SigV4Signer signer_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
};

// The text of a JSON request body, or an InvalidArgument error when the body holds
// text that is not valid UTF-8 (which JSON cannot carry).
Outcome<std::string> json_request_text(const std::string& operation, const nlohmann::json& body);

// The error for a response that does not have the expected form.
CloudError invalid_response(const std::string& operation, const std::string& what);

// The error that an HTTP error response stands for (JSON "__type", XML <Code>,
// the x-amzn-errortype header, or the status alone); retryable for 5xx and throttling.
CloudError error_from_response(const HttpResponse& response);

}  // namespace telmora::cloud
