/*
 * Turns a function name and a JSON payload into one signed-service POST and sorts the answer into
 * payload and function error.
 */
#include "common/cloud/lambda_client.h"

namespace telmora::cloud {

LambdaClient::LambdaClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : service_("lambda", "lambda", std::move(config), std::move(credentials)) {}

Outcome<InvokeResult> LambdaClient::invoke(const std::string& function_name, const nlohmann::json& payload) const {
    if (function_name.empty()) return CloudError{0, "InvalidArgument", "empty function name", false};
    // A slash in the name is encoded as well, so the name stays a single path segment.
    auto request = service_.make_request("POST", "/2015-03-31/functions/" + uri_encode(function_name) + "/invocations");
    request.set_header("content-type", "application/json");
    request.set_header("x-amz-invocation-type", "RequestResponse");
    auto text = json_request_text("Invoke", payload);
    // A payload that cannot be turned into text ends the call before anything is sent.
    if (!text) return text.error();
    request.body = std::move(text).value();
    auto response = service_.send(std::move(request));
    if (!response) return response.error();
    InvokeResult result;
    result.status = response.value().status;
    result.payload = std::move(response.value().body);
    // Only the body was moved out above, so the headers are still readable here.
    if (const auto* error = response.value().header("x-amz-function-error")) result.function_error = *error;
    return result;
}

}  // namespace telmora::cloud
