#pragma once
// Anonymous login to the public cloud backend: an identity from the identity
// pool, temporary credentials for it, and the storage, database and function
// clients that use them. Login runs on a worker thread; the state is polled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/cloud/anon_aws_credentials.h"
#include "common/cloud/cloud_settings.h"
#include "common/cloud/cognito_credentials_provider.h"
#include "common/cloud/dynamodb_client.h"
#include "common/cloud/lambda_client.h"
#include "common/cloud/s3_client.h"
#include "common/login.h"

namespace telmora {

class AnonAwsAuthenticator final : public BaseAuthenticator {
public:
    explicit AnonAwsAuthenticator(const std::string& name, cloud::CloudSettings settings = cloud::cloud_settings());
    ~AnonAwsAuthenticator() override;

    // The credentials must be AnonAwsCredentials (otherwise std::bad_cast); the node is unused.
    void login(const BaseCredentials& credentials, const YAML::Node& node) override;
    void logout() override;
    LoginState get_login_state() override;
    std::string get_login_error() override;

    // Waits until no login is in progress; false when the time ran out first.
    bool wait_until_settled(std::chrono::milliseconds timeout);

    // The client while logged in; otherwise null, with the warning "Not logged in!".
    std::shared_ptr<cloud::S3Client> get_s3_client();
    std::shared_ptr<cloud::DynamoDbClient> get_dynamodb_client();
    // Made on first request.
    std::shared_ptr<cloud::LambdaClient> get_lambda_client();

    // As get_s3_client but silent: for the log upload, which must not log itself.
    std::shared_ptr<cloud::S3Client> s3_client_if_logged_in();

    const cloud::CloudSettings& settings() const { return settings_; }
    std::string username();

private:
    void run_login_worker();
    void finish_login(LoginState state, std::string error);

    const cloud::CloudSettings settings_;
    std::mutex state_mutex_;  // guards everything below up to the worker
    std::condition_variable settled_;
    LoginState login_state_ = LoginState::logged_out;
    std::string login_error_;
    AnonAwsCredentials credentials_{"anonymous"};
    std::string username_;
    std::shared_ptr<cloud::CognitoCachingCredentialsProvider> cred_provider_;
    std::shared_ptr<cloud::S3Client> s3_client_;
    std::shared_ptr<cloud::DynamoDbClient> dynamodb_client_;
    std::shared_ptr<cloud::LambdaClient> lambda_client_;

    // Set when the authenticator goes: aborts a login still talking to the identity service.
    const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex worker_mutex_;  // serialises starting and joining the worker
    std::thread worker_;
};

}  // namespace telmora
