/*
 * Builds the paths of a collection's files by joining directory, basename and extension. The plain
 * functions only format text and never touch the disk; each creating variant calls its plain
 * counterpart and passes the result through one helper that makes the parent directory. Reader and
 * writer thus agree on a name as long as they pass the same fragmented flag.
 */
#include "common/storage/collection_files.h"

#include <filesystem>

#include <fmt/format.h>

namespace telmora {

namespace fs = std::filesystem;

namespace {

// For "/data" this gives "/data/fragmented" when the flag is set and "/data" otherwise.
fs::path collection_dir(const std::string& directory, bool fragmented) {
    fs::path dir(directory);
    if (fragmented) dir /= kFragmentedDirName;
    return dir;
}

// Returns the path unchanged, so callers can wrap a path expression. Only the parent directories
// are made, never the file itself.
std::string with_parent_created(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name, as formed from an empty directory, has no parent and needs nothing
    // created.
    if (!parent.empty()) {
        std::error_code error;
        const fs::file_status status = fs::status(parent, error);
        // A missing parent can also set the error code, and that is the normal case for creation,
        // so it is let through. Other errors, such as denied access, are thrown here.
        if (error && status.type() != fs::file_type::not_found) throw fs::filesystem_error("exists", parent, error);
        // An existing non-directory in the way makes create_directories report the failure.
        if (status.type() != fs::file_type::directory) fs::create_directories(parent);
    }
    return path;
}

}  // namespace

// The extension is appended by formatting, so dots in the basename survive: "/data" and "run.1"
// give "/data/run.1.chk".
std::string chk_path(const std::string& directory, const std::string& basename) {
    return (fs::path(directory) / fmt::format("{}.chk", basename)).string();
}

std::string tmc_path(const std::string& directory, const std::string& basename) {
    return (fs::path(directory) / fmt::format("{}.tmc", basename)).string();
}

std::string uuid_path(const std::string& directory, const std::string& basename) {
    return (fs::path(directory) / fmt::format("{}.uuid", basename)).string();
}

std::string tmm_path(const std::string& directory, const std::string& basename, bool fragmented) {
    return (collection_dir(directory, fragmented) / fmt::format("{}.tmm", basename)).string();
}

std::string iqm_path(const std::string& directory, const std::string& basename, bool fragmented) {
    return (collection_dir(directory, fragmented) / fmt::format("{}.iqm", basename)).string();
}

// The number is written without leading zeros, as in "run1-7.tms". Sorting by name therefore puts
// 10 before 2; order such files by the parsed number instead.
std::string tms_path(const std::string& directory, const std::string& basename, std::uint64_t number,
                     bool fragmented) {
    return (collection_dir(directory, fragmented) / fmt::format("{}-{}.tms", basename, number)).string();
}

std::string iqs_path(const std::string& directory, const std::string& basename, std::uint64_t number,
                     bool fragmented) {
    return (collection_dir(directory, fragmented) / fmt::format("{}-{}.iqs", basename, number)).string();
}

// Creates directories as a side effect, so it belongs on write paths; a lookup should use the
// plain form.
std::string chk_path_mkdirs(const std::string& directory, const std::string& basename) {
    return with_parent_created(chk_path(directory, basename));
}

std::string tmc_path_mkdirs(const std::string& directory, const std::string& basename) {
    return with_parent_created(tmc_path(directory, basename));
}

std::string tmm_path_mkdirs(const std::string& directory, const std::string& basename, bool fragmented) {
    return with_parent_created(tmm_path(directory, basename, fragmented));
}

std::string iqm_path_mkdirs(const std::string& directory, const std::string& basename, bool fragmented) {
    return with_parent_created(iqm_path(directory, basename, fragmented));
}

std::string tms_path_mkdirs(const std::string& directory, const std::string& basename, std::uint64_t number,
                            bool fragmented) {
    return with_parent_created(tms_path(directory, basename, number, fragmented));
}

std::string iqs_path_mkdirs(const std::string& directory, const std::string& basename, std::uint64_t number,
                            bool fragmented) {
    return with_parent_created(iqs_path(directory, basename, number, fragmented));
}

}  // namespace telmora
