#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <limits>
#include <optional>
#include <string_view>

#include "duration.hpp"

namespace kyv_recrypt {
namespace {

constexpr std::string_view help_help = "Print help information";
constexpr std::string_view version_help = "Print version information";

std::string version_text() { return std::string(program_name) + " " + std::string(program_version); }

// Every command gets --help and -V/--version; `add` has no -h, which names its host.
void add_help_and_version(CLI::App& app, const char* help_names) {
    app.set_help_flag(help_names, std::string(help_help));
    app.set_version_flag("-V,--version", version_text(), std::string(version_help));
}

CLI::Option* value_option(CLI::App& app, const std::string& names, std::string* target, const std::string& help,
                          const std::string& value_name) {
    CLI::Option* option = app.add_option(names, *target, help);
    option->type_name("<" + value_name + ">");
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return option;
}

CLI::Validator port_check() {
    return CLI::Validator(
        [](std::string& value) {
            auto port = parse_port(value);
            return port ? std::string() : std::move(port).error();
        },
        "", "port");
}

CLI::Validator duration_check() {
    return CLI::Validator(
        [](std::string& value) {
            auto duration = parse_duration(value);
            return duration ? std::string() : std::move(duration).error();
        },
        "", "duration");
}

// A value that the connection takes literally: the client library would
// read an empty one as "the default" (the operating-system account, the
// default socket) instead of refusing it.
CLI::Validator not_empty(std::string what) {
    return CLI::Validator(
        [what = std::move(what)](std::string& value) {
            return value.empty() ? what + " must not be empty" : std::string();
        },
        "", "not empty");
}

// One host, taken as written: a socket directory (beginning with "/") or a
// host name or address. The client library would read a list in
// "a,b", and an abstract socket in "@name".
CLI::Validator host_check() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (value.empty()) {
                return "the host must not be empty";
            }
            if (value.find(',') != std::string::npos) {
                return "the host must be one host, not a list";
            }
            if (value.front() == '@') {
                return "the host must be a host name, or a socket directory that begins with \"/\"";
            }
            return {};
        },
        "", "host");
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

// The innermost command that the parser had entered.
const CLI::App* innermost(const CLI::App& app) {
    const CLI::App* current = &app;
    while (!current->get_subcommands().empty()) {
        current = current->get_subcommands().front();
    }
    return current;
}

CommandLineExit usage_error(std::string_view message) {
    return CommandLineExit{1, {}, "error: " + std::string(message) + "\n\nFor more information try --help\n"};
}

}  // namespace

support::Result<std::uint16_t, std::string> parse_port(std::string_view text) {
    if (text.empty()) {
        return support::unexpected(std::string("cannot parse integer from empty string"));
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            return support::unexpected(std::string("invalid digit found in string"));
        }
    }
    unsigned result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return support::unexpected(std::string("invalid digit found in string"));
        }
        result = result * 10 + static_cast<unsigned>(c - '0');
        if (result > std::numeric_limits<std::uint16_t>::max()) {
            return support::unexpected(std::string("number too large to fit in target type"));
        }
    }
    return static_cast<std::uint16_t>(result);
}

std::variant<Opt, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app("kyv recrypt OVB cluster with new master key", std::string(program_name));
    add_help_and_version(app, "-h,--help");
    app.require_subcommand(0, 1);

    bool verbose = false;
    std::string data_dir;
    app.add_flag("-v,--verbose", verbose, "Sets logging level to Debug [default: Info]")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    value_option(app, "--data-dir", &data_dir, "Specifies the directory with database data", "data-dir")
        ->envname("PGDATA")
        ->required()
        ->check(not_empty("the data directory"));

    CLI::App* add = app.add_subcommand("add", "Scan database and add it to recrypt's config");
    add_help_and_version(*add, "--help");
    std::string dbname;
    std::string username;
    std::string host;
    std::string port = "5432";
    std::string timeout;
    bool no_timeout = false;
    CLI::Option* dbname_option =
        value_option(*add, "-d,--dbname", &dbname, "Specifies the name of the database to connect to", "dbname")
            ->envname("PGDATABASE")
            ->check(not_empty("the database name"));
    CLI::Option* username_option =
        value_option(*add, "-U,--username", &username,
                     "Connect to the database as the user username instead of the default", "username")
            ->envname("PGUSER")
            ->check(not_empty("the user name"));
    CLI::Option* host_option =
        value_option(*add, "-h,--host", &host,
                     "Specifies the host name of the machine on which the server is running. If the value begins "
                     "with a slash, it is used as the directory for the Unix-domain socket",
                     "host")
            ->envname("PGHOST")
            ->check(host_check());
    value_option(*add, "-p,--port", &port,
                 "Specifies the TCP port or the local Unix-domain socket file extension on which the server is "
                 "listening for connections",
                 "port")
        ->envname("PGPORT")
        ->default_str("5432")
        ->check(port_check());
    CLI::Option* timeout_option =
        value_option(*add, "-t,--timeout", &timeout,
                     "Seconds to wait when attempting connection, supports \"human time\", -t 3s", "timeout")
            ->check(duration_check());
    add->add_flag("--no-timeout", no_timeout, "Run app with no timeout, use instead of -t 0s")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->excludes(timeout_option);

    CLI::App* recrypt = app.add_subcommand("recrypt", "Do database reencryption");
    add_help_and_version(*recrypt, "-h,--help");
    bool assume_yes = false;
    recrypt->add_flag("-y,--assumeyes", assume_yes, "automatically answer yes for all questions")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    for (int i = 1; i < argc; ++i) {
        if (const auto option = empty_long_value(argv[i])) {
            return usage_error("a value is required for '" + std::string(*option) + "' but none was supplied");
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return CommandLineExit{0, innermost(app)->help(), {}};
    } catch (const CLI::CallForVersion& e) {
        return CommandLineExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (app.get_subcommands().empty()) {
        // Without a subcommand there is nothing to do: the help, as a usage error.
        return CommandLineExit{1, {}, app.help()};
    }

    Opt opt;
    opt.verbose = verbose;
    opt.data_dir = data_dir;
    if (add->parsed()) {
        AddOptions options;
        if (dbname_option->count() > 0) {
            options.dbname = dbname;
        }
        if (username_option->count() > 0) {
            options.username = username;
        }
        if (host_option->count() > 0) {
            options.host = host;
        }
        options.port = parse_port(port).value_or(5432);
        if (timeout_option->count() > 0) {
            options.timeout = parse_duration(timeout).value();
        }
        options.no_timeout = no_timeout;
        opt.command = options;
    } else {
        opt.command = RecryptOptions{assume_yes};
    }
    return opt;
}

}  // namespace kyv_recrypt
