/*
 * Turns the YAML tree of the configuration into a ConfigStruct and back, and builds the default
 * record for when there is no file to read. from_yaml expects a tree with the schema's keys in
 * place, as compare_schema or to_yaml leaves it, and hands each list entry to a backend
 * constructor; to_yaml sends the backends through the convert specialisations at the end. Values
 * derived at load time (run_uuid, strings, host_port) are never written, so each load makes them
 * anew. Data directories keep their environment variables as written and are expanded only when a
 * path is needed.
 */
#include "common/config_struct.h"

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/backend_url.h"
#include "common/config.h"
#include "common/path_checks.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// The schema leaves authentication.method untyped; keep what a scalar says and
// carry anything else through as its YAML text rather than failing the load.
std::string authentication_method_text(const YAML::Node& method) {
    if (!method.IsDefined() || method.IsNull()) return {};
    if (method.IsScalar()) return method.Scalar();
    // A list such as [a, b] becomes the text "[a, b]", and the next to_yaml writes it as a plain
    // string, so the file's original structure is not restored.
    YAML::Emitter out;
    out << YAML::Flow << method;
    spdlog::warn("Local backend authentication.method is not text; keeping {}", out.c_str());
    return out.c_str();
}

}  // namespace

// The fallbacks for enable and check_data_hash repeat the schema's bool_true defaults, for entries
// that did not pass through compare_schema; change both places together. Other missing keys throw.
// populate() runs after the fields are set, as in the other ways of building a backend.
LocalBackendConfig::LocalBackendConfig(const YAML::Node& entry) {
    authentication_method = authentication_method_text(entry["authentication"]["method"]);
    data_directory = entry["data_directory"].as<std::string>();
    enable = entry["enable"] ? entry["enable"].as<bool>() : true;
    check_data_hash = entry["check_data_hash"] ? entry["check_data_hash"].as<bool>() : true;
    name = entry["name"].as<std::string>();
    spdlog::trace("Creating LocalBackendConfig: {}", name);
    populate();
}

LocalBackendConfig::LocalBackendConfig(const std::string& name_, const std::string& data_directory_,
                                       bool check_data_hash_)
    : data_directory(data_directory_), name(name_), check_data_hash(check_data_hash_) {
    populate();
}

LocalBackendConfig LocalBackendConfig::make_default() {
    LocalBackendConfig backend;
    backend.data_directory = (get_share_dir() / "engine_data").string();
    backend.name = "default";
    backend.populate();
    return backend;
}

// Expands on each call and leaves data_directory untouched, so saving the record keeps the
// variable references instead of their current values. The problem text from the expansion is not
// passed on here; create_directories is the call that turns it into an exception.
fs::path LocalBackendConfig::data_path() const {
    std::string expanded;
    expand_env_vars(data_directory, expanded);
    return expanded;
}

// These folder names are repeated in create_directories, so a rename has to be made in both places
// or the new folder is not created there.
fs::path LocalBackendConfig::downloads_path() const { return data_path() / "downloads"; }
fs::path LocalBackendConfig::public_path() const { return data_path() / "public"; }
fs::path LocalBackendConfig::prep_path() const { return data_path() / "prep"; }

// Expands once and uses that root for all four folders, so they cannot end up under different
// roots. Folders that already exist are no error. The first failure throws with the folder's path,
// and folders made before it stay.
void LocalBackendConfig::create_directories() const {
    std::string expanded;
    if (const std::string problem = expand_env_vars(data_directory, expanded); !problem.empty()) {
        throw std::runtime_error(fmt::format("Local backend {} data directory cannot be used:{}", name, problem));
    }
    const fs::path root(expanded);
    for (const fs::path& folder : {root, root / "downloads", root / "public", root / "prep"}) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw fs::filesystem_error("create_directories", folder, error);
    }
}

// host_port is composed once, for example "localhost:8080" from host localhost and port 8080,
// whereas url() works from host and port on each call. Code that edits host or port must therefore
// renew host_port too; a trip through YAML does so. The fallbacks at the end match the schema's
// bool_true and long_30000.
HttpBackendConfig::HttpBackendConfig(const YAML::Node& entry) {
    enable = entry["enable"].as<bool>();
    port = entry["port"].as<std::int32_t>();
    host = entry["host"].as<std::string>();
    host_port = fmt::format("{}:{}", host, port);
    const YAML::Node ssl_node = entry["ssl"];
    ssl.enable = ssl_node["enable"].as<bool>();
    ssl.cacert = ssl_node["cacert"].as<std::string>();
    ssl.cert = ssl_node["cert"].as<std::string>();
    ssl.key = ssl_node["key"].as<std::string>();
    check_data_hash = entry["check_data_hash"] ? entry["check_data_hash"].as<bool>() : true;
    timeout_ms = entry["timeout_ms"] ? entry["timeout_ms"].as<std::int32_t>() : 30000;
}

