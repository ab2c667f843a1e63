// Files that others can put in a folder are opened for reading without waiting, and only
// when they are regular files: a named pipe, socket, device or folder is refused at once
// with a message that names the path and what is there.

#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_checks.h"
#include "tests/support/file_contents.h"
#include "tests/support/named_pipe.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// A listening socket at `path`, closed with the owner.
class SocketFile {
public:
    // bind creates the entry in the folder; the socket call alone leaves nothing at the path.
    explicit SocketFile(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroing the address supplies the final zero of the path, which string::copy does not
        // write.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        // A path as long as the whole array is refused as well, because the final zero needs the
        // last byte.
        if (fd_ < 0 || text.size() >= sizeof address.sun_path) throw std::runtime_error("no socket at " + text);
        text.copy(address.sun_path, text.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind " + text);
    }
    // Closing ends the socket but leaves its entry in the folder.
    ~SocketFile() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

private:
    int fd_;
};

struct Case {
    const char* name;
    // Puts the case's entry at `path`; answers the path the readers are given.
    std::function<fs::path(const fs::path& path, std::optional<SocketFile>& socket)> make;
    const char* kind;  // what the refusal names; null for a regular file, "" for no file
    // GoogleTest prints a parameter through this, so a failure shows the case's name instead of
    // raw bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class RegularFileTest : public ::testing::TestWithParam<Case> {
protected:
    test::TempDir dir;
};

TEST_P(RegularFileTest, OnlyARegularFileIsOpenedAndNothingWaits) {
    const Case& c = GetParam();
    // Declared here so that a socket made by the case stays open while all the readers run.
    std::optional<SocketFile> socket;
    const fs::path path = c.make(dir / "entry", socket);
    const std::vector<fs::path> pipes = {dir / "entry"};

    // Every way in: a stream for reading, one for updating, a descriptor, the bytes and the
    // existence check; each gives the same answer.
    struct Outcome {
        bool opened = false;
        int error = 0;
        std::string refusal;
        std::string content;
    };
    // Builds a reader for one mode. The mode is captured by value because the parameter is gone
    // when the reader runs; the path may be a reference because it lives as long as the test body.
    const auto stream = [&](const char* mode) {
        return [&path, mode] {
            Outcome o;
            const UniqueFile file = open_regular_file(path.string(), mode);
            // errno is saved straight after the open, before another call can change it.
            o.error = errno;
            o.opened = file != nullptr;
            char text[16] = {};
            if (file) o.content.assign(text, std::fread(text, 1, sizeof text, file.get()));
            return o;
        };
    };
    const std::vector<std::pair<const char*, std::function<Outcome()>>> readers = {
        {"stream", stream("rb")},
        {"update stream", stream("rb+")},
        {"descriptor", [&] {
             Outcome o;
             const int fd = open_regular_file_descriptor(path.string(), O_RDONLY);
             o.error = errno;
             o.opened = fd >= 0;
             char text[16] = {};
             if (fd >= 0) {
                 // read answers -1 on failure, which would become a huge length as size_t, so it
                 // is raised to 0 first.
                 o.content.assign(text, static_cast<std::size_t>(std::max<ssize_t>(::read(fd, text, sizeof text), 0)));
                 ::close(fd);
             }
             return o;
         }},
        {"bytes", [&] {
             Outcome o;
             const auto bytes = read_regular_file(path.string());
             o.error = errno;
             o.opened = bytes.has_value();
             if (bytes) o.content.assign(bytes->begin(), bytes->end());
             return o;
         }},
        {"existence", [&] {
             // The existence check answers only yes or no, so ENOENT is filled in for a no, and
             // the text is read separately. That lets it share the expectations of the real
             // readers.
             Outcome o;
             o.opened = file_exists(path.string());
             o.error = o.opened ? 0 : ENOENT;
             if (o.opened) o.content = test::read_file_text(path);
             return o;
         }},
    };
    for (const auto& [way, read] : readers) {
        SCOPED_TRACE(way);
        Outcome outcome;
        // A reader that waits, as a plain open of a pipe with no writer would, fails here. ASSERT
        // ends the test, since the outcome cannot be relied on after that.
        ASSERT_TRUE(test::ends_within(
            [&] {
                // The refusal is kept as text so that each way in can be compared in the same
                // manner. Other exceptions are not caught here.
                try {
                    outcome = read();
                } catch (const NotARegularFile& e) {
                    outcome.refusal = e.what();
                }
            },
            test::kRefusalLimit, pipes));
        if (c.kind == nullptr) {
            EXPECT_TRUE(outcome.opened);
            EXPECT_EQ(outcome.content, "kept text");
        } else if (std::string(c.kind).empty()) {
            // A missing file is an ordinary failed open with ENOENT, not a refusal, so nothing is
            // thrown.
            EXPECT_FALSE(outcome.opened);
            EXPECT_EQ(outcome.error, ENOENT);
            EXPECT_EQ(outcome.refusal, "");
        } else if (std::string(way) == "existence" && std::string(c.kind) == "a directory") {
            // For a directory the existence check simply answers no, while for a pipe, socket or
            // device it throws like the others.
            EXPECT_FALSE(outcome.opened) << "a directory is not a file";
            EXPECT_EQ(outcome.refusal, "");
        } else {
            EXPECT_FALSE(outcome.opened);
            // The message names the path the caller gave: for a link that is the link itself,
            // while the kind is that of its target.
            EXPECT_EQ(outcome.refusal, "File " + path.string() + " is " + c.kind + ", not a regular file");
        }
    }
}

// Links are followed before the kind is judged: one to a regular file opens, one to a pipe is
// refused as a pipe. /dev/null is refused too, although opening it would not wait, so the rule is
// about the kind of entry and not only about blocking.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegularFileTest,
    ::testing::Values(
        Case{"RegularFile",
             [](const fs::path& p, auto&) {
                 test::write_file_text(p, "kept text");
                 return p;
             },
             nullptr},
        Case{"LinkToARegularFile",
             [](const fs::path& p, auto&) {
                 test::write_file_text(p.string() + ".target", "kept text");
                 fs::create_symlink(p.string() + ".target", p.string() + ".link");
                 return fs::path(p.string() + ".link");
             },
             nullptr},
        Case{"Missing", [](const fs::path& p, auto&) { return p; }, ""},
        Case{"NamedPipe",
             [](const fs::path& p, auto&) {
                 test::make_named_pipe(p);
                 return p;
             },
             "a named pipe"},
        Case{"LinkToANamedPipe",
             [](const fs::path& p, auto&) {
                 test::make_named_pipe(p);
                 fs::create_symlink(p, p.string() + ".link");
                 return fs::path(p.string() + ".link");
             },
             "a named pipe"},
        Case{"Directory",
             [](const fs::path& p, auto&) {
                 fs::create_directory(p);
                 return p;
             },
             "a directory"},
        Case{"Socket",
             [](const fs::path& p, std::optional<SocketFile>& socket) {
                 socket.emplace(p);
                 return p;
             },
             "a socket"},
        Case{"CharacterDevice", [](const fs::path&, auto&) { return fs::path("/dev/null"); }, "a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mode that creates or truncates is a mistake of the caller and throws invalid_argument, while
// "rb" and "rb+" are taken in the tests above.
TEST(RegularFileModes, OnlyReadingModesAreTaken) {
    EXPECT_THROW(open_regular_file("/dev/null", "wb"), std::invalid_argument);
}

}  // namespace
}  // namespace telmora
