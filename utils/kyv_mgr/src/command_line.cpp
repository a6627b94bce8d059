#include "command_line.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kyv_cli/cli.hpp"
#include "support/text.hpp"

namespace kyv_mgr {
namespace {

// Binds an option to its field in the options of its command: the parser
// reads each value (a flag's "true") into the field as it checks it, and
// refuses a value that cannot be read with the reader's text.
using Bind = void (*)(CLI::Option&, Command&);

// The options type that a pointer to one of its members belongs to.
template <class Field>
struct OwnerOf;
template <class Options, class T>
struct OwnerOf<T Options::*> {
    using type = Options;
};

// The Bind of the field `Field`, whose values `Read` reads.
template <auto Field, auto Read>
void bind_field(CLI::Option& option, Command& command) {
    using Options = typename OwnerOf<decltype(Field)>::type;
    option.check(kyv_cli::read_into(std::get<Options>(command).*Field, Read));
}

support::Result<std::filesystem::path, std::string> read_path(std::string_view text) {
    return std::filesystem::path(text);
}

support::Result<bool, std::string> read_flag(std::string_view /*text*/) { return true; }

// One option or positional argument as the help shows it and the parser takes it.
struct OptionSpec {
    std::string_view short_name;  // "-m", or empty
    std::string_view long_name;   // "--mode"; empty for a positional argument
    std::string_view value_name;  // "mode"; empty for a flag
    std::string_view help;
    // Read into the field when the option is not given.
    std::string_view default_value = {};
    std::string_view env = {};
    // Null for the program's own options and for `help`'s argument.
    Bind bind = nullptr;
    bool required = false;

