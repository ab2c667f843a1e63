/*
 * Sends requests to cloud services and turns the answer into a response or a CloudError. call_json
 * builds a request with make_request, serialises the body and hands it to send, which signs it
 * anew for each try and passes it to send_http. The loop in send ends on a status below 300, a
 * non-retryable error, the last permitted try or a cancellation. Failed responses pass through
 * error_from_response, whose retryable flag decides whether wait_before_retry and another try may
 * follow. Calls leave the client's own members unchanged; the cancel flag is the one input that
 * can alter a call already under way.
 */
#include "common/cloud/service_client.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/cloud/http_client.h"

namespace telmora::cloud {

namespace {

// The match is exact and case-sensitive, so error_from_response has to strip prefixes and suffixes
// first. A listed code makes an error retryable whatever its status: a 400 with
// ThrottlingException is tried again.
bool is_throttling(const std::string& code) {
    static const char* const codes[] = {
        "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
        "TooManyRequestsException", "ProvisionedThroughputExceededException",
        "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
        "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
        "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException"};
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Text between <tag> and </tag>, or empty.
std::string xml_element(const std::string& body, const std::string& tag) {
    // The first match wins, and an opening tag with attributes is not found. For the tag Code the
    // opening text has 6 characters; with start 0 and the closing tag at 14, the result is the 8
    // characters from position 6.
    const std::string open = "<" + tag + ">";
    const auto start = body.find(open);
    if (start == std::string::npos) return {};
    const auto end = body.find("</" + tag + ">", start);
    if (end == std::string::npos) return {};
    return body.substr(start + open.size(), end - start - open.size());
}

// Keeps error messages short: 200 bytes pass unchanged, while 201 become the first 200 plus three
// dots.
std::string short_text(std::string text) {
    constexpr size_t kMax = 200;
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

// Last resort when neither header nor body names a code, as with the answer to a HEAD request,
// which has no body. 502 and 504 end up as HttpError but are still retried, because that decision
// also looks at the number.
std::string status_code_name(long status) {
    switch (status) {
        case 301: return "MovedPermanently";
        case 304: return "NotModified";
        case 400: return "BadRequest";
        case 403: return "Forbidden";
        case 404: return "NotFound";
        case 412: return "PreconditionFailed";
        case 416: return "InvalidRange";
        case 429: return "TooManyRequests";
        case 500: return "InternalError";
        case 503: return "ServiceUnavailable";
        default: return "HttpError";
    }
}

}  // namespace

Outcome<std::string> json_request_text(const std::string& operation, const nlohmann::json& body) {
    try {
        // dump throws on invalid UTF-8. Status 0 says that no HTTP answer was involved, and a
        // retry is pointless because the same body would fail again.
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        return CloudError{0, "InvalidArgument", fmt::format("{} request cannot be sent: {}", operation, e.what()),
                          false};
    }
}

CloudError error_from_response(const HttpResponse& response) {
    CloudError error;
    error.http_status = static_cast<int>(response.status);

    // The header may carry more text after a colon. Without one, find returns npos and substr
    // keeps the whole value.
    if (const auto* type = response.header("x-amzn-errortype")) error.code = type->substr(0, type->find(':'));

    // With exceptions switched off, a body that is not JSON comes back as discarded, which lets
    // XML and empty bodies reach the checks below.
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (!json.is_discarded() && json.is_object()) {
        for (const char* key : {"__type", "code", "Code"}) {
            if (error.code.empty() && json.contains(key) && json[key].is_string()) {
                const std::string type = json[key].get<std::string>();
                // Keeps the part after '#', so "a.b#SlowDown" becomes "SlowDown" and can match the
                // throttling list.
                error.code = type.substr(type.find('#') == std::string::npos ? 0 : type.find('#') + 1);
            }
        }
        for (const char* key : {"message", "Message", "errorMessage"}) {
            if (error.message.empty() && json.contains(key) && json[key].is_string())
                error.message = short_text(json[key].get<std::string>());
        }
    } else if (response.body.find("<Error>") != std::string::npos) {
        if (error.code.empty()) error.code = xml_element(response.body, "Code");
        error.message = short_text(xml_element(response.body, "Message"));
    }
    if (error.code.empty()) error.code = status_code_name(response.status);

    const long s = response.status;
    error.retryable = s == 500 || s == 502 || s == 503 || s == 504 || s == 429 || is_throttling(error.code);
    return error;
}

// The initialisers run in the order the members are declared, so endpoint_ and signer_ can read
// config_ and signing_name_ after the parameters were moved from. Trailing slashes go because
// request paths such as "/" bring their own.
ServiceClient::ServiceClient(std::string signing_name, const std::string& host_prefix,
                             ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : signing_name_(std::move(signing_name)),
      config_(std::move(config)),
      endpoint_(config_.endpoint.empty() ? default_endpoint(host_prefix, config_.region) : config_.endpoint),
      credentials_(std::move(credentials)),
      signer_(config_.region, signing_name_) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

CloudError invalid_response(const std::string& operation, const std::string& what) {
    return CloudError{0, "InvalidResponse", fmt::format("{} response: {}", operation, what), false};
}

Outcome<nlohmann::json> ServiceClient::call_json(const std::string& content_type, const std::string& target_prefix,
                                                 const std::string& operation, const nlohmann::json& body) const {
    auto request = make_request("POST", "/");
    request.set_header("content-type", content_type);
    request.set_header("x-amz-target", target_prefix + "." + operation);
    auto text = json_request_text(operation, body);
    if (!text) return text.error();
    request.body = std::move(text).value();
    auto response = send(std::move(request));
    if (!response) return response.error();
    auto parsed = nlohmann::json::parse(response.value().body, nullptr, false);
    // The service has already answered with success here, so the error is final and the operation
    // is not sent again.
    if (parsed.is_discarded() || !parsed.is_object()) return invalid_response(operation, "not a JSON object");
    return parsed;
}

HttpRequest ServiceClient::make_request(std::string method, std::string path) const {
    HttpRequest request;
    request.method = std::move(method);
    request.endpoint = endpoint_;
    request.path = std::move(path);
    return request;
}

void ServiceClient::wait_before_retry(int attempt) const {
    // One generator per thread, since the engine must not be shared between threads without a
    // lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // The upper bound doubles with each try, up to 20 seconds. With a base of 100 ms, tries 1, 2
    // and 3 give 100, 200 and 400; try 9 would give 25600 and is cut to 20000. The shift stops at
    // 16.
    const long cap = std::min<long>(20000, config_.retry_base_delay_ms << std::min(attempt - 1, 16));
    // The distribution needs its lower bound not above the upper one, hence the floor of zero for
    // a negative setting.
    std::uniform_int_distribution<long> pick(0, std::max<long>(0, cap));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(random));
    // Sleeping in slices of 10 ms lets a cancellation end a long wait early.
    while (std::chrono::steady_clock::now() < until && !cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Outcome<HttpResponse> ServiceClient::send(HttpRequest request, PayloadSigning payload) const {
    const HttpTimeouts timeouts{config_.connect_timeout_ms, config_.request_timeout_ms};
    // A setting of zero or less still gives one try.
    const int attempts = std::max(1, config_.max_attempts);
    for (int attempt = 1;; ++attempt) {
        if (credentials_) {
            // Asked again for every try, so credentials renewed during a wait are picked up. A
            // provider failure ends the call at once, without a retry.
            auto credentials = credentials_->get_credentials();
            if (!credentials) return credentials.error();
            signer_.sign(request, credentials.value(), std::chrono::system_clock::now(), payload);
        } else {
            // Signing would have set the host; an unsigned request needs it set here.
            request.set_header("host", request.host());
        }

        auto sent = send_http(request, timeouts, cancel_.get());
        CloudError error;
        if (!sent) {
            error = sent.error();
        } else if (sent.value().status < 300) {
            return sent;
        } else {
            error = error_from_response(sent.value());
        }
        // Checked before waiting, so no pause follows the last try. With three attempts, the loop
        // waits after tries 1 and 2 at most.
        if (!error.retryable || attempt >= attempts || cancelled()) return error;
        wait_before_retry(attempt);
        // A cancellation during the wait reports the error of the try before it.
        if (cancelled()) return error;
    }
}

}  // namespace telmora::cloud
