// The command line of kyv_mgr: the program options, the five subcommands and
// `help`, their help and version texts, value checks and refusals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "add.hpp"
#include "del.hpp"
#include "init.hpp"
#include "kyv_cfg/config.hpp"
#include "kyv_cli/command_line_exit.hpp"
#include "support/result.hpp"
#include "use_new.hpp"
#include "verify.hpp"

namespace kyv_mgr {

inline constexpr std::string_view kProgramName = "kyv_mgr";
inline constexpr std::string_view kProgramVersion = "1.5.1";

using Command = std::variant<InitOptions, AddOptions, DelOptions, VerifyOptions, UseNewOptions>;

// An accepted command line: every value read into its field, options that
// were not given at their defaults.
struct ManagerOptions {
    // -d/--data-dir, or PGDATA; the bytes as given.
    std::optional<std::filesystem::path> data_dir;
    bool is_key_group_new = false;
    Command command;
};

// The end of a command line that runs no subcommand (help, version, refusals).
using CommandLineExit = kyv_cli::CommandLineExit;

using CommandLineOutcome = std::variant<ManagerOptions, CommandLineExit>;

// Reads the command line (`argv[0]` is skipped). `PGDATA` is consulted for
// the data directory when `-d`/`--data-dir` is absent.
CommandLineOutcome parse_command_line(int argc, const char* const* argv);

// Readers of the option values: the value, or the refusal text. Text that is
// not valid UTF-8 is read (and quoted in the refusal) with U+FFFD in place of
// the bad bytes.
support::Result<kyv_cfg::KeyDecryptMode, std::string> read_mode(std::string_view text);
support::Result<kyv_cfg::KeyFormat, std::string> read_format(std::string_view text);
// Token serial numbers and key ids: valid UTF-8, kept as given.
support::Result<std::string, std::string> read_text(std::string_view text);

// A key index: decimal digits with an optional leading "+", in the unsigned
// 32-bit range; otherwise the standard integer parse message.
support::Result<std::uint32_t, std::string> parse_key_index(std::string_view text);

// The help text of the program (no subcommand) or of one subcommand.
std::string help_text(std::string_view command = {});

}  // namespace kyv_mgr
