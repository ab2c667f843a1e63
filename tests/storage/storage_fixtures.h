#pragma once
// Small helpers shared by the collection-storage tests: a scratch folder, a logger whose
// lines can be inspected, file I/O and the b3sum tool for independent digests.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/storage/tmc_metadata.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace telmora::storage_test {

// A temporary folder with a shorthand for the paths of files inside it.
class ScratchDir {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

private:
    test::TempDir dir_;
};

// A logger of its own (not registered) that keeps every line it is given.
class CapturingLogger {
public:
    CapturingLogger()
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(stream_)),
          logger_(std::make_shared<spdlog::logger>("storage_test", sink_)) {
        logger_->set_level(spdlog::level::trace);
        logger_->set_pattern("%l %v");
    }
    std::shared_ptr<spdlog::logger> logger() const { return logger_; }
    std::string text() const { return stream_.str(); }
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// A collection record with a fixed key and IV, for the files a collection keeps enciphered.
inline std::shared_ptr<TMCMetadata> keyed_record() {
    auto record = std::make_shared<TMCMetadata>(std::vector<IQFile>{IQFile("a.raw", std::string(32, '1'))}, true,
                                                false, false, 0, 1024, 0, TileSize{64, 64}, 1e3, 1.0);
    for (std::size_t i = 0; i < 32; ++i) record->encryption_key[i] = static_cast<std::uint8_t>(3 * i + 1);
    for (std::size_t i = 0; i < 16; ++i) record->encryption_iv[i] = static_cast<std::uint8_t>(200 - i);
    return record;
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Output of a command's first word (e.g. the digest printed by b3sum or md5sum).
inline std::string first_word_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::array<char, 256> buffer{};
    std::string output;
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) output += buffer.data();
    return output.substr(0, output.find_first_of(" \n"));
}

}  // namespace telmora::storage_test
