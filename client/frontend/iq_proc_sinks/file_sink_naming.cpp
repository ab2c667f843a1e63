/*
 * Builds output file names and checks them against one folder. A stem comes either from
 * validate_file_stem's check of typed text or from auto_file_stem. first_free_stem then tries it
 * with numbers appended, and output_paths turns each attempt into full paths or refuses it. The
 * functions share no state and create no files; a refusal comes back as a message or as nullopt.
 */
#include "client/frontend/iq_proc_sinks/file_sink_naming.h"

#include <regex>
#include <system_error>

namespace telmora {

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;
constexpr int kMaxNameAttempts = 10000;

// Plain ASCII ranges, so the result doesn't depend on the locale. "+" passes here although
// validate_file_stem refuses it in typed names.
bool auto_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '.' || c == '-';
}

bool any_exists(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        std::error_code error;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // taken.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return true;
    }
    return false;
}

}  // namespace

std::string validate_file_stem(const std::string& stem, const std::filesystem::path& output_dir) {
    static const std::regex refused(R"([^a-zA-Z0-9_\-\.])", std::regex::ECMAScript);
    if (stem.empty()) return "Can't be empty";
    if (std::regex_search(stem, refused)) return "Only a-z A-Z 0-9 _ - . allowed";
    // Both names consist of allowed characters and so pass the pattern above; they need a test of
    // their own.
    if (stem == "." || stem == "..") return "Can't be . or ..";
    try {
        const auto joined = output_dir / stem;
        if (joined.filename() != stem) return "Unable to construct filename";
    } catch (const std::exception&) {
        return "Unable to construct filename";
    }
    return "Valid";
}

std::string auto_file_stem(const std::string& object, std::time_t when, std::size_t max_bytes) {
    constexpr std::size_t kStampBytes = 16;  // "_YYYYMMDD_HHMMSS"
    // Room for the stamp is taken off first: with max_bytes 40 the object keeps 24 bytes, with 16
    // it keeps none. The comparison stops the unsigned subtraction from wrapping round to a huge
    // length.
    std::string name = object.substr(0, max_bytes > kStampBytes ? max_bytes - kStampBytes : 0);
    for (char& c : name) {
        if (!auto_name_char(c)) c = '_';
    }
    std::tm local{};
    // localtime_r fills the caller's own struct, so calls on other threads can't overwrite it.
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return name + "_" + stamp;
}

std::filesystem::path resolve_output_dir(const std::string& output_dir, const std::filesystem::path& share) {
    const std::filesystem::path dir(output_dir);
    return dir.is_absolute() ? dir : share / dir;
}

std::optional<std::vector<std::filesystem::path>> output_paths(const std::filesystem::path& dir,
                                                                 const std::string& stem,
                                                                 const std::vector<std::string>& suffixes) {
    if (stem.empty() || stem == "." || stem == ".." || stem.find('/') != std::string::npos) return std::nullopt;
    std::vector<std::filesystem::path> paths;
    for (const auto& suffix : suffixes) {
        const std::string name = stem + suffix;
        if (name.size() > kMaxFileNameBytes) return std::nullopt;
        auto path = dir / name;
        // Catches what the stem test can't see, such as a slash in a suffix: for "a" + "/x" the
        // filename is "x", not "a/x". One bad suffix refuses the whole set.
        if (path.parent_path() != dir || path.filename() != name) return std::nullopt;
        paths.push_back(std::move(path));
    }
    return paths;
}

std::optional<std::string> first_free_stem(const std::filesystem::path& dir, const std::string& stem,
                                           const std::vector<std::string>& suffixes) {
    // Attempt 0 is the bare stem, then "_1" up to "_9999". A candidate is taken only when the
    // files of all its suffixes are free, so the files of one output share the same number.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string candidate = attempt == 0 ? stem : stem + "_" + std::to_string(attempt);
        const auto paths = output_paths(dir, candidate, suffixes);
        // A refused name ends the search, since higher numbers don't make the name any shorter.
        if (!paths) return std::nullopt;
        if (!any_exists(*paths)) return candidate;
    }
    return std::nullopt;
}

}  // namespace telmora
