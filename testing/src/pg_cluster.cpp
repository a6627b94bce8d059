/*
 * Builds a throwaway PostgreSQL cluster in a temporary directory. The constructor runs initdb with
 * trust authentication, start and stop drive pg_ctl, and psql runs one SQL command over a Unix
 * socket in the cluster's own socket directory. Server programs come from KYV_PG_BINDIR or a fixed
 * default directory. When the tests run as root, the directories are handed to the postgres
 * account and initdb and pg_ctl run as that user through runuser. running_ records whether the
 * server was started, so the destructor can stop it.
 */
#include "testing/pg_cluster.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/process.hpp"

namespace testing_support {
namespace {

bool is_root() { return geteuid() == 0; }

// A TCP port that nothing listens on right now; the server uses it only to
// name its socket file, since it listens on no TCP address.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        // Fixed fallback when no socket can be made. Binding port 0 on loopback lets the kernel
        // choose a free port, which getsockname reads back; if either call fails, the fallback is
        // kept.
        return 54329;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 54329;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// Does nothing unless running as root. Otherwise it chowns the path to the postgres account, and
// it throws when that account is missing or chown fails.
void give_to_postgres(const std::filesystem::path& path) {
    if (!is_root()) {
        return;
    }
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) {
        throw std::runtime_error("no postgres user");
    }
    if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::runtime_error("chown " + path.string() + " failed");
    }
}

}  // namespace

std::filesystem::path PgCluster::bin_dir() {
    const char* env = std::getenv("KYV_PG_BINDIR");
    return env != nullptr && *env != '\0' ? std::filesystem::path(env)
                                          : std::filesystem::path("/usr/lib/postgresql/15/bin");
}

// True only when initdb and pg_ctl both exist in bin_dir() and, under root, a postgres account
// exists; a filesystem error counts as missing. Tests call this first so they can skip.
bool PgCluster::available() {
    std::error_code ec;
    return std::filesystem::exists(bin_dir() / "initdb", ec) && std::filesystem::exists(bin_dir() / "pg_ctl", ec) &&
           (!is_root() || getpwnam("postgres") != nullptr);
}

// Role name passed to initdb -U and psql -U. It is the caller's login name, or "postgres" under
// root or when the caller has no passwd entry.
std::string PgCluster::user() const {
    if (is_root()) {
        return "postgres";
    }
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "postgres";
}

// Order matters here: the socket directory and ownership are set up before initdb, which may run
// as postgres and must be able to write into root_. The port is chosen once, here, and every later
// start reuses it.
PgCluster::PgCluster() : root_("kyv-pg-") {
    data_dir_ = root_.path() / "data";
    socket_dir_ = root_.path() / "sock";
    std::filesystem::create_directory(socket_dir_);
    give_to_postgres(root_.path());
    give_to_postgres(socket_dir_);
    port_ = free_port();
    run_server_command(
        "initdb", {"-D", data_dir_.string(), "-A", "trust", "-U", user(), "--no-sync", "-E", "UTF8", "--locale=C"});
}

// Stops only a server that was started. Any exception is swallowed because a destructor must not
// throw.
PgCluster::~PgCluster() {
    if (running_) {
        try {
            stop();
        } catch (...) {
            // The directory goes away regardless; nothing more can be done here.
        }
    }
}

void PgCluster::start() {
    // An empty listen_addresses turns TCP off, so clients can reach the server only through the
    // socket in socket_dir_. With -w, pg_ctl waits up to 60 seconds; on failure it throws before
    // running_ is set.
    const std::string opts = "-c listen_addresses='' -c unix_socket_directories='" + socket_dir_.string() + "' -p " +
                             std::to_string(port_) + " -c fsync=off";
    run_server_command("pg_ctl", {"-D", data_dir_.string(), "-o", opts, "-l", (root_.path() / "server.log").string(),
                                  "-w", "-t", "60", "start"});
    running_ = true;
}

void PgCluster::stop() {
    run_server_command("pg_ctl", {"-D", data_dir_.string(), "-m", "fast", "-w", "-t", "60", "stop"});
    running_ = false;
}

// -X skips psqlrc, and -A with -t prints bare unaligned rows, so "select 1+1" yields "2\n".
// ON_ERROR_STOP turns an SQL error into a nonzero exit, which throws with psql's stderr. psql runs
// as the caller even under root.
std::string PgCluster::psql(const std::string& sql, const std::string& db) const {
    ProcessOptions options;
    const std::string psql_bin = (bin_dir() / "psql").string();
    const auto r = run_process(psql_bin,
                               {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socket_dir_.string(), "-p",
                                std::to_string(port_), "-U", user(), "-d", db, "-c", sql},
                               options);
    if (r.exit_code != 0) {
        throw std::runtime_error("psql failed: " + r.err);
    }
    return r.out;
}

// Shared runner for initdb and pg_ctl. It works from root_ with a 120-second timeout, returns
// stdout, and throws on a nonzero exit with both output streams in the message.
std::string PgCluster::run_server_command(const std::string& program, const std::vector<std::string>& args) const {
    const std::string exe = (bin_dir() / program).string();
    ProcessOptions options;
    options.cwd = root_.path();
    options.timeout_seconds = 120;
    ProcessResult r;
    if (is_root()) {
        std::vector<std::string> full{"-u", "postgres", "--", exe};
        full.insert(full.end(), args.begin(), args.end());
        r = run_process("/usr/sbin/runuser", full, options);
    } else {
        r = run_process(exe, args, options);
    }
    if (r.exit_code != 0) {
        throw std::runtime_error(program + " failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err);
    }
    return r.out;
}

}  // namespace testing_support
