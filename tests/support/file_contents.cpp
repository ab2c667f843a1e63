/*
 * Whole-file helpers built on binary streams, so bytes pass through unchanged. A folder snapshot
 * maps relative paths to contents using the text reader, and the change report walks two such maps
 * against each other. The search for leftover temporaries looks only at names in one folder and
 * opens no file.
 */
#include "tests/support/file_contents.h"

#include <fstream>
#include <iterator>

namespace telmora::test {

std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Directories themselves are not recorded, so a new empty folder leaves the snapshot equal. A
// missing folder throws std::filesystem::filesystem_error.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            contents[std::filesystem::relative(entry.path(), folder).string()] = read_file_text(entry.path());
    return contents;
}

std::string snapshot_changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    std::string text;
    const auto note = [&](const char* what, const std::string& name) {
        text += (text.empty() ? "" : "; ") + std::string(what) + " " + name;
    };
    // The first pass finds additions and changes, the second finds removals, so removals come last
    // in the text. Within a pass the names are in the map's sorted order.
    for (const auto& [name, bytes] : after) {
        const auto it = before.find(name);
        if (it == before.end()) {
            note("added", name);
        } else if (it->second != bytes) {
            note("changed", name);
        }
    }
    for (const auto& [name, bytes] : before)
        if (!after.count(name)) note("removed", name);
    return text;
}

std::vector<std::string> temporaries_beside(const std::filesystem::path& file) {
    std::vector<std::string> found;
    std::error_code error;
    // The dot ends the name: for a.tmc, the file a.tmc2.x.tmp does not match.
    const std::string prefix = file.filename().string() + ".";
    // With the error code, a folder that cannot be opened gives an empty result instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
}

}  // namespace telmora::test
