// A throw-away PostgreSQL cluster for tests: initdb into a scratch directory,
// started on a private Unix socket directory, stopped and removed at the end,
// also when the test fails. When the tests run as root, the server's commands
// run as the `postgres` user.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace testing_support {

class PgCluster {
public:
    // Runs initdb; throws std::runtime_error (with initdb's output) on failure.
    PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;
    ~PgCluster();

    // True when the PostgreSQL server programs are installed.
    static bool available();
    // The directory of initdb, pg_ctl and postgres ($KYV_PG_BINDIR or the
    // Debian location of version 15).
    static std::filesystem::path bin_dir();

    // Starts the server and waits until it accepts connections; throws on failure.
    void start();
    // Stops the server (fast shutdown) and waits; throws on failure.
    void stop();
    bool running() const noexcept { return running_; }

    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    const std::filesystem::path& socket_dir() const noexcept { return socket_dir_; }
    int port() const noexcept { return port_; }
    // The user the server runs as (the connecting superuser name too).
    std::string user() const;

    // Runs one SQL statement with psql against database `db`; returns its
    // standard output (unaligned, tuples only). Throws on failure.
    std::string psql(const std::string& sql, const std::string& db = "postgres") const;

private:
    // Runs a server program, as `postgres` when we are root.
    std::string run_server_command(const std::string& program, const std::vector<std::string>& args) const;

    TempDir root_;
    std::filesystem::path data_dir_;
    std::filesystem::path socket_dir_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace testing_support
