#pragma once
// The in-memory form of telmora_config.yml: every setting, nested like the file's
// maps, plus a per-run UUID, the UI text table and the scan results of each local
// backend (none of which reach the file).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/strings.h"

namespace telmora {

enum class MemoryLimitMethod : std::int32_t {
    PercentUsed = 0,
    PercentFree = 1,
    GbUsed = 2,
    GbFree = 3,
};

// One data directory on this machine, with the folders "downloads", "public",
// "prep" (and its "fragmented") and one folder per collection id holding tags.
struct LocalBackendConfig {
    std::string authentication_method;
    std::string data_directory;  // as configured; may hold ${NAME} references
    std::string name;
    bool check_data_hash = true;
    bool enable = true;

    // Scan results (never written to the file).
    std::uint64_t available_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t downloads_bytes = 0;
    std::uint64_t public_bytes = 0;
    std::uint64_t prep_bytes = 0;
    std::uint64_t tags_bytes = 0;
    std::vector<std::string> downloads_files;
    std::vector<std::string> public_files;
    std::vector<std::string> prep_files;
    std::vector<std::string> tags_files;

    LocalBackendConfig() = default;
    // One element of server.local_backends; scans the data directory.
    explicit LocalBackendConfig(const YAML::Node& entry);
    // An enabled entry with no authentication method, as the add-backend dialog makes it; scanned.
    LocalBackendConfig(const std::string& name, const std::string& data_directory, bool check_data_hash);

    // The entry named "default" in the share directory's "engine_data"; scanned.
    static LocalBackendConfig make_default();

    // data_directory with ${NAME} references expanded; an unresolvable reference
    // stays as written (see create_directories and populate for how that is refused).
    std::filesystem::path data_path() const;
    std::filesystem::path downloads_path() const;
    std::filesystem::path public_path() const;
    std::filesystem::path prep_path() const;

    // Creates the data path and its downloads, public and prep folders. Throws
    // std::filesystem::filesystem_error on the first failure, and std::runtime_error
    // when the data directory names an unset environment variable (so no literal
    // "${NAME}" folder is ever made).
    void create_directories() const;

    // Rescans the data directory (see data_directory_scan.cpp). A folder that cannot
    // be read disables the backend with a warning instead of throwing.
    void populate();
    void populate_downloads();
    void populate_public();
    void populate_prep();
    void populate_tags();
};

struct SslConfig {
    bool enable = false;
    std::string cacert;  // relative to the share directory or absolute
    std::string cert;
    std::string key;
};

// An HTTP(S) server exposing a collection folder.
struct HttpBackendConfig {
    bool enable = false;
    std::int32_t port = 0;
    std::string host;
    std::string host_port;  // "host:port", never written
    SslConfig ssl;
    bool check_data_hash = true;
    std::int32_t timeout_ms = 30000;

    HttpBackendConfig() = default;
    explicit HttpBackendConfig(const YAML::Node& entry);
    // An enabled entry without client certificate, as the add-backend dialog makes it.
    HttpBackendConfig(bool ssl_enable, const std::string& host, const std::int32_t& port, const std::string& cacert,
                      const bool& check_data_hash, const std::int32_t& timeout_ms);

    // Address of the published collection folder (see backend_url).
    std::string url() const;
};

struct DisplaySize {
    std::int32_t width = 1200;
    std::int32_t height = 800;
};

struct ConfigStruct {
    std::int32_t language = 0;
    std::int32_t loglevel = 2;

    struct Imgui {
        bool enable_viewports = false;
        bool enable_dark_mode = true;
        std::string font = "Cousine-Regular.ttf";
        std::string font_bold = "Cousine-Bold.ttf";
        float font_size = 13.0f;
    } imgui;

    std::string share_path;

    struct Client {
        struct Imgui {
            DisplaySize display_size;
        } imgui;
        struct Portal {
            std::int32_t colormap = 21;
            struct DefaultSize {
                std::int32_t width = 480;
                std::int32_t height = 400;
            } default_size;
            std::int32_t time_direction = 0;  // orientation 0..7, see TimeDirection
            struct AudibleRange {
                float min = 20.0f;
                float max = 10000.0f;
            } audible_range;
        } portal;
    } client;

    struct Server {
        struct Imgui {
            DisplaySize display_size;
        } imgui;
        std::string run_uuid;  // made anew for every record, never written
        struct Engine {
            std::int32_t memory_limit_method = 0;
            float memory_limit = 80.0f;
            bool iq_default = false;
            float min_disk_space_GB = 5.0f;
        } engine;
        struct TelmoraPublic {
            std::string local = "prevent";  // "require", "allow" or "prevent"
        } telmora_public;
        std::int32_t current_local_backend = 0;
        std::vector<LocalBackendConfig> local_backends;
        std::vector<HttpBackendConfig> http_backends;
    } server;

    std::shared_ptr<const Strings> strings;

    // The default record; creates the share directory when it is missing.
    ConfigStruct();

    // A record from the root of a file that passed the schema check. Leaves the
    // share directory alone. Throws the YAML library's conversion errors.
    static ConfigStruct from_yaml(const YAML::Node& root);

    // The record as a map in the file's key order.
    YAML::Node to_yaml() const;

private:
    struct FromFile {};
    explicit ConfigStruct(FromFile);
};

}  // namespace telmora

namespace YAML {

template <>
struct convert<telmora::LocalBackendConfig> {
    static Node encode(const telmora::LocalBackendConfig& backend);
};

template <>
struct convert<telmora::HttpBackendConfig> {
    static Node encode(const telmora::HttpBackendConfig& backend);
};

}  // namespace YAML
