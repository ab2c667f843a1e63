#pragma once
// A lighttpd server on 127.0.0.1 serving one folder, for tests of HTTP backends.
// Three free ports: plain HTTP; TLS with a certificate for 127.0.0.1 and localhost
// signed by a test CA made afresh by the openssl CLI; TLS with a certificate of
// another host name from the same CA. Directory listings are on, and every request
// is logged as `%r %>s %b "%{Range}i"`. The server runs in the foreground as a
// child owned by this object, which stops it by pid.

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace telmora::test {

class LighttpdPeer {
public:
    // False when lighttpd or its TLS module is not installed (tests then skip).
    static bool available();

    // Throws std::runtime_error when the server does not come up.
    explicit LighttpdPeer(const std::filesystem::path& root);
    ~LighttpdPeer();
    LighttpdPeer(const LighttpdPeer&) = delete;
    LighttpdPeer& operator=(const LighttpdPeer&) = delete;

    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    int wrong_host_port() const { return wrong_host_port_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

    std::string http_url() const;        // http://127.0.0.1:<port>
    std::string https_url() const;       // https://127.0.0.1:<port>
    std::string wrong_host_url() const;  // https://127.0.0.1:<port>, certificate of another host

    // Stops the server (which writes out its access log) and returns the log.
    std::string stop_and_read_access_log();
    void stop();

private:
    bool start_once(const std::filesystem::path& root);

    TempDir state_;
    std::filesystem::path ca_file_;
    pid_t pid_ = -1;
    int http_port_ = 0;
    int https_port_ = 0;
    int wrong_host_port_ = 0;
};

}  // namespace telmora::test