HttpBackendConfig::HttpBackendConfig(bool ssl_enable, const std::string& host_, const std::int32_t& port_,
                                     const std::string& cacert, const bool& check_data_hash_,
                                     const std::int32_t& timeout_ms_)
    : enable(true),
      port(port_),
      host(host_),
      host_port(fmt::format("{}:{}", host_, port_)),
      check_data_hash(check_data_hash_),
      timeout_ms(timeout_ms_) {
    ssl.enable = ssl_enable;
    ssl.cacert = cacert;
}

std::string HttpBackendConfig::url() const { return backend_url(ssl.enable, host, port); }

// Skips the work of the default constructor, which would touch the share directory and put the
// "default" backend ahead of the file's own entries.
ConfigStruct::ConfigStruct(FromFile) {}

ConfigStruct::ConfigStruct() {
    const fs::path share = get_share_dir();
    std::error_code error;
    const fs::file_status status = fs::status(share, error);
    // A missing path yields not_found and may set the error code as well, so the type is tested
    // first. With the tests swapped, a first run could throw instead of creating the directory.
    if (status.type() == fs::file_type::not_found) {
        error.clear();
        fs::create_directories(share, error);
        if (error) throw fs::filesystem_error("create_directories", share, error);
    } else if (error) {
        throw fs::filesystem_error("exists", share, error);
    }
    share_path = share.lexically_normal().string();
    server.run_uuid = generate_uuid();
    server.local_backends.push_back(LocalBackendConfig::make_default());
    strings = make_english_strings();
}

// The first missing or unconvertible value throws a YAML error, and the half-filled record is
// discarded with it. Numbers are taken as read: no range is checked here, nor whether
// current_local_backend fits the list.
ConfigStruct ConfigStruct::from_yaml(const YAML::Node& root) {
    spdlog::trace("Loading ConfigStruct from YAML");
    ConfigStruct c{FromFile{}};
    c.language = root["language"].as<std::int32_t>();
    c.loglevel = root["loglevel"].as<std::int32_t>();

    // Kept const so that subscripts only look up; on a mutable node a missing key would be added
    // to the caller's tree.
    const YAML::Node imgui = root["imgui"];
    c.imgui.enable_viewports = imgui["enable_viewports"].as<bool>();
    c.imgui.enable_dark_mode = imgui["enable_dark_mode"].as<bool>();
    c.imgui.font = imgui["font"].as<std::string>();
    c.imgui.font_bold = imgui["font_bold"].as<std::string>();
    c.imgui.font_size = imgui["font_size"].as<float>();

    c.share_path = root["share_path"].as<std::string>();

    const YAML::Node client = root["client"];
    c.client.imgui.display_size.width = client["imgui"]["display_size"]["width"].as<std::int32_t>();
    c.client.imgui.display_size.height = client["imgui"]["display_size"]["height"].as<std::int32_t>();
    const YAML::Node portal = client["portal"];
    c.client.portal.colormap = portal["colormap"].as<std::int32_t>();
    c.client.portal.default_size.width = portal["default_size"]["width"].as<std::int32_t>();
    c.client.portal.default_size.height = portal["default_size"]["height"].as<std::int32_t>();
    c.client.portal.time_direction = portal["time_direction"].as<std::int32_t>();
    c.client.portal.audible_range.min = portal["audible_range"]["min"].as<float>();
    c.client.portal.audible_range.max = portal["audible_range"]["max"].as<float>();

    const YAML::Node server = root["server"];
    c.server.imgui.display_size.width = server["imgui"]["display_size"]["width"].as<std::int32_t>();
    c.server.imgui.display_size.height = server["imgui"]["display_size"]["height"].as<std::int32_t>();
    // Drawn afresh on every parse, even of an unchanged tree. That is why carry_config_edits
    // copies the run_uuid of its onto record back after calling this.
    c.server.run_uuid = generate_uuid();
    const YAML::Node engine = server["engine"];
    c.server.engine.memory_limit_method = engine["memory_limit_method"].as<std::int32_t>();
    c.server.engine.memory_limit = engine["memory_limit"].as<float>();
    c.server.engine.iq_default = engine["iq_default"].as<bool>();
    c.server.engine.min_disk_space_GB = engine["min_disk_space_GB"].as<float>();
    c.server.telmora_public.local = server["telmora_public"]["local"].as<std::string>();
    c.server.current_local_backend = server["current_local_backend"].as<std::int32_t>();

    spdlog::trace("Add LocalBackendConfigs");
    for (const YAML::Node& entry : server["local_backends"]) c.server.local_backends.emplace_back(entry);
    spdlog::trace("Add HttpBackendConfigs");
    for (const YAML::Node& entry : server["http_backends"]) c.server.http_backends.emplace_back(entry);

    c.strings = make_english_strings();
    return c;
}

