// The command line of kyv_mgr: the program options, the five subcommands and
// `help`, their help and version texts, value checks and refusals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace kyv_mgr {

inline constexpr std::string_view program_name = "kyv_mgr";
inline constexpr std::string_view program_version = "1.5.1";

// The values of one accepted command line, still as text. Options with a
// default are always present; an option without default is present only when
// it was given. Values are the bytes the operating system gave.
struct RawCommandLine {
    std::optional<std::string> data_dir;
    bool is_key_group_new = false;
    // The subcommand: "init", "add", "del", "verify" or "use-new".
    std::string command;
    // Keyed by value name: "mode", "num", "master-key", "master-key-format",
    // "key", "key-format", "pkcs11-module-path", "token-serial-number",
    // "token-key-id".
    std::map<std::string, std::string, std::less<>> values;
    // Flags of the subcommand that were given, by long name without dashes ("quiet").
    std::set<std::string, std::less<>> flags;

    const std::string* value(std::string_view name) const;
};

// The end of a command line that runs no subcommand: what to print on each
// stream and the exit status (help, version, refusals).
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

using CommandLineOutcome = std::variant<RawCommandLine, CommandLineExit>;

// Reads the command line (`argv[0]` is skipped). `PGDATA` is consulted for
// the data directory when `-d`/`--data-dir` is absent.
CommandLineOutcome parse_command_line(int argc, const char* const* argv);

// Value checks of the options; each gives nothing for an accepted value or the
// refusal text. Text that is not valid UTF-8 is checked (and quoted in the
// refusal) with U+FFFD in place of the bad bytes.
std::optional<std::string> check_mode(std::string_view value);
std::optional<std::string> check_format(std::string_view value);
std::optional<std::string> check_key_index(std::string_view value);
std::optional<std::string> check_text(std::string_view value);

// A key index: decimal digits with an optional leading "+", in the unsigned
// 32-bit range; otherwise the standard integer parse message.
support::Result<std::uint32_t, std::string> parse_key_index(std::string_view text);

// The help text of the program (no subcommand) or of one subcommand.
std::string help_text(std::string_view command = {});

}  // namespace kyv_mgr
