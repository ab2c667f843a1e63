/*
 * Opens the one collection to search, by one of two paths. For a data directory, a single call
 * delivers both the client and the id. For a URL the order matters: the address is checked, the
 * anonymous login completed and the public backend set before the HTTP client loads the
 * collection. The destructor winds down the client first and then releases the public backend.
 */
#include "client/hits/hits_source.h"

#include <chrono>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "client/backends/aws_backend_client.h"
#include "client/backends/http_authenticator.h"
#include "client/backends/http_backend_client.h"
#include "client/backends/single_collection.h"
#include "client/backends/tel_backend.h"
#include "common/cloud/cloud_settings_file.h"
#include "common/config.h"

namespace telmora {
namespace {

constexpr auto kStepLimit = std::chrono::seconds(120);
constexpr auto kLoginLimit = std::chrono::seconds(30);

// The parts of an accepted --url; the port is filled in even when the URL names none.
struct UrlParts {
    bool tls = false;
    std::string host;
    std::int32_t port = 0;
};

UrlParts parse_url(const std::string& url) {
    // The HTTP backend reads the collection folder at a server's root.
    static const std::regex form(R"(^(https?)://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?/?$)");
    std::smatch parts;
    if (!std::regex_match(url, parts, form))
        throw HitsUsageError(fmt::format("--url {} is not http[s]://HOST[:PORT] (a collection folder at a server's root)", url));
    UrlParts made;
    made.tls = parts[1] == "https";
    // An IPv6 address keeps its square brackets, because they are inside the captured group.
    made.host = parts[2];
    // Without a port the scheme decides: 443 for https, 80 for http. The pattern allows at most
    // five digits, so std::stoi cannot overflow a 32-bit int, and 99999 is caught by the range
    // check below.
    made.port = parts[3].matched ? std::stoi(parts[3]) : (made.tls ? 443 : 80);
    if (made.port < 1 || made.port > 65535) throw HitsUsageError(fmt::format("--url {} has no usable port", url));
    return made;
}

}  // namespace

HitsSource::HitsSource(const HitsOptions& options) {
    if (!options.data_dir.empty()) {
        if (!std::filesystem::is_directory(options.data_dir))
            throw NoSingleCollection(fmt::format("No data directory {}", options.data_dir));
        SingleLocalCollection local = load_single_local_collection(options.data_dir, "telmora_hits", options.id, kStepLimit);
        client_ = local.client;
        id_ = local.id;
        return;
    }
    const UrlParts url = parse_url(options.url);
    const cloud::CloudSettings settings =
        cloud::read_cloud_settings_file(get_share_dir() / cloud::kCloudSettingsFileName, cloud::CloudSettings());
    public_login_ = std::make_shared<AnonAwsAuthenticator>("Telmora Public", settings);
    public_login_->login(AnonAwsCredentials("anonymous"), YAML::Node());
    public_login_->wait_until_settled(kLoginLimit);
    // The wait has a time limit, so its return alone does not prove success; a state other than
    // logged_in ends in the exception.
    if (public_login_->get_login_state() != LoginState::logged_in) {
        throw std::runtime_error(fmt::format(
            "An HTTP backend lists a collection only against its central hash, held by the public backend, and the "
            "anonymous login to it failed: {}",
            public_login_->get_login_error()));
    }
    set_tel_backend(std::make_shared<AwsBackendClient>(public_login_));
    const HttpBackendConfig config(url.tls, url.host, url.port, "", true, 30000);
    auto http = std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(config.host_port), config);
    client_ = http;
    id_ = load_one_collection(*http, http->get_url(), options.id, kStepLimit);
}

HitsSource::~HitsSource() {
    if (client_) {
        // The stop request goes out before the join, so that the worker is already asked to end
        // when this thread starts waiting for it.
        client_->request_stop();
        client_->join_load_collection_worker();
    }
    client_.reset();
    // The login exists only on the URL path, so a local source does not release a backend it never
    // set.
    if (public_login_) release_tel_backend();
}

}  // namespace telmora
