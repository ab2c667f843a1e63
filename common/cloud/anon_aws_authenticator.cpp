/*
 * Logs in on a worker thread and hands out the storage, database and function clients once that
 * has succeeded. login() moves the state to logging_in and starts the worker, which fetches
 * credentials, stores the clients and ends in finish_login(), where waiters are woken. The client
 * getters check the state under state_mutex_, the lock that also covers the clients, so none
 * returns a client before the login is complete. worker_mutex_ covers the thread handle alone; no
 * thread holds both locks at once, so the worker can take state_mutex_ while it is being joined.
 */
#include "common/cloud/anon_aws_authenticator.h"

#include <typeinfo>

#include "common/logging.h"

namespace telmora {

AnonAwsAuthenticator::AnonAwsAuthenticator(const std::string& name, cloud::CloudSettings settings)
    : BaseAuthenticator(name), settings_(std::move(settings)) {
    logger = get_child_logger("AnonAwsAuth", name);
}

AnonAwsAuthenticator::~AnonAwsAuthenticator() {
    logger->debug("AnonAwsAuthenticator destructor");
    // Raised before the join: the identity client watches this flag, so a request still under way
    // ends early instead of holding up the destructor.
    cancel_->store(true);
    {
        std::lock_guard worker_lock(worker_mutex_);
        if (worker_.joinable()) worker_.join();
    }
    logger->debug("AnonAwsAuthenticator destructor complete");
    // Cleared only after the join, since the worker could otherwise store its clients and state
    // again afterwards.
    std::lock_guard lock(state_mutex_);
    login_state_ = LoginState::logged_out;
    s3_client_.reset();
    dynamodb_client_.reset();
    lambda_client_.reset();
    cred_provider_.reset();
}

void AnonAwsAuthenticator::login(const BaseCredentials& credentials, const YAML::Node& /*node*/) {
    const auto& anonymous = dynamic_cast<const AnonAwsCredentials&>(credentials);
    {
        std::lock_guard lock(state_mutex_);
        switch (login_state_) {
            case LoginState::logging_in:
                logger->warn("Already trying to login!");
                return;
            case LoginState::logged_in:
                logger->warn("Already logged in!");
                return;
            case LoginState::login_failed:
                logger->info("Retry login");
                break;
            case LoginState::logged_out:
                logger->info("Login from logged out state");
                break;
        }
        // Set under the same lock as the check above, so of two simultaneous callers one starts a
        // worker and the other returns with a warning.
        login_state_ = LoginState::logging_in;
        login_error_.clear();
        credentials_ = anonymous;
    }
    // The previous worker has already published its outcome, so joining it is
    // immediate; nothing here waits for the network.
    std::lock_guard worker_lock(worker_mutex_);
    // Assigning to a std::thread that is still joinable would terminate the program, so even a
    // finished worker must be joined first.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] { run_login_worker(); });
}

void AnonAwsAuthenticator::run_login_worker() {
    std::string username;
    {
        std::lock_guard lock(state_mutex_);
        username = credentials_.username();
    }
    logger->debug("Running login worker...");
    logger->debug("Using creds  {}", username);
    logger->debug("create cred_provider");

    auto identity_client = std::make_shared<cloud::CognitoIdentityClient>(
        settings_.client_configuration(settings_.cognito_endpoint));
    identity_client->set_cancel_flag(cancel_);
    auto provider = std::make_shared<cloud::CognitoCachingCredentialsProvider>(
        settings_.account_id, settings_.identity_pool_id, identity_client);

    // Success is reported only once the identity service has handed out credentials.
    auto credentials = provider->get_credentials();
    if (!credentials) {
        const std::string error = credentials.error().describe();
        logger->error("Login failed: {}", error);
        finish_login(LoginState::login_failed, error);
        return;
    }

    logger->debug("create s3 client");
    auto s3 = std::make_shared<cloud::S3Client>(settings_.client_configuration(settings_.s3_endpoint), provider);
    logger->debug("Allocate DynamoDB client");
    auto dynamodb =
        std::make_shared<cloud::DynamoDbClient>(settings_.client_configuration(settings_.dynamodb_endpoint), provider);
    {
        // All are stored in one step while the state is still logging_in, so the client getters
        // keep returning null until finish_login() below.
        std::lock_guard lock(state_mutex_);
        cred_provider_ = std::move(provider);
        s3_client_ = std::move(s3);
        dynamodb_client_ = std::move(dynamodb);
        username_ = username;
    }
    // Logged before the state is published, so whoever waits for the login sees
    // every line of the worker already written.
    logger->debug("login complete!");
    finish_login(LoginState::logged_in, {});
}

// Publishes the outcome. A failed login leaves no clients behind; state and error change under one
// lock, so a woken waiter finds the error that belongs to the state.
void AnonAwsAuthenticator::finish_login(LoginState state, std::string error) {
    std::lock_guard lock(state_mutex_);
    if (state != LoginState::logged_in) {
        s3_client_.reset();
        dynamodb_client_.reset();
        lambda_client_.reset();
        cred_provider_.reset();
    }
    login_state_ = state;
    login_error_ = std::move(error);
    settled_.notify_all();
}

// True means only that no login is running: it returns at once if none was started, and also after
// a failure, so callers must still check the state.
bool AnonAwsAuthenticator::wait_until_settled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_mutex_);
    return settled_.wait_for(lock, timeout, [this] { return login_state_ != LoginState::logging_in; });
}

// Only logs; state and clients stay as they are, and a logged-in authenticator goes on serving
// them.
void AnonAwsAuthenticator::logout() {
    std::lock_guard lock(state_mutex_);
    if (login_state_ != LoginState::logged_out)
        logger->info("Can't log out of anonymous credentials!");
    else
        logger->warn("Already logged out!");
}

LoginState AnonAwsAuthenticator::get_login_state() {
    std::lock_guard lock(state_mutex_);
    return login_state_;
}

std::string AnonAwsAuthenticator::get_login_error() {
    std::lock_guard lock(state_mutex_);
    return login_error_;
}

std::string AnonAwsAuthenticator::username() {
    std::lock_guard lock(state_mutex_);
    return username_;
}

std::shared_ptr<cloud::S3Client> AnonAwsAuthenticator::get_s3_client() {
    std::lock_guard lock(state_mutex_);
    if (login_state_ == LoginState::logged_in) return s3_client_;
    logger->warn("Not logged in!");
    return nullptr;
}

std::shared_ptr<cloud::S3Client> AnonAwsAuthenticator::s3_client_if_logged_in() {
    std::lock_guard lock(state_mutex_);
    return login_state_ == LoginState::logged_in ? s3_client_ : nullptr;
}

std::shared_ptr<cloud::DynamoDbClient> AnonAwsAuthenticator::get_dynamodb_client() {
    std::lock_guard lock(state_mutex_);
    if (login_state_ == LoginState::logged_in) return dynamodb_client_;
    logger->warn("Not logged in!");
    return nullptr;
}

std::shared_ptr<cloud::LambdaClient> AnonAwsAuthenticator::get_lambda_client() {
    std::lock_guard lock(state_mutex_);
    if (login_state_ != LoginState::logged_in) {
        logger->warn("Not logged in!");
        return nullptr;
    }
    // Built under the lock, so simultaneous first callers share one client. It uses the provider
    // the worker stored, which is set whenever the state is logged_in.
    if (!lambda_client_)
        lambda_client_ = std::make_shared<cloud::LambdaClient>(
            settings_.client_configuration(settings_.lambda_endpoint), cred_provider_);
    return lambda_client_;
}

}  // namespace telmora
