// The command-line glue that kyv_mgr and kyv_recrypt share over CLI11: the
// help and version flags, how a parse ends a run that runs nothing (help,
// version, refusals), and values read once, by the parser, into their typed
// fields.
#pragma once

#include <CLI/CLI.hpp>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_cli/command_line_exit.hpp"
#include "support/number.hpp"
#include "support/result.hpp"

namespace kyv_cli {

// Gives `command` its help flag, named by `help_names` ("-h,--help", or
// "--help" where -h names another option), and -V/--version, which prints
// `version_line`.
void set_help_and_version(CLI::App& command, const std::string& help_names, const std::string& help_description,
                          const std::string& version_line, const std::string& version_description);

// How a program words what it prints instead of running: the help of a
// command, and the text on standard error that refuses a command line for
// `message`, in the command the parser had entered.
struct Texts {
    std::function<std::string(const CLI::App& command)> help;
    std::function<std::string(const CLI::App& command, std::string_view message)> refusal;
};

// Parses `argv` (`argv[0]` is skipped) with `app`, whose subcommands run one
// at a time. Ends the run on a request for help (status 0, the help of the
// innermost command given on standard output), a request for the version
// (status 0, its line), a refused command line (status 1, the refusal) and a
// command line without a subcommand (status 1, the program's help on
// standard error); nothing when a subcommand is to run.
std::optional<CommandLineExit> parse(CLI::App& app, int argc, const char* const* argv, const Texts& texts);

// A check for CLI::Option::check that reads each value of the option with
// `read` (std::string_view to a Result of the typed value or the refusal
// text) and keeps the value read in `target`, which must outlive the parse.
template <class T, class Read>
CLI::Validator read_into(T& target, Read read) {
    return CLI::Validator(
        [&target, read = std::move(read)](std::string& text) -> std::string {
            auto value = read(std::string_view(text));
            if (!value) {
                return std::move(value).error();
            }
            target = std::move(value).value();
            return {};
        },
        "", "");
}

// An unsigned number as both command lines take it: decimal digits, maybe
// after one "+", within the type; refused with the fault's text ("invalid
// digit found in string" and the like).
template <std::unsigned_integral T>
support::Result<T, std::string> parse_number(std::string_view text) {
    return support::parse_decimal<T>(text, {.plus = true}).transform_error([](support::NumberError error) {
        return std::string(support::number_error_text(error));
    });
}

}  // namespace kyv_cli
