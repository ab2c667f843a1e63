/*
 * Resolves path settings and checks what is there. validate_directory and validate_file_in_share
 * take the same route: expand environment references, join a relative path to the share directory,
 * query the status, then judge it. The caller's string is rewritten on the way, even when the
 * check fails. Problems gather as text in the context's `errors` across calls and also go to the
 * log, so several checks can run before the result is shown. file_exists stands apart: it tests by
 * opening the file and adds no entry.
 */
#include "common/path_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "common/regular_file.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Matches ${NAME}, with the name in group 1. The name needs at least one character, so ${} stays
// as plain text.
const std::regex& reference_pattern() {
    // Function-local static: built once, safe against concurrent first use.
    static const std::regex pattern(R"(\$\{([^}]+)\})", std::regex::ECMAScript);
    return pattern;
}

spdlog::logger& log_of(const PathCheckContext& context) {
    return context.logger ? *context.logger : *spdlog::default_logger();
}

// Appends one entry, ending it with a line break so that entries never run together.
void report(const PathCheckContext& context, const std::string& entry) {
    context.errors += entry;
    context.errors += '\n';
    log_of(context).error("{}", entry);
}

// Expands and resolves the value; returns false (after logging) when expansion failed.
bool expand_and_resolve(std::string& value, const char* check_name, const PathCheckContext& context) {
    std::string expanded;
    const std::string problem = expand_env_vars(value, expanded);
    value = expanded;
    if (!problem.empty()) {
        context.errors += problem;
        context.errors += '\n';
        log_of(context).error("{} error: {}", check_name, problem);
        return false;
    }
    const fs::path path(value);
    // With share path /srv/share, logs/../data becomes /srv/share/data, worked out on the text
    // alone without following links; an empty value becomes the share directory itself. An
    // absolute path is not normalised.
    if (!path.is_absolute()) value = (context.share_path / path).lexically_normal().string();
    return true;
}

// Status of `path`; a query that fails for a reason other than absence becomes an
// entry (or only a log line when quiet) and nullopt.
std::optional<fs::file_status> query_status(const std::string& path, const std::string& setting_name, bool quiet,
                                            const PathCheckContext& context) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Has to come before the error test, because a missing path can set the error code as well,
    // and the callers decide what absence means.
    if (status.type() == fs::file_type::not_found) return status;
    if (error) {
        const std::string entry = fmt::format("* {} {} could not be checked: {}", setting_name, path, error.message());
        if (quiet) {
            log_of(context).warn("{}", entry);
        } else {
            report(context, entry);
        }
        return std::nullopt;
    }
    return status;
}

}  // namespace

std::string expand_env_vars(const std::string& input, std::string& output) {
    // `output` must not be the same string as `input`, which is still to be read after this.
    output.clear();
    auto rest = input.cbegin();
    std::smatch match;
    while (std::regex_search(rest, input.cend(), match, reference_pattern())) {
        output.append(rest, match[0].first);
        const std::string name = match[1].str();
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            // With HOME set to /home/u and NOPE unset, ${HOME}/x/${NOPE}/y ends as
            // /home/u/x/${NOPE}/y: what came before is already expanded, the rest is copied
            // unchanged.
            output.append(match[0].first, input.cend());
            return fmt::format("\n* Unable to resolve {}. {} not found in environment variables.", input, name);
        }
        output += value;
        // The search goes on in the input, behind the reference, so a value that itself contains
        // ${...} is copied literally and can't cause a loop.
        rest = match[0].second;
    }
    output.append(rest, input.cend());
    return {};
}

// `quiet` keeps failed status queries and failed creation out of the errors, leaving only log
// lines. A failed expansion, a missing directory that isn't to be created and a path that is no
// directory are reported either way.
bool validate_directory(std::string& value, const std::string& setting_name, bool create_if_missing, bool quiet,
                        const PathCheckContext& context) {
    if (!expand_and_resolve(value, "validate_directory", context)) return false;

    auto status = query_status(value, setting_name, quiet, context);
    if (!status) return false;
    if (status->type() == fs::file_type::not_found) {
        if (!create_if_missing) {
            report(context, fmt::format("* {} {} doesn't exist", setting_name, value));
            return false;
        }
        std::error_code error;
        const bool created = fs::create_directories(value, error);
        if (error) {
            if (!quiet) {
                report(context, fmt::format("* {} {} doesn't exist and could not be created: {}", setting_name, value,
                                            error.message()));
            }
            log_of(context).info("Exception when creating directories {}: {} {}", value, error.message(),
                                 error.category().name());
            return false;
        }
        if (!created) {
            if (!quiet) {
                report(context, fmt::format("* {} {} doesn't exist and could not be created (unknown reason))",
                                            setting_name, value));
            }
            log_of(context).warn("Failed to create directories {}: {}", value, "nothing was created");
            return false;
        }
        // The earlier status still says not found; without a second query the directory just
        // created would fail the test below.
        status = query_status(value, setting_name, quiet, context);
        if (!status) return false;
    }
    if (fs::is_directory(*status)) return true;
    report(context, fmt::format("* {} {} is not a directory", setting_name, value));
    return false;
}

bool validate_file_in_share(std::string& value, const std::string& setting_name, bool required,
                            const PathCheckContext& context) {
    if (!expand_and_resolve(value, "validate_file_in_share", context)) return false;

    const auto status = query_status(value, setting_name, false, context);
    if (!status) return false;
    if (status->type() == fs::file_type::not_found) {
        // An optional file may be absent; its setting still holds the resolved path.
        if (!required) return true;
        report(context, fmt::format("* {} {} doesn't exist", setting_name, value));
        return false;
    }
    if (fs::is_regular_file(*status)) return true;
    report(context, fmt::format("* {} {} is not a file", setting_name, value));
    return false;
}

bool file_exists(const std::string& path) {
    int fd = -1;
    try {
        // A negative descriptor counts as no file, so the answer means that the file could be
        // opened for reading. For a non-regular file other than a directory the exception goes on
        // to the caller.
        fd = open_regular_file_descriptor(path, O_RDONLY);
    } catch (const NotARegularFile& e) {
        // On this platform a directory opens for reading too; it is not a file.
        if (e.is_directory()) return false;
        throw;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace telmora
