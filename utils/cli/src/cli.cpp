/*
 * Turns a CLI11 parse into either a CommandLineExit or a go-ahead. parse maps CLI11's help,
 * version and parse-error exceptions to exit statuses and texts, wording help and refusals for the
 * deepest subcommand that innermost finds.
 */
#include "kyv_cli/cli.hpp"

namespace kyv_cli {
namespace {

// The innermost command that the parser had entered.
const CLI::App& innermost(const CLI::App& app) {
    const CLI::App* current = &app;
    // Follows the first parsed subcommand at each level; with none parsed, app itself is returned.
    while (!current->get_subcommands().empty()) {
        current = current->get_subcommands().front();
    }
    return *current;
}

}  // namespace

void set_help_and_version(CLI::App& command, const std::string& help_names, const std::string& help_description,
                          const std::string& version_line, const std::string& version_description) {
    command.set_help_flag(help_names, help_description);
    command.set_version_flag("-V,--version", version_line, version_description);
}

std::optional<CommandLineExit> parse(CLI::App& app, int argc, const char* const* argv, const Texts& texts) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return CommandLineExit{0, texts.help(innermost(app)), {}};
    } catch (const CLI::CallForVersion& e) {
        return CommandLineExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        return CommandLineExit{1, {}, texts.refusal(innermost(app), e.what())};
    }
    if (app.get_subcommands().empty()) {
        // Nothing to do: the whole help, as a refusal.
        return CommandLineExit{1, {}, texts.help(app)};
    }
    return std::nullopt;
}

}  // namespace kyv_cli
