#pragma once
// Opening for reading a file in a folder that others can put things into (a data folder,
// a prep or download folder, the share folder). The open never waits: a named pipe
// without a writer, a terminal or a device could otherwise hold the reader, and whoever
// waits for it, for good. Only a regular file is taken; anything else is refused with a
// message that names the path and what is there. Links are followed, as a plain open
// follows them: what they lead to is checked.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace telmora {

// What a file of this mode is, for a message: "a regular file", "a directory", "a named
// pipe", "a socket", "a character device", "a block device", "a symbolic link" (for a mode
// that lstat gave) or "a special file".
const char* file_kind_text(mode_t mode);

// Thrown for a path that holds something other than a regular file. The text is
// "File {path} is {kind}, not a regular file", with the kind as file_kind_text gives it.
class NotARegularFile : public std::runtime_error {
public:
    NotARegularFile(const std::string& path, mode_t mode);
    bool is_directory() const { return directory_; }

private:
    bool directory_;
};

// A stream that is closed when its owner lets it go.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` as std::fopen does with `mode` "rb" (reading) or "rb+" (reading and
// writing a file that exists). Null, with errno set, when the open fails; throws
// NotARegularFile when the path holds anything but a regular file, before that is opened
// when it can tell.
UniqueFile open_regular_file(const std::string& path, const char* mode = "rb");

// The same as a close-on-exec descriptor (`access` O_RDONLY or O_RDWR): -1 with errno set
// when the open fails.
int open_regular_file_descriptor(const std::string& path, int access);

// The content of the regular file at `path`, however short, up to its first `max_bytes`
// bytes; nullopt, with errno set, when it cannot be opened or read. Throws
// NotARegularFile as open_regular_file does.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path,
                                                           std::size_t max_bytes = SIZE_MAX);

}  // namespace telmora
