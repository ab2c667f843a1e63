/*
 * Runs a real nginx as a child process inside a temporary folder and reads its access log back as
 * request records. The constructor prepares the folders and the certificate once, then lets
 * start_once choose ports, write the configuration, fork and wait, up to three times. The log
 * format in the configuration and the parser in logged_requests form a pair: field order and
 * separator must change together. pid_ is -1 whenever no child is left to end.
 */
#include "tests/support/nginx_peer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/child_processes.h"
#include "tests/support/local_ports.h"
#include "tests/support/wait_until.h"

namespace telmora::test {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// Doubled braces come out as the single braces of nginx's syntax, and single ones are filled by
// fmt. Started as root, nginx would hand its workers to an unprivileged user who may be refused
// the files of the temporary folder, hence the extra `user root;` line. The temp paths point into
// the folder because the built-in ones may not be writable for an ordinary user.
std::string config_text(const std::filesystem::path& dir, int port, int tls_port, const std::string& slow_rate) {
    const std::string d = dir.string();
    return fmt::format(R"({user}worker_processes 1;
error_log {d}/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format telmora '$request_method|$uri|$status|$http_range|$body_bytes_sent';
  access_log {d}/access.log telmora;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {d}/cert.pem;
    ssl_certificate_key {d}/key.pem;
    location /files/ {{ alias {d}/www/; }}
    location /slow/ {{ alias {d}/www/; limit_rate {slow_rate}; }}
    location /norange/ {{ alias {d}/www/; max_ranges 0; }}
    location ~ ^/redirect/(.*)$ {{ return 302 /files/$1; }}
    location /missing/ {{ return 404; }}
    location /error/ {{ return 500; }}
    location ~ ^/to-file/(.*)$ {{ return 302 file://{d}/www/$1; }}
    location ~ ^/loop/(.*)$ {{ return 302 /loop/$1; }}
  }}
}}
)",
                       fmt::arg("user", geteuid() == 0 ? "user root;\n" : ""), fmt::arg("d", d), fmt::arg("port", port),
                       fmt::arg("tls_port", tls_port), fmt::arg("slow_rate", slow_rate));
}

}  // namespace

bool NginxPeer::available() { return access(kNginx, X_OK) == 0; }

NginxPeer::NginxPeer(const std::string& slow_rate) : slow_rate_(slow_rate) {
    const auto& d = dir_.path();
    std::filesystem::create_directories(d / "www");
    std::filesystem::create_directories(d / "tmp");
    // -nodes leaves the key without a passphrase, which nginx could not ask for here. The single
    // quotes keep a folder path with spaces in one shell argument.
    const std::string certificate = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-keyout '{0}/key.pem' -out '{0}/cert.pem' >/dev/null 2>&1",
        d.string());
    if (std::system(certificate.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    // A port found free may be taken before nginx binds it; try again with new ones.
    std::string failure;
    // An empty string from start_once means success. Every attempt uses the same folder and nginx
    // appends to its error log, so the text thrown after the third attempt can hold messages of
    // the earlier ones too.
    for (int attempt = 0; attempt < 3; ++attempt) {
        failure = start_once();
        if (failure.empty()) return;
    }
    throw std::runtime_error("nginx did not start: " + failure);
}

std::string NginxPeer::start_once() {
    const auto& d = dir_.path();
    port_ = free_local_port();
    tls_port_ = free_local_port();
    {
        // The inner scope closes the stream, so the configuration is completely on disk before
        // nginx opens it.
        std::ofstream config(d / "nginx.conf");
        config << config_text(d, port_, tls_port_, slow_rate_);
    }

    // All strings are built before the fork: another thread may hold the allocator's lock at that
    // moment, and the child, which has only the forking thread, would then wait for it forever.
    const std::string prefix = d.string() + "/";
    const std::string error_log = (d / "error.log").string();
    const std::string conf = (d / "nginx.conf").string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is set only after the fork. If the parent ended in between, no signal
        // would come, but getppid then gives another pid than the one noted before, and the child
        // leaves by itself.
        if (getppid() != parent) _exit(127);
        // "daemon off;" keeps nginx in the forked process. Otherwise it would move to the
        // background under a new pid, and pid_ would name a process that has already ended.
        execl(kNginx, "nginx", "-p", prefix.c_str(), "-e", error_log.c_str(), "-c", conf.c_str(), "-g",
              "daemon off;", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which must not run or be written twice.
        _exit(127);
    }
    // Ready when the process started here holds both listening sockets, not when
    // something answers on the ports.
    bool exited = false;
    const bool settled = wait_until(
        [&] {
            int status = 0;
            // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. An
            // early exit, for example on a taken port, thus ends the wait without using up the 10
            // s.
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || (listens_on(pid_, port_) && listens_on(pid_, tls_port_));
        },
        std::chrono::seconds(10), nullptr, std::chrono::milliseconds(10));
    if (settled && !exited) return {};
    // waitpid has already collected this child, so its pid may be given to another process and
    // must not reach end_child.
    if (exited) pid_ = -1;
    stop();
    std::ifstream log(error_log);
    std::stringstream text;
    text << log.rdbuf();
    // The result must not be empty here, since the constructor would take that for a running
    // server.
    return text.str().empty() ? std::string("no listening sockets within 10 s") : text.str();
}

NginxPeer::~NginxPeer() { stop(); }

void NginxPeer::stop() {
    end_child(pid_, std::chrono::seconds(3));
    pid_ = -1;
}

std::string NginxPeer::http_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string NginxPeer::https_url() const { return fmt::format("https://127.0.0.1:{}", tls_port_); }

// Rereads the whole log at each poll. When the time runs out, the requests found so far are
// returned without an error, so the caller has to check the count.
std::vector<NginxRequest> NginxPeer::requests(std::size_t at_least) const {
    std::vector<NginxRequest> result;
    (void)wait_until(
        [&] {
            result = logged_requests();
            return result.size() >= at_least;
        },
        std::chrono::seconds(5), nullptr, std::chrono::milliseconds(10));
    return result;
}

std::vector<NginxRequest> NginxPeer::logged_requests() const {
    std::vector<NginxRequest> result;
    std::ifstream log(dir_.path() / "access.log");
    std::string line;
    // A line "GET|/files/a.bin|206|bytes=0-99|100" gives status 206, range "bytes=0-99" and 100
    // body bytes. nginx writes "-" for a header that was not sent, which becomes an empty range.
    // Lines with fewer than five fields are passed over.
    while (std::getline(log, line)) {
        std::vector<std::string> parts;
        std::stringstream fields(line);
        std::string part;
        while (std::getline(fields, part, '|')) parts.push_back(part);
        if (parts.size() < 5) continue;
        NginxRequest r;
        r.method = parts[0];
        r.uri = parts[1];
        r.status = std::atoi(parts[2].c_str());
        r.range = parts[3] == "-" ? "" : parts[3];
        r.body_bytes = std::strtoull(parts[4].c_str(), nullptr, 10);
        result.push_back(std::move(r));
    }
    return result;
}

}  // namespace telmora::test
