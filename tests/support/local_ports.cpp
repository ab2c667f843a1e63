/*
 * Finds a free TCP port by letting the kernel choose one, and tells whether a given process
 * listens on a port. The second answer joins two views in /proc: the socket table gives the inodes
 * listening on the port, and the process's descriptor links show whether it holds one of them.
 */
#include "tests/support/local_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace telmora::test {

namespace {

// Inodes of the sockets listening on `port` at 127.0.0.1 or 0.0.0.0, from /proc/net/tcp.
std::set<std::string> listening_socket_inodes(int port) {
    const std::string loopback = fmt::format("0100007F:{:04X}", port);
    const std::string any = fmt::format("00000000:{:04X}", port);
    // The kernel's code for the LISTEN state, which leaves out connected sockets on the same port.
    constexpr const char* kListen = "0A";
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // Each queue pair and timer pair is joined by a colon into one token, which makes the
        // inode the tenth.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state == kListen && (local == loopback || local == any)) inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

int free_local_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(fmt::format("socket failed: {}", std::strerror(errno)));
    // Zeroed, so sin_port is 0 and bind picks a free port, which getsockname then reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const std::string why = std::strerror(errno);
        close(fd);
        throw std::runtime_error("No free local port: " + why);
    }
    // The port is only free at this moment; the caller must be ready for another process to take
    // it.
    close(fd);
    return ntohs(address.sin_port);
}

bool listens_on(pid_t pid, int port) {
    const std::set<std::string> inodes = listening_socket_inodes(port);
    if (inodes.empty()) return false;
    std::error_code error;
    // A process that has gone, or whose descriptors may not be read, sets the error and gives
    // false instead of throwing.
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), error), end; !error && it != end;
         it.increment(error)) {
        // For a socket the link text is its inode in brackets: from the 14 characters of
        // socket:[12345], the code below drops the first 8 and the last, leaving 12345.
        const std::string target = std::filesystem::read_symlink(it->path(), error).string();
        if (error) {
            error.clear();  // closed meanwhile
            continue;
        }
        // "socket:[12345]"
        if (target.rfind("socket:[", 0) == 0 && target.size() > 9 &&
            inodes.count(target.substr(8, target.size() - 9)) > 0)
            return true;
    }
    return false;
}

}  // namespace telmora::test
