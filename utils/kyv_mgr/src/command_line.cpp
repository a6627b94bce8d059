#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>

#include "kyv_cfg/lib.hpp"
#include "support/text.hpp"

namespace kyv_mgr {
namespace {

// How an option's value is checked.
enum class Check : std::uint8_t { None, Mode, Format, Index, Text };

// One option or positional argument as the help shows it and the parser takes it.
struct OptionSpec {
    std::string_view short_name;  // "-m", or empty
    std::string_view long_name;   // "--mode"; empty for a positional argument
    std::string_view value_name;  // "mode"; empty for a flag
    std::string_view help;
    std::string_view default_value = {};
    std::string_view env = {};
    Check check = Check::None;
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
};

constexpr std::string_view help_help = "Prints help information";
constexpr std::string_view version_help = "Prints version information";

const OptionSpec mode_option{"-m",     "--mode", "mode",     "Master key encrypt mode: unencrypted, fs, pkcs11",
                             "pkcs11", {},       Check::Mode};
const OptionSpec master_key_option{{}, {}, "master-key", "Source master key file"};
const OptionSpec master_key_format_option{
    {}, "--master-key-format", "master-key-format", "Source master key format: bin, base64, armored", "bin",
    {}, Check::Format};
const OptionSpec key_option{"-k", "--key", "key", "Key for encryption"};
const OptionSpec key_format_option{
    "-f", "--key-format", "key-format", "Format of key for encryption: bin, base64, armored", "bin", {}, Check::Format};
const OptionSpec token_serial_option{
    {}, "--token-serial-number", "token-serial-number", "Token serial number for pkcs11", {}, {}, Check::Text};
const OptionSpec token_key_id_option{{}, "--token-key-id", "token-key-id", "User key ID on token for pkcs11", {},
                                     {}, Check::Text};

const CommandSpec& program_spec() {
    static const CommandSpec spec{
        program_name,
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
         {mode_option,
          master_key_option,
          master_key_format_option,
          key_option,
          key_format_option,
          {{}, "--module", "pkcs11-module-path", "PKCS11 module"},
          token_serial_option,
          token_key_id_option}},
        {"add",
         "Add new version of master key encrypted with other secret key",
         {},
         {mode_option,
          {"-n", "--num", "num", "Previous key index to load master key from", {}, {}, Check::Index},
          master_key_option,
          master_key_format_option,
          key_option,
          key_format_option,
          token_serial_option,
          token_key_id_option}},
        {"del",
         "Remove key",
         {},
         {{"-n", "--num", "num", "Key index", {}, {}, Check::Index, true},
          {"-q", "--quiet", {}, "Quiet mode: don't ask for confirmation"}}},
        {"verify",
         "Verify key or keys",
         "Verify key or keys.\n\nIf checking all keys, check that master keys is same",
         {{"-n", "--num", "num", "Key index, if not specified, tries to check all keys", {}, {}, Check::Index}}},
        {"use-new", "Backup current key set and replace it with new", {}, {}},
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
    return &spec == &program_spec() ? std::string(program_name)
                                    : std::string(program_name) + " " + std::string(spec.name);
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
    std::string out = command_title(spec) + " " + std::string(program_version) + "\n";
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
    options.emplace_back(option_left("-h", "--help", {}), std::string(help_help));
    options.emplace_back(option_left("-V", "--version", {}), std::string(version_help));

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

std::optional<std::string> run_check(Check check, std::string_view value) {
    switch (check) {
        case Check::None: return std::nullopt;
        case Check::Mode: return check_mode(value);
        case Check::Format: return check_format(value);
        case Check::Index: return check_key_index(value);
        case Check::Text: return check_text(value);
    }
    return std::nullopt;
}

// The parser's model of one command and the options registered for it, in
// the order of its spec.
struct Registered {
    const CommandSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::vector<CLI::Option*> options;
};

void register_options(Registered& reg) {
    for (const auto& opt : reg.spec->options) {
        std::string names;
        if (opt.positional()) {
            names = std::string(opt.value_name);
        } else {
            if (!opt.short_name.empty()) {
                names = std::string(opt.short_name) + ",";
            }
            names += opt.long_name;
        }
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
            if (opt.check != Check::None) {
                const Check check = opt.check;
                option->check(CLI::Validator(
                    [check](std::string& value) { return run_check(check, value).value_or(std::string()); }, "", ""));
            }
            if (!opt.env.empty()) {
                option->envname(std::string(opt.env));
            }
            if (opt.required) {
                option->required();
            }
        }
        // Every option may be given at most once.
        if (reg.spec->name != "help") {
            option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        }
        reg.options.push_back(option);
    }
}

void add_help_and_version(CLI::App& app, const CommandSpec& spec) {
    app.set_help_flag("-h,--help", std::string(help_help));
    app.set_version_flag("-V,--version", command_title(spec) + " " + std::string(program_version),
                         std::string(version_help));
}

// The innermost command that the parser had entered.
const CLI::App* innermost(const CLI::App& app) {
    const CLI::App* current = &app;
    while (!current->get_subcommands().empty()) {
        current = current->get_subcommands().front();
    }
    return current;
}

const CommandSpec& spec_of(const CLI::App* app) {
    const CommandSpec* spec = app->get_parent() == nullptr ? &program_spec() : find_spec(app->get_name());
    return spec != nullptr ? *spec : program_spec();
}

CommandLineExit refusal(const CommandSpec& spec, std::string_view message) {
    CommandLineExit exit;
    exit.status = 1;
    exit.err = "error: " + as_text(message) + "\n\nUSAGE:\n    " + usage_line(spec) + "\n\nFor more information try '" +
               command_title(spec) + " --help'\n";
    return exit;
}

CommandLineExit help_exit(const CommandSpec& spec) { return CommandLineExit{0, render_help(spec), {}}; }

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
    return help_exit(*spec);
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

const std::string* RawCommandLine::value(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

support::Result<std::uint32_t, std::string> parse_key_index(std::string_view text) {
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
    std::uint32_t result = 0;
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return support::unexpected(std::string("invalid digit found in string"));
        }
        const auto digit = static_cast<std::uint32_t>(c - '0');
        if (result > (max - digit) / 10) {
            return support::unexpected(std::string("number too large to fit in target type"));
        }
        result = result * 10 + digit;
    }
    return result;
}

std::optional<std::string> check_mode(std::string_view value) {
    auto mode = kyv_cfg::key_decrypt_mode_from_str(as_text(value));
    if (mode) {
        return std::nullopt;
    }
    return mode.error().message();
}

std::optional<std::string> check_format(std::string_view value) {
    auto format = kyv_cfg::key_format_from_str(as_text(value));
    if (format) {
        return std::nullopt;
    }
    return format.error().message();
}

std::optional<std::string> check_key_index(std::string_view value) {
    auto index = parse_key_index(value);
    if (index) {
        return std::nullopt;
    }
    return std::move(index).error();
}

std::optional<std::string> check_text(std::string_view value) {
    if (support::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string("the value is not valid UTF-8: ") + support::quoted(value);
}

std::string help_text(std::string_view command) {
    const CommandSpec* spec = find_spec(command);
    return render_help(spec != nullptr ? *spec : program_spec());
}

CommandLineOutcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app(std::string(program_spec().about), std::string(program_name));
    Registered program{&program_spec(), &app, {}};
    add_help_and_version(app, program_spec());
    register_options(program);
    // One subcommand per run: a second subcommand name is a plain argument.
    app.require_subcommand(0, 1);

    std::vector<Registered> subcommands;
    for (const auto& spec : subcommand_specs()) {
        CLI::App* sub = app.add_subcommand(std::string(spec.name), std::string(spec.about));
        add_help_and_version(*sub, spec);
        subcommands.push_back(Registered{&spec, sub, {}});
        register_options(subcommands.back());
    }

    if (auto refused = refuse_flag_values(argc, argv)) {
        return *refused;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return help_exit(spec_of(innermost(app)));
    } catch (const CLI::CallForVersion& e) {
        return CommandLineExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        return refusal(spec_of(innermost(app)), e.what());
    }

    const auto chosen = app.get_subcommands();
    if (chosen.empty()) {
        // No subcommand: the whole help, as a refusal.
        return CommandLineExit{1, {}, render_help(program_spec())};
    }
    const auto sub = std::find_if(subcommands.begin(), subcommands.end(),
                                  [&](const Registered& reg) { return reg.app == chosen.front(); });
    if (sub == subcommands.end()) {
        return refusal(program_spec(), "unknown subcommand");
    }

    if (sub->spec->name == "help") {
        return run_help_command(sub->options.front()->results());
    }

    RawCommandLine raw;
    // The program's options in the order of its table: -d, then --new.
    if (program.options[0]->count() > 0) {
        raw.data_dir = program.options[0]->results().front();
    }
    raw.is_key_group_new = program.options[1]->count() > 0;
    raw.command = std::string(sub->spec->name);
    for (std::size_t i = 0; i < sub->spec->options.size(); ++i) {
        const OptionSpec& opt = sub->spec->options[i];
        const CLI::Option* option = sub->options[i];
        if (opt.flag()) {
            if (option->count() > 0) {
                raw.flags.emplace(opt.long_name.substr(2));
            }
        } else if (option->count() > 0) {
            raw.values.emplace(std::string(opt.value_name), option->results().front());
        } else if (!opt.default_value.empty()) {
            raw.values.emplace(std::string(opt.value_name), std::string(opt.default_value));
        }
    }

    // A file key is needed to wrap the master key in mode fs.
    const std::string* mode = raw.value("mode");
    if (mode != nullptr && *mode == "fs" && raw.value("key") == nullptr) {
        return refusal(*sub->spec, "--key is required when --mode is fs");
    }
    return raw;
}

}  // namespace kyv_mgr
