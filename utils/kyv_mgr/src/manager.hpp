// The program entry of kyv_mgr: start-up order, the parsed command line and
// the dispatch to one subcommand.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "add.hpp"
#include "command_line.hpp"
#include "del.hpp"
#include "init.hpp"
#include "use_new.hpp"
#include "verify.hpp"

namespace kyv_mgr {

using Command = std::variant<InitOptions, AddOptions, DelOptions, VerifyOptions, UseNewOptions>;

struct ManagerOptions {
    // -d/--data-dir, or PGDATA; the bytes as given.
    std::optional<std::filesystem::path> data_dir;
    bool is_key_group_new = false;
    Command command;
};

// The typed options of an accepted command line. The parser has refused every
// value that would not convert.
ManagerOptions to_manager_options(RawCommandLine raw);

// Registers the catalogs, reads the command line, runs one subcommand and
// prints its failure; returns the exit status.
int run_manager(int argc, const char* const* argv);

}  // namespace kyv_mgr
