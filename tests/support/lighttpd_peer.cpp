/*
 * Runs a real lighttpd process with certificates made on the spot by openssl, and watches it until
 * it is ready. The constructor first creates the CA and the two certificates it signs, then tries
 * up to three times to write a configuration with fresh ports and start the server. Readiness is
 * read from the process's own sockets, so another program on the same port is not mistaken for it.
 * Keys, configuration and logs share one temporary folder, and pid_ is -1 whenever no child is
 * owned.
 */
#include "tests/support/lighttpd_peer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/child_processes.h"
#include "tests/support/file_contents.h"
#include "tests/support/local_ports.h"
#include "tests/support/wait_until.h"

namespace telmora::test {

namespace fs = std::filesystem;

namespace {

// Full paths, because execv does not search PATH.
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kTlsModule = "/usr/lib/lighttpd/mod_openssl.so";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Forks and execs `program` with `args`, its standard streams on /dev/null.
pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_text, which must not change or grow until execv has used
    // them.
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    // Taken before the fork, so that the child can compare it with its own parent.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(fmt::format("fork failed: {}", std::strerror(errno)));
    if (pid == 0) {
        // The kernel kills the child when the parent dies, so a crashed test leaves no server
        // behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent pid shows this.
        if (getppid() != parent) _exit(127);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    return pid;
}

void run(const std::string& program, const std::vector<std::string>& args) {
    const pid_t pid = spawn(program, args);
    int status = 0;
    // A signal may interrupt the wait, which does not mean that the child has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that could not be executed also ends up here, through the child's exit status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("{} {} failed", program, args.empty() ? "" : args.front()));
    }
}

// -nodes leaves the key without a passphrase, so nothing has to prompt for one.
void make_key_and_request(const fs::path& dir, const std::string& name, const std::string& subject) {
    run(kOpenssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", subject,
                   "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".csr")).string()});
}

// Needs the request from make_key_and_request and the CA files in the same folder. The alternative
// names go through an extension file because the request was made without them.
void sign(const fs::path& dir, const std::string& name, const std::string& alt_names) {
    write_file_text(dir / (name + ".ext"), "subjectAltName=" + alt_names + "\n");
    run(kOpenssl, {"x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA", (dir / "ca.pem").string(),
                   "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
                   (dir / (name + ".ext")).string(), "-out", (dir / (name + ".pem")).string()});
}

}  // namespace

bool LighttpdPeer::available() {
    // The two programs must be executable, while the module is only loaded and so need only be
    // readable.
    return access(kLighttpd, X_OK) == 0 && access(kTlsModule, R_OK) == 0 && access(kOpenssl, X_OK) == 0;
}

LighttpdPeer::LighttpdPeer(const fs::path& root) {
    if (!available()) throw std::runtime_error("lighttpd with its TLS module is not installed");
    const fs::path dir = state_.path();
    // The self-signed root comes first, as both sign calls below read its key and certificate.
    run(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                   "2", "-subj", "/CN=Telmora test CA", "-keyout", (dir / "ca.key").string(), "-out",
                   (dir / "ca.pem").string()});
    make_key_and_request(dir, "server", "/CN=localhost");
    sign(dir, "server", "IP:127.0.0.1,DNS:localhost");
    // Signed by the same CA, so a client that trusts ca.pem can reject this certificate only for
    // its host name.
    make_key_and_request(dir, "other", "/CN=other.invalid");
    sign(dir, "other", "DNS:other.invalid");
    ca_file_ = dir / "ca.pem";

    // A port found free may be taken before lighttpd binds it; try again with new ones.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once(fs::absolute(root))) return;
    }
    throw std::runtime_error(fmt::format("lighttpd did not start; see {}", (dir / "error.log").string()));
}

bool LighttpdPeer::start_once(const fs::path& root) {
    const fs::path dir = state_.path();
    http_port_ = free_local_port();
    https_port_ = free_local_port();
    wrong_host_port_ = free_local_port();
    // Filled with port, certificate and key in that order. Doubled braces come out as single ones,
    // and fmt::runtime is needed below because the string is not a compile-time constant.
    const std::string tls_block =
        "$SERVER[\"socket\"] == \"127.0.0.1:{}\" {{\n"
        "  ssl.engine = \"enable\"\n  ssl.pemfile = \"{}\"\n  ssl.privkey = \"{}\"\n}}\n";
    std::string conf = fmt::format(
        "server.modules = (\"mod_openssl\", \"mod_accesslog\", \"mod_dirlisting\")\n"
        "server.document-root = \"{}\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = {}\n"
        "server.errorlog = \"{}\"\n"
        "dir-listing.activate = \"enable\"\n"
        "accesslog.filename = \"{}\"\n"
        "accesslog.format = \"%r %>s %b \\\"%{{Range}}i\\\"\"\n",
        root.string(), http_port_, (dir / "error.log").string(), (dir / "access.log").string());
    conf += fmt::format(fmt::runtime(tls_block), https_port_, (dir / "server.pem").string(),
                        (dir / "server.key").string());
    conf += fmt::format(fmt::runtime(tls_block), wrong_host_port_, (dir / "other.pem").string(),
                        (dir / "other.key").string());
    write_file_text(dir / "lighttpd.conf", conf);
    // Empties the log, so that a retry does not start with lines from an earlier attempt.
    write_file_text(dir / "access.log", "");

    // -D keeps lighttpd in the foreground; otherwise it would detach and pid_ would not be the
    // process that holds the sockets.
    pid_ = spawn(kLighttpd, {"-D", "-f", (dir / "lighttpd.conf").string()});
    // Ready when the process started here holds the listening sockets, not when
    // something answers on the ports.
    bool exited = false;
    const bool settled = wait_until(
        [&] {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the server runs and its pid once it has ended,
            // which also reaps it.
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || (listens_on(pid_, http_port_) && listens_on(pid_, https_port_) &&
                              listens_on(pid_, wrong_host_port_));
        },
        std::chrono::seconds(10), nullptr, std::chrono::milliseconds(10));
    if (settled && !exited) return true;
    // Already reaped, so the number may soon belong to another process and must not be signalled.
    if (exited) pid_ = -1;
    // On a timeout the server may still be running. It has to be ended here, as the next attempt
    // overwrites pid_ and a throwing constructor runs no destructor.
    stop();
    return false;
}

LighttpdPeer::~LighttpdPeer() { stop(); }

// May run more than once, since the destructor calls it after an explicit stop; end_child then
// receives -1.
void LighttpdPeer::stop() {
    end_child(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

std::string LighttpdPeer::stop_and_read_access_log() {
    stop();
    return read_file_text(state_.path() / "access.log");
}

std::string LighttpdPeer::http_url() const { return fmt::format("http://127.0.0.1:{}", http_port_); }
std::string LighttpdPeer::https_url() const { return fmt::format("https://127.0.0.1:{}", https_port_); }
std::string LighttpdPeer::wrong_host_url() const { return fmt::format("https://127.0.0.1:{}", wrong_host_port_); }

}  // namespace telmora::test
