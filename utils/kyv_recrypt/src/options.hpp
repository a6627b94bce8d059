// The parsed command line of kyv_recrypt and the options of its subcommands.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "support/result.hpp"

namespace kyv_recrypt {

class AddError;
namespace recrypt {
class Error;
}

// The options of `add`: where and as whom to connect.
struct AddOptions {
    std::optional<std::string> dbname;
    std::optional<std::string> username;
    // Host name or address, or (beginning with "/") the directory of the server's socket.
    std::optional<std::string> host;
    std::uint16_t port = 5432;
    std::optional<std::chrono::nanoseconds> timeout;
    bool no_timeout = false;

    // Records the encrypted objects of one database of the running cluster
    // in the data directory's kyv_recrypt.toml (add.cpp).
    support::Result<void, AddError> run(const std::filesystem::path& data_dir) const;
};

// The options of `recrypt`.
struct RecryptOptions {
    bool assume_yes = false;

    // Re-encrypts the recorded files of the shut-down cluster (recrypt.cpp).
    support::Result<void, recrypt::Error> run(const std::filesystem::path& data_dir) const;

    // Asks on `out` whether to go on and reads the answer from `in`: true
    // for "y", false for "n" (blanks around and letter case do not matter);
    // any other answer asks again. The end of input is a ReadAnswer failure.
    support::Result<bool, recrypt::Error> ask_continue(std::FILE* in, std::FILE* out) const;
};

struct Opt {
    bool verbose = false;
    std::filesystem::path data_dir;
    std::variant<AddOptions, RecryptOptions> command;
};

}  // namespace kyv_recrypt