    bool positional() const { return long_name.empty(); }
    bool flag() const { return value_name.empty(); }
};

struct CommandSpec {
    std::string_view name;
    std::string_view about;
    // Shown at the top of the subcommand's own help instead of `about`.
    std::string_view long_about;
    std::vector<OptionSpec> options;
    // The options of the subcommand before the command line is read; null
    // for the program and for `help`.
    Command (*make_options)() = nullptr;
};

template <class Options>
Command make() {
    return Options{};
}

// `spec`, read into `Field` by `Read`.
template <auto Field, auto Read>
OptionSpec into(OptionSpec spec) {
    spec.bind = &bind_field<Field, Read>;
    return spec;
}

constexpr std::string_view kHelpHelp = "Prints help information";
constexpr std::string_view kVersionHelp = "Prints version information";

const OptionSpec kModeOption{"-m", "--mode", "mode", "Master key encrypt mode: unencrypted, fs, pkcs11", "pkcs11"};
const OptionSpec kMasterKeyOption{{}, {}, "master-key", "Source master key file"};
const OptionSpec kMasterKeyFormatOption{
    {}, "--master-key-format", "master-key-format", "Source master key format: bin, base64, armored", "bin"};
const OptionSpec kKeyOption{"-k", "--key", "key", "Key for encryption"};
const OptionSpec kKeyFormatOption{"-f", "--key-format", "key-format",
                                  "Format of key for encryption: bin, base64, armored", "bin"};
const OptionSpec kTokenSerialOption{
    {}, "--token-serial-number", "token-serial-number", "Token serial number for pkcs11"};
const OptionSpec kTokenKeyIdOption{{}, "--token-key-id", "token-key-id", "User key ID on token for pkcs11"};

const CommandSpec& program_spec() {
    static const CommandSpec spec{
        kProgramName,
        "kyv configures secured storage in OVB database",
        {},
        {
            {"-d", "--data-dir", "data-dir", "Specifies the directory with database data", {}, "PGDATA"},
            {{}, "--new", {}, "Work with key group for key replacement"},
        }};
    return spec;
}

const std::vector<CommandSpec>& subcommand_specs() {
    static const std::vector<CommandSpec> specs{
        {"init",
         "Initialize config and first encrypted master key",
         {},
         {into<&InitOptions::mode, read_mode>(kModeOption), into<&InitOptions::master_key, read_path>(kMasterKeyOption),
          into<&InitOptions::master_key_format, read_format>(kMasterKeyFormatOption),
          into<&InitOptions::key, read_path>(kKeyOption), into<&InitOptions::key_format, read_format>(kKeyFormatOption),
          into<&InitOptions::pkcs11_module_path, read_path>({{}, "--module", "pkcs11-module-path", "PKCS11 module"}),
          into<&InitOptions::token_serial_number, read_text>(kTokenSerialOption),
          into<&InitOptions::token_key_id, read_text>(kTokenKeyIdOption)},
         make<InitOptions>},
        {"add",
         "Add new version of master key encrypted with other secret key",
         {},
         {into<&AddOptions::mode, read_mode>(kModeOption),
          into<&AddOptions::num, parse_key_index>({"-n", "--num", "num", "Previous key index to load master key from"}),
          into<&AddOptions::master_key, read_path>(kMasterKeyOption),
          into<&AddOptions::master_key_format, read_format>(kMasterKeyFormatOption),
          into<&AddOptions::key, read_path>(kKeyOption), into<&AddOptions::key_format, read_format>(kKeyFormatOption),
          into<&AddOptions::token_serial_number, read_text>(kTokenSerialOption),
          into<&AddOptions::token_key_id, read_text>(kTokenKeyIdOption)},
         make<AddOptions>},
        {"del",
         "Remove key",
         {},
         {into<&DelOptions::num, parse_key_index>(
              {.short_name = "-n", .long_name = "--num", .value_name = "num", .help = "Key index", .required = true}),
          into<&DelOptions::quiet, read_flag>({"-q", "--quiet", {}, "Quiet mode: don't ask for confirmation"})},
         make<DelOptions>},
        {"verify",
         "Verify key or keys",
         "Verify key or keys.\n\nIf checking all keys, check that master keys is same",
         {into<&VerifyOptions::num, parse_key_index>(
             {"-n", "--num", "num", "Key index, if not specified, tries to check all keys"})},
         make<VerifyOptions>},
        {"use-new", "Backup current key set and replace it with new", {}, {}, make<UseNewOptions>},
        {"help",
         "Prints this message or the help of the given subcommand(s)",
         {},
         {{{}, {}, "subcommand", "The subcommand whose help to print"}}},
    };
    return specs;
}

const CommandSpec* find_spec(std::string_view name) {
    if (name.empty()) {
        return &program_spec();
    }
    for (const auto& spec : subcommand_specs()) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

std::string angle(std::string_view value_name) { return "<" + std::string(value_name) + ">"; }

// "kyv_mgr" or "kyv_mgr init".
std::string command_title(const CommandSpec& spec) {
    return &spec == &program_spec() ? std::string(kProgramName)
                                    : std::string(kProgramName) + " " + std::string(spec.name);
}

std::string usage_line(const CommandSpec& spec) {
    std::string usage = command_title(spec) + " [OPTIONS]";
    for (const auto& opt : spec.options) {
        if (opt.required && !opt.positional()) {
            usage += " " + std::string(opt.long_name) + " " + angle(opt.value_name);
        }
    }
    for (const auto& opt : spec.options) {
        if (!opt.positional()) {
            continue;
        }
        usage += spec.name == "help" ? " [" + angle(opt.value_name) + "]..." : " [" + angle(opt.value_name) + "]";
    }
    if (&spec == &program_spec()) {
        usage += " <SUBCOMMAND>";
    }
    return usage;
}

// Two-column rows, the second column aligned over the whole section.
std::string format_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "    ";
        out += left;
        out.append(width - left.size() + 4, ' ');
        out += right;
        out += '\n';
    }
    return out;
}

std::string option_left(std::string_view short_name, std::string_view long_name, std::string_view value_name) {
    std::string left = short_name.empty() ? "    " : std::string(short_name) + ", ";
    left += long_name;
    if (!value_name.empty()) {
        left += " " + angle(value_name);
    }
    return left;
}

std::string render_help(const CommandSpec& spec) {
    std::string out = command_title(spec) + " " + std::string(kProgramVersion) + "\n";
    out += std::string(spec.long_about.empty() ? spec.about : spec.long_about) + "\n";
    out += "\nUSAGE:\n    " + usage_line(spec) + "\n";

    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& opt : spec.options) {
        if (opt.positional()) {
            args.emplace_back(angle(opt.value_name), std::string(opt.help));
            continue;
        }
        std::string right(opt.help);
        if (!opt.env.empty()) {
            right += " [env: " + std::string(opt.env) + "]";
        }
        if (!opt.default_value.empty()) {
            right += " [default: " + std::string(opt.default_value) + "]";
        }
        options.emplace_back(option_left(opt.short_name, opt.long_name, opt.value_name), std::move(right));
    }
    options.emplace_back(option_left("-h", "--help", {}), std::string(kHelpHelp));
    options.emplace_back(option_left("-V", "--version", {}), std::string(kVersionHelp));

