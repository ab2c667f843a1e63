#pragma once
// A local web server for download tests: nginx on 127.0.0.1 with a plain and a
// self-signed TLS port, serving the files of its www folder under several
// behaviours, started on free ports and stopped (and waited for) by pid.
//   /files/    the files
//   /slow/     the files at a limited rate
//   /norange/  the files, ignoring byte ranges (always 200 with the whole file)
//   /redirect/ 302 to /files/ of the same name
//   /missing/  404        /error/  500
//   /to-file/  302 to a file:// URL of the same file
// Every request is logged with its Range header.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/temp_dir.h"

namespace telmora::test {

struct NginxRequest {
    std::string method;
    std::string uri;
    int status = 0;
    std::string range;  // the Range header, empty when none was sent
    std::uint64_t body_bytes = 0;
};

class NginxPeer {
public:
    // Throws std::runtime_error when nginx does not come up.
    explicit NginxPeer(const std::string& slow_rate = "64k");
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // False when the nginx program is not installed (the test then skips).
    static bool available();

    std::string http_url() const;   // http://127.0.0.1:<port>
    std::string https_url() const;  // https://127.0.0.1:<tls port>, self-signed
    // Folder whose files every location serves.
    std::filesystem::path www() const { return dir_ / "www"; }
    // Requests logged so far, in order. nginx logs a request just after answering it,
    // so a client may see the answer first: `at_least` waits (up to 5 s) for that many.
    std::vector<NginxRequest> requests(std::size_t at_least = 0) const;

private:
    // Starts nginx on two new free ports; empty when it listens on both, else why not.
    std::string start_once();
    void stop();
    std::vector<NginxRequest> logged_requests() const;

    TempDir dir_;
    std::string slow_rate_;
    pid_t pid_ = -1;
    int port_ = 0;
    int tls_port_ = 0;
};

}  // namespace telmora::test
