#include "command_line.hpp"

#include <limits>
#include <optional>
#include <string_view>

#include "duration.hpp"
#include "kyv_cli/cli.hpp"

namespace kyv_recrypt {
namespace {

constexpr std::string_view kHelpHelp = "Print help information";
constexpr std::string_view kVersionHelp = "Print version information";

std::string version_text() { return std::string(kProgramName) + " " + std::string(kProgramVersion); }

// Every command gets --help and -V/--version; `add` has no -h, which names its host.
void set_help_and_version(CLI::App& app, const char* help_names) {
    kyv_cli::set_help_and_version(app, help_names, std::string(kHelpHelp), version_text(), std::string(kVersionHelp));
}

// An option with one value, given at most once.
CLI::Option* value_option(CLI::App& app, const std::string& names, const std::string& help,
                          const std::string& value_name) {
    CLI::Option* option = app.add_option(names, help);
    option->expected(1);
    option->type_name("<" + value_name + ">");
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return option;
}

// A reader of a value that the connection takes literally: the client
// library would read an empty one as "the default" (the operating-system
// account, the default socket) instead of refusing it.
template <class T>
auto not_empty(std::string what) {
    return [what = std::move(what)](std::string_view value) -> support::Result<T, std::string> {
        if (value.empty()) {
            return support::unexpected(what + " must not be empty");
        }
        return T(value);
    };
}

// One host, taken as written: a socket directory (beginning with "/") or a
// host name or address. The client library would read a list in
// "a,b", and an abstract socket in "@name".
support::Result<std::string, std::string> read_host(std::string_view value) {
    if (value.empty()) {
        return support::unexpected(std::string("the host must not be empty"));
    }
    if (value.find(',') != std::string_view::npos) {
        return support::unexpected(std::string("the host must be one host, not a list"));
    }
    if (value.front() == '@') {
        return support::unexpected(
            std::string("the host must be a host name, or a socket directory that begins with \"/\""));
    }
    return std::string(value);
}

// "--name=" with nothing after "=": the parser would take the next argument
// as the value.
std::optional<std::string_view> empty_long_value(std::string_view arg) {
    if (!arg.starts_with("--") || !arg.ends_with("=")) {
        return std::nullopt;
    }
    if (arg.find('=') != arg.size() - 1) {
        return std::nullopt;
    }
    return arg.substr(0, arg.size() - 1);
}

std::string usage_error_text(std::string_view message) {
    return "error: " + std::string(message) + "\n\nFor more information try --help\n";
}

CommandLineExit usage_error(std::string_view message) { return CommandLineExit{1, {}, usage_error_text(message)}; }

}  // namespace

support::Result<std::uint16_t, std::string> parse_port(std::string_view text) {
    return kyv_cli::parse_number<std::uint16_t>(text);
}

std::variant<Opt, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app("kyv recrypt OVB cluster with new master key", std::string(kProgramName));
    set_help_and_version(app, "-h,--help");
    app.require_subcommand(0, 1);

    // Each value is read into its field as the parser checks it.
    Opt opt;
    app.add_flag("-v,--verbose", opt.verbose, "Sets logging level to Debug [default: Info]")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    value_option(app, "--data-dir", "Specifies the directory with database data", "data-dir")
        ->envname("PGDATA")
        ->required()
        ->check(kyv_cli::read_into(opt.data_dir, not_empty<std::filesystem::path>("the data directory")));

    CLI::App* add = app.add_subcommand("add", "Scan database and add it to recrypt's config");
    set_help_and_version(*add, "--help");
    AddOptions add_options;
    value_option(*add, "-d,--dbname", "Specifies the name of the database to connect to", "dbname")
        ->envname("PGDATABASE")
        ->check(kyv_cli::read_into(add_options.dbname, not_empty<std::string>("the database name")));
    value_option(*add, "-U,--username", "Connect to the database as the user username instead of the default",
                 "username")
        ->envname("PGUSER")
        ->check(kyv_cli::read_into(add_options.username, not_empty<std::string>("the user name")));
    value_option(*add, "-h,--host",
                 "Specifies the host name of the machine on which the server is running. If the value begins "
                 "with a slash, it is used as the directory for the Unix-domain socket",
                 "host")
        ->envname("PGHOST")
        ->check(kyv_cli::read_into(add_options.host, read_host));
    value_option(*add, "-p,--port",
                 "Specifies the TCP port or the local Unix-domain socket file extension on which the server is "
                 "listening for connections",
                 "port")
        ->envname("PGPORT")
        ->check(kyv_cli::read_into(add_options.port, parse_port))
        // Read as if given when the option is absent.
        ->default_str("5432")
        ->force_callback();
    CLI::Option* timeout_option =
        value_option(*add, "-t,--timeout", "Seconds to wait when attempting connection, supports \"human time\", -t 3s",
                     "timeout")
            ->check(kyv_cli::read_into(add_options.timeout, parse_duration));
    add->add_flag("--no-timeout", add_options.no_timeout, "Run app with no timeout, use instead of -t 0s")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->excludes(timeout_option);

    CLI::App* recrypt = app.add_subcommand("recrypt", "Do database reencryption");
    set_help_and_version(*recrypt, "-h,--help");
    RecryptOptions recrypt_options;
    recrypt->add_flag("-y,--assumeyes", recrypt_options.assume_yes, "automatically answer yes for all questions")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    for (int i = 1; i < argc; ++i) {
        if (const auto option = empty_long_value(argv[i])) {
            return usage_error("a value is required for '" + std::string(*option) + "' but none was supplied");
        }
    }
    const kyv_cli::Texts texts{
        .help = [](const CLI::App& command) { return command.help(); },
        .refusal = [](const CLI::App&, std::string_view message) { return usage_error_text(message); },
    };
    if (auto exit = kyv_cli::parse(app, argc, argv, texts)) {
        return *std::move(exit);
    }
    if (add->parsed()) {
        opt.command = std::move(add_options);
    } else {
        opt.command = recrypt_options;
    }
    return opt;
}

}  // namespace kyv_recrypt