    if (!args.empty()) {
        out += "\nARGS:\n" + format_rows(args);
    }
    out += "\nOPTIONS:\n" + format_rows(options);
    if (&spec == &program_spec()) {
        std::vector<std::pair<std::string, std::string>> subs;
        for (const auto& sub : subcommand_specs()) {
            subs.emplace_back(std::string(sub.name), std::string(sub.about));
        }
        out += "\nSUBCOMMANDS:\n" + format_rows(subs);
    }
    return out;
}

// The value as text for checks and messages: invalid UTF-8 shown as U+FFFD.
std::string as_text(std::string_view value) { return support::lossy_utf8(value); }

// The parser's model of one command: the options registered for it, in the
// order of its spec, and the options they are read into.
struct Registered {
    const CommandSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::vector<CLI::Option*> options;
    Command command;
};

std::string cli_names(const OptionSpec& opt) {
    if (opt.positional()) {
        return std::string(opt.value_name);
    }
    std::string names = opt.short_name.empty() ? std::string() : std::string(opt.short_name) + ",";
    return names + std::string(opt.long_name);
}

// Registers the options of `reg`'s spec, bound to reg.command, which must
// not move until the parse has ended.
void register_options(Registered& reg) {
    for (const auto& opt : reg.spec->options) {
        const std::string names = cli_names(opt);
        const std::string help(opt.help);
        CLI::Option* option = nullptr;
        if (opt.flag()) {
            option = reg.app->add_flag(names, help);
            // A flag takes no value: "--new=false" must not select the new group.
            option->disable_flag_override();
        } else {
            option = reg.app->add_option(names, help);
            option->type_name(angle(opt.value_name));
            if (reg.spec->name == "help") {
                option->expected(1, CLI::detail::expected_max_vector_size);
            } else {
                option->expected(1);
            }
            if (!opt.env.empty()) {
                option->envname(std::string(opt.env));
            }
            if (opt.required) {
                option->required();
            }
            if (!opt.default_value.empty()) {
                // Read as if given when the option is absent.
                option->default_str(std::string(opt.default_value))->force_callback();
            }
        }
        if (opt.bind != nullptr) {
            opt.bind(*option, reg.command);
        }
        // Every option may be given at most once.
        if (reg.spec->name != "help") {
            option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        }
        reg.options.push_back(option);
    }
}

// A file key is needed to wrap the master key in mode fs.
bool lacks_file_key(const Command& command) {
    return std::visit(
        [](const auto& options) {
            if constexpr (requires { options.mode, options.key; }) {
                return options.mode == kyv_cfg::KeyDecryptMode::FS && !options.key;
            } else {
                return false;
            }
        },
        command);
}

void set_help_and_version(CLI::App& app, const CommandSpec& spec) {
    kyv_cli::set_help_and_version(app, "-h,--help", std::string(kHelpHelp),
                                  command_title(spec) + " " + std::string(kProgramVersion), std::string(kVersionHelp));
}

const CommandSpec& spec_of(const CLI::App& app) {
    const CommandSpec* spec = app.get_parent() == nullptr ? &program_spec() : find_spec(app.get_name());
    return spec != nullptr ? *spec : program_spec();
}

std::string refusal_text(const CommandSpec& spec, std::string_view message) {
    return "error: " + as_text(message) + "\n\nUSAGE:\n    " + usage_line(spec) + "\n\nFor more information try '" +
           command_title(spec) + " --help'\n";
}

CommandLineExit refusal(const CommandSpec& spec, std::string_view message) {
    return CommandLineExit{1, {}, refusal_text(spec, message)};
}

// `help [subcommand]`: the help of the program or of the named subcommand.
CommandLineExit run_help_command(const std::vector<std::string>& names) {
    const CommandSpec* spec = &program_spec();
    for (const auto& name : names) {
        if (spec != &program_spec()) {
            return refusal(*find_spec("help"),
                           "The subcommand " + support::quoted(as_text(name)) + " has no subcommands");
        }
        spec = find_spec(name);
        if (spec == nullptr || spec == &program_spec()) {
            return refusal(*find_spec("help"), "The subcommand " + support::quoted(as_text(name)) + " does not exist");
        }
    }
    return CommandLineExit{0, render_help(*spec), {}};
}