// Keys come out in the order they are assigned, and carry_config_edits compares records by their
// dumped text, so the order must not depend on the values.
YAML::Node ConfigStruct::to_yaml() const {
    YAML::Node root(YAML::NodeType::Map);
    root["language"] = language;
    root["loglevel"] = loglevel;
    root["imgui"]["enable_viewports"] = imgui.enable_viewports;
    root["imgui"]["enable_dark_mode"] = imgui.enable_dark_mode;
    root["imgui"]["font"] = imgui.font;
    root["imgui"]["font_bold"] = imgui.font_bold;
    root["imgui"]["font_size"] = imgui.font_size;
    root["share_path"] = share_path;

    // A node is a handle, so what is assigned through client_node, portal, server_node and engine
    // lands in root; the intermediate maps come into being on first assignment.
    YAML::Node client_node = root["client"];
    client_node["imgui"]["display_size"]["width"] = client.imgui.display_size.width;
    client_node["imgui"]["display_size"]["height"] = client.imgui.display_size.height;
    YAML::Node portal = client_node["portal"];
    portal["colormap"] = client.portal.colormap;
    portal["default_size"]["width"] = client.portal.default_size.width;
    portal["default_size"]["height"] = client.portal.default_size.height;
    portal["time_direction"] = client.portal.time_direction;
    portal["audible_range"]["min"] = client.portal.audible_range.min;
    portal["audible_range"]["max"] = client.portal.audible_range.max;

    YAML::Node server_node = root["server"];
    server_node["imgui"]["display_size"]["width"] = server.imgui.display_size.width;
    server_node["imgui"]["display_size"]["height"] = server.imgui.display_size.height;
    YAML::Node engine = server_node["engine"];
    engine["memory_limit_method"] = server.engine.memory_limit_method;
    engine["memory_limit"] = server.engine.memory_limit;
    engine["iq_default"] = server.engine.iq_default;
    engine["min_disk_space_GB"] = server.engine.min_disk_space_GB;
    server_node["telmora_public"]["local"] = server.telmora_public.local;
    server_node["current_local_backend"] = server.current_local_backend;
    // Set explicitly because an empty list pushes nothing: without this the key would be absent,
    // and the next load would report "* .server.local_backends is missing". The same holds for
    // http_backends.
    server_node["local_backends"] = YAML::Node(YAML::NodeType::Sequence);
    for (const auto& backend : server.local_backends) server_node["local_backends"].push_back(backend);
    server_node["http_backends"] = YAML::Node(YAML::NodeType::Sequence);
    for (const auto& backend : server.http_backends) server_node["http_backends"].push_back(backend);
    return root;
}

}  // namespace telmora

namespace YAML {

// Called through push_back in to_yaml. The keys must stay those that the YAML constructor reads
// and the schema names.
Node convert<telmora::LocalBackendConfig>::encode(const telmora::LocalBackendConfig& backend) {
    Node node(NodeType::Map);
    node["authentication"]["method"] = backend.authentication_method;
    node["data_directory"] = backend.data_directory;
    node["name"] = backend.name;
    node["enable"] = backend.enable;
    node["check_data_hash"] = backend.check_data_hash;
    return node;
}

Node convert<telmora::HttpBackendConfig>::encode(const telmora::HttpBackendConfig& backend) {
    Node node(NodeType::Map);
    node["enable"] = backend.enable;
    node["port"] = backend.port;
    node["host"] = backend.host;
    // The ssl block is written in full even when ssl is off, since the schema gives none of its
    // four keys a default.
    node["ssl"]["enable"] = backend.ssl.enable;
    node["ssl"]["cacert"] = backend.ssl.cacert;
    node["ssl"]["cert"] = backend.ssl.cert;
    node["ssl"]["key"] = backend.ssl.key;
    node["check_data_hash"] = backend.check_data_hash;
    node["timeout_ms"] = backend.timeout_ms;
    return node;
}

}  // namespace YAML
