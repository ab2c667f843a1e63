#pragma once
// The process's configuration: the Config singleton loads telmora_config.yml from
// the share directory (or writes the defaults), checks it against the built-in
// schema and the path checks, corrects out-of-range values and publishes the
// resulting ConfigStruct.
//
// The published record is an immutable snapshot: any thread may take it with
// Config::config_struct() and read it without locking. Changes go through
// Config::update, which publishes an edited copy and writes the file.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "common/config_struct.h"

namespace telmora {

// Entries ("* ..." lines) of every problem the load found. Written only while the
// singleton is created; both programs show it in place of their main content
// while it holds two or more characters.
extern std::string config_error;

// The share directory from the environment: $TELMORA_SHARE, else $APPDATA/telmora,
// else the XDG data home's telmora folder.
std::filesystem::path get_share_dir();

// Writes the five built-in font files into `directory`, each replaced atomically;
// a file that already holds the font's bytes is left as it is.
// Returns false (after logging) when any of them could not be written.
bool write_font_files(const std::filesystem::path& directory);

class Config {
    struct Passkey {};

public:
    // Only create_instance builds the singleton.
    explicit Config(Passkey);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Runs the load and publishes the singleton, releasing any earlier one.
    // File-system errors of the share directory or the file's status reach the caller.
    static void create_instance();
    // Drops the record, then the singleton; holders keep their snapshots alive.
    static void release_instance();

    // The current record; throws std::runtime_error "Config::config_struct is null"
    // when none is published. Safe from any thread.
    static std::shared_ptr<const ConfigStruct> config_struct();

    // Copies the current record, lets `change` edit the copy, publishes it and
    // writes the file. Returns the result of the write. Safe from any thread.
    static bool update(const std::function<void(ConfigStruct&)>& change);
    // The same edit published without a write: it reaches the file with the next write.
    static void update_without_write(const std::function<void(ConfigStruct&)>& change);

    static std::filesystem::path share_path();
    static std::filesystem::path config_file_path();

    // Writes the current record to the file (via ".tmp" and a rename) and then the
    // font files. Returns false when nothing is published, when the file that this
    // run failed to load must be kept as the user wrote it, or when a write failed.
    static bool write_instance();

    // True when the file on disk failed to load in this run and is therefore never
    // overwritten by later writes.
    static bool file_protected();

private:
    void load();

    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace telmora
