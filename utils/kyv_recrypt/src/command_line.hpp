// The command line of kyv_recrypt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kyv_cli/command_line_exit.hpp"
#include "options.hpp"

namespace kyv_recrypt {

inline constexpr std::string_view kProgramName = "kyv_reqcrypt";
inline constexpr std::string_view kProgramVersion = "1.5.1";

// The end of a command line that runs nothing: help, version or a usage
// error, with what to print on each stream and the exit status.
using CommandLineExit = kyv_cli::CommandLineExit;

// Reads the command line (argv[0] is skipped); PGDATA, PGDATABASE, PGUSER,
// PGHOST and PGPORT stand in for options that are not given.
std::variant<Opt, CommandLineExit> parse_command_line(int argc, const char* const* argv);

// Value checks: nothing for an accepted value, else the reason.
support::Result<std::uint16_t, std::string> parse_port(std::string_view text);

}  // namespace kyv_recrypt
