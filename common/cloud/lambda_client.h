#pragma once
// Function service client: synchronous Invoke with a JSON payload.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/client_configuration.h"
#include "common/cloud/service_client.h"

namespace telmora::cloud {

struct InvokeResult {
    long status = 0;
    std::string payload;         // the function's response as sent
    std::string function_error;  // set when the function itself failed ("Unhandled", ...)
};

class LambdaClient {
public:
    LambdaClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials);

    // Runs the function and waits for its answer. A function that fails still
    // gives a result, with function_error set.
    Outcome<InvokeResult> invoke(const std::string& function_name, const nlohmann::json& payload) const;

    void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { service_.set_cancel_flag(std::move(flag)); }

private:
    ServiceClient service_;
};

}  // namespace telmora::cloud
