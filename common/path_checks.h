#pragma once
// Checks of the paths named in the configuration file: ${NAME} references are
// expanded from the environment, relative paths are taken from the share
// directory, and what is on disk is tested. Findings are appended as "* " entries
// to the caller's error text and logged.

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace telmora {

// Where a check resolves relative paths and reports its findings.
struct PathCheckContext {
    std::string& errors;                      // the load's error text, entries are appended
    std::filesystem::path share_path;         // base of relative values
    std::shared_ptr<spdlog::logger> logger;   // null: the default logger
};

// Replaces every ${NAME} in `input` by the variable's value in one left-to-right
// pass; substituted values are not scanned again, so self or mutual references
// cannot loop. Returns an empty text on success. At the first unset variable
// `output` keeps the references replaced so far and the rest of the input as
// written, and the returned text is the entry naming the input and the variable.
std::string expand_env_vars(const std::string& input, std::string& output);

// Expands and resolves `value` in place and checks that it names a directory,
// creating it with its parents when `create_if_missing`. Quiet mode leaves the
// creation failures out of the error text (they are still logged). Only this
// value's own problems make the check fail.
bool validate_directory(std::string& value, const std::string& setting_name, bool create_if_missing, bool quiet,
                        const PathCheckContext& context);

// Expands and resolves `value` in place and checks that it names a regular file.
// A missing file passes when it is not `required`.
bool validate_file_in_share(std::string& value, const std::string& setting_name, bool required,
                            const PathCheckContext& context);

// True when the file can be opened for reading (a directory is not a file). Throws
// NotARegularFile for a named pipe, socket or device at the path, which it does not wait on.
bool file_exists(const std::string& path);

}  // namespace telmora