// CLI11 takes "--new=true", "--new=" and "--new={}" as the bare flag. Flags
// take no value at all: any "--flag=..." of the command in force is refused.
// Values of options given as separate arguments are skipped, and "--" ends
// the options.
std::optional<CommandLineExit> refuse_flag_values(int argc, const char* const* argv) {
    const CommandSpec* spec = &program_spec();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg.size() < 2 || arg.front() != '-') {
            // The first plain argument of the program is the subcommand name.
            if (spec == &program_spec()) {
                spec = find_spec(arg);
                if (spec == nullptr) {
                    break;
                }
            }
            continue;
        }
        const bool is_long = arg.starts_with("--");
        const std::string_view name = is_long ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        const auto opt = std::find_if(spec->options.begin(), spec->options.end(), [&](const OptionSpec& o) {
            return !o.positional() && (is_long ? o.long_name == name : o.short_name == name);
        });
        if (opt == spec->options.end()) {
            continue;
        }
        const bool attached = is_long ? name.size() < arg.size() : arg.size() > 2;
        if (opt->flag()) {
            if (is_long && attached) {
                return refusal(*spec, std::string(opt->long_name.substr(2)) + " was given a disallowed flag override");
            }
        } else if (!attached) {
            ++i;  // its value
        }
    }
    return std::nullopt;
}

}  // namespace

support::Result<std::uint32_t, std::string> parse_key_index(std::string_view text) {
    return kyv_cli::parse_number<std::uint32_t>(text);
}

support::Result<kyv_cfg::KeyDecryptMode, std::string> read_mode(std::string_view text) {
    return kyv_cfg::key_decrypt_mode_from_str(as_text(text)).transform_error([](const kyv_cfg::Error& e) {
        return e.message();
    });
}

support::Result<kyv_cfg::KeyFormat, std::string> read_format(std::string_view text) {
    return kyv_cfg::key_format_from_str(as_text(text)).transform_error([](const kyv_cfg::Error& e) {
        return e.message();
    });
}

support::Result<std::string, std::string> read_text(std::string_view text) {
    if (!support::is_valid_utf8(text)) {
        return support::unexpected("the value is not valid UTF-8: " + support::quoted(text));
    }
    return std::string(text);
}

std::string help_text(std::string_view command) {
    const CommandSpec* spec = find_spec(command);
    return render_help(spec != nullptr ? *spec : program_spec());
}

CommandLineOutcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app(std::string(program_spec().about), std::string(kProgramName));
    Registered program{&program_spec(), &app, {}, {}};
    set_help_and_version(app, program_spec());
    register_options(program);
    // One subcommand per run: a second subcommand name is a plain argument.
    app.require_subcommand(0, 1);

    // Made in full before any is registered: the parser keeps their addresses.
    std::vector<Registered> subcommands;
    subcommands.reserve(subcommand_specs().size());
    for (const auto& spec : subcommand_specs()) {
        CLI::App* sub = app.add_subcommand(std::string(spec.name), std::string(spec.about));
        set_help_and_version(*sub, spec);
        subcommands.push_back(
            Registered{&spec, sub, {}, spec.make_options != nullptr ? spec.make_options() : Command{}});
    }
    for (auto& sub : subcommands) {
        register_options(sub);
    }

    if (auto refused = refuse_flag_values(argc, argv)) {
        return *refused;
    }
    const kyv_cli::Texts texts{
        .help = [](const CLI::App& command) { return render_help(spec_of(command)); },
        .refusal = [](const CLI::App& command,
                      std::string_view message) { return refusal_text(spec_of(command), message); },
    };
    if (auto exit = kyv_cli::parse(app, argc, argv, texts)) {
        return *std::move(exit);
    }

    CLI::App* const chosen = app.get_subcommands().front();
    const auto sub =
        std::find_if(subcommands.begin(), subcommands.end(), [&](const Registered& reg) { return reg.app == chosen; });
    if (sub == subcommands.end()) {
        return refusal(program_spec(), "unknown subcommand");
    }
    if (sub->spec->name == "help") {
        return run_help_command(sub->options.front()->results());
    }
    if (lacks_file_key(sub->command)) {
        return refusal(*sub->spec, "--key is required when --mode is fs");
    }

    ManagerOptions options;
    // The program's options in the order of its table: -d, then --new.
    if (program.options[0]->count() > 0) {
        options.data_dir = std::filesystem::path(program.options[0]->results().front());
    }
    options.is_key_group_new = program.options[1]->count() > 0;
    options.command = std::move(sub->command);
    return options;
}

}  // namespace kyv_mgr
