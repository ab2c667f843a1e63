#pragma once
// Local cloud peers for tests: a node program started on 127.0.0.1 on a free
// port, stopped (and waited for) when the object goes. The child also dies
// with the test process.

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace telmora::test {

class NodePeer {
public:
    // Runs `node args...` and waits up to timeout_ms for a stdout line holding
    // `ready_marker`; the port is the number after the last ':' of that line.
    // Throws std::runtime_error when the peer does not come up.
    NodePeer(const std::vector<std::string>& args, const std::string& ready_marker, int timeout_ms = 20000);
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const;  // http://127.0.0.1:<port>

private:
    void stop();

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int port_ = 0;
};

// Folder of the node packages (the build passes it to every test program).
inline std::filesystem::path node_modules() {
#ifdef TELMORA_NODE_MODULES
    return TELMORA_NODE_MODULES;
#else
    return "tools/node/node_modules";
#endif
}

// Object storage peer keeping its data in `directory`, with the given buckets made at start.
// Its account is access key "S3RVER", secret "S3RVER"; it refuses unknown access keys.
std::unique_ptr<NodePeer> start_object_storage_peer(const std::filesystem::path& directory,
                                                    const std::vector<std::string>& buckets,
                                                    const std::filesystem::path& modules = node_modules());

// In-memory database peer. A table it creates is usable only once DescribeTable calls it ACTIVE.
std::unique_ptr<NodePeer> start_database_peer(const std::filesystem::path& modules = node_modules());

}  // namespace telmora::test
