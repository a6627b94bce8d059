// The command line read in-process: values, refusals and the help texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "manager.hpp"

namespace kyv_mgr {
namespace {

// Clears PGDATA so that the test's environment cannot affect the outcome. It then builds argv the
// way a process receives it: the program name first, then the arguments as pointers into `args`,
// which lives until the parse has returned.
CommandLineOutcome parse(std::vector<std::string> args) {
    ::unsetenv("PGDATA");
    std::vector<const char*> argv{"kyv_mgr"};
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    // argc is taken before the terminating null pointer is pushed. For example, {"init"} gives
    // argc 2 while argv holds three entries.
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    return parse_command_line(argc, argv.data());
}

// A refused line records a non-fatal failure and returns default options, so the calling test goes
// on and its later checks fail as well.
ManagerOptions accepted(std::vector<std::string> args) {
    auto outcome = parse(std::move(args));
    if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
        ADD_FAILURE() << "refused: " << exit->err;
        return {};
    }
    return std::get<ManagerOptions>(std::move(outcome));
}

// The counterpart of accepted: it returns the exit result, or a default CommandLineExit after a
// non-fatal failure when the line was accepted.
CommandLineExit ended(std::vector<std::string> args) {
    auto outcome = parse(std::move(args));
    if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
        return *exit;
    }
    ADD_FAILURE() << "accepted";
    return {};
}

// Leading zeros and a single plus sign are allowed, and 4294967295, the largest uint32 value, must
// still be taken.
TEST(KyvMgrKeyIndex, AcceptsDecimalWithOptionalPlus) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases{{"0", 0},
                                                                   {"7", 7},
                                                                   {"+7", 7},
                                                                   {"007", 7},
                                                                   {"4294967295", 4294967295U},
                                                                   {"+4294967295", 4294967295U},
                                                                   {"00000000000000000000042", 42}};
    for (const auto& [text, value] : cases) {
        auto index = parse_key_index(text);
        ASSERT_TRUE(index.has_value()) << text;
        EXPECT_EQ(*index, value) << text;
    }
}

// Each refusal carries one of three fixed messages: one for empty text, one for any invalid
// character, and one for a value above 4294967295. "-0" is refused although its value would fit,
// so a minus sign is never accepted. Inputs that also overflow 64 bits still give the too-large
// message.
TEST(KyvMgrKeyIndex, RefusesWithTheStandardMessages) {
    const std::string invalid = "invalid digit found in string";
    const std::string empty = "cannot parse integer from empty string";
    const std::string too_large = "number too large to fit in target type";
    const std::vector<std::pair<std::string, std::string>> cases{{"", empty},
                                                                 {"+", invalid},
                                                                 {"-", invalid},
                                                                 {"-1", invalid},
                                                                 {"-0", invalid},
                                                                 {"++7", invalid},
                                                                 {" 7", invalid},
                                                                 {"7 ", invalid},
                                                                 {"0x10", invalid},
                                                                 {"1e3", invalid},
                                                                 {"\xd9\xa3", invalid},
                                                                 {"7\xff", invalid},
                                                                 {"4294967296", too_large},
                                                                 {"99999999999", too_large},
                                                                 {"18446744073709551617", too_large}};
    for (const auto& [text, message] : cases) {
        auto index = parse_key_index(text);
        ASSERT_FALSE(index.has_value()) << text;
        EXPECT_EQ(index.error(), message) << text;
    }
}

// Mode names match only exactly. Case differences, a trailing space and empty text are all
// refused, with the given text echoed after "Unknown mode ".
TEST(KyvMgrValueChecks, ModeAndFormatTextsAreExact) {
    EXPECT_EQ(read_mode("fs").value(), kyv_cfg::KeyDecryptMode::FS);
    EXPECT_EQ(read_mode("pkcs11").value(), kyv_cfg::KeyDecryptMode::PKCS11);
    EXPECT_EQ(read_mode("unencrypted").error(), "Unknown mode unencrypted");
    EXPECT_EQ(read_mode("FS").error(), "Unknown mode FS");
    EXPECT_EQ(read_mode("fs ").error(), "Unknown mode fs ");
    EXPECT_EQ(read_mode("").error(), "Unknown mode ");
    // Bytes that are not UTF-8 are shown as the replacement character.
    EXPECT_EQ(read_mode("fs\xff").error(), "Unknown mode fs\xef\xbf\xbd");

    // Formats follow the same rule: only the exact lowercase names are taken.
    const std::vector<std::pair<std::string, kyv_cfg::KeyFormat>> formats{{"bin", kyv_cfg::KeyFormat::bin},
                                                                          {"base64", kyv_cfg::KeyFormat::base64},
                                                                          {"armored", kyv_cfg::KeyFormat::armored}};
    for (const auto& [text, format] : formats) {
        EXPECT_EQ(read_format(text).value(), format) << text;
    }
    EXPECT_EQ(read_format("BIN").error(), "Unknown format BIN");
    EXPECT_EQ(read_format("Base64").error(), "Unknown format Base64");
    EXPECT_EQ(read_format("\xc3").error(), "Unknown format \xef\xbf\xbd");

    // read_text passes valid text through unchanged and refuses text that is not valid UTF-8.
    EXPECT_EQ(read_text("serial-1").value(), "serial-1");
    EXPECT_FALSE(read_text("serial\xff").has_value());
}

// With only -k given, the mode defaults to pkcs11 and both formats to bin. Every other optional
// stays empty, including the master key path, so the key is then read from standard input.
TEST(KyvMgrCommandLine, DefaultsAndValuesOfInit) {
    const auto options = accepted({"init", "-k", "/k"});
    EXPECT_FALSE(options.data_dir);
    EXPECT_FALSE(options.is_key_group_new);
    const auto& init = std::get<InitOptions>(options.command);
    EXPECT_EQ(init.mode, kyv_cfg::KeyDecryptMode::PKCS11);
    EXPECT_EQ(init.master_key_format, kyv_cfg::KeyFormat::bin);
    EXPECT_EQ(init.key_format, kyv_cfg::KeyFormat::bin);
    EXPECT_EQ(init.key, std::filesystem::path("/k"));
    EXPECT_FALSE(init.master_key);
    EXPECT_FALSE(init.pkcs11_module_path);
    EXPECT_FALSE(init.token_serial_number);
    EXPECT_FALSE(init.token_key_id);
}

// The global options -d and --new come before the subcommand, and the trailing /master is the
// positional master key. "+7" for -n shows that --num accepts the same forms as parse_key_index.
TEST(KyvMgrCommandLine, EveryOptionOfAddReachesItsField) {
    const auto options =
        accepted({"-d", "/data", "--new", "add", "-m", "fs", "-n", "+7", "--master-key-format", "armored", "-k", "/k",
                  "-f", "base64", "--token-serial-number", "S1", "--token-key-id", "id", "/master"});
    EXPECT_EQ(options.data_dir, std::filesystem::path("/data"));
    EXPECT_TRUE(options.is_key_group_new);
    const auto& add = std::get<AddOptions>(options.command);
    EXPECT_EQ(add.mode, kyv_cfg::KeyDecryptMode::FS);
    EXPECT_EQ(add.num, 7U);
    EXPECT_EQ(add.master_key, std::filesystem::path("/master"));
    EXPECT_EQ(add.master_key_format, kyv_cfg::KeyFormat::armored);
    EXPECT_EQ(add.key, std::filesystem::path("/k"));
    EXPECT_EQ(add.key_format, kyv_cfg::KeyFormat::base64);
    EXPECT_EQ(add.token_serial_number, "S1");
    EXPECT_EQ(add.token_key_id, "id");
}

// The --num=value form works as well as a separate value, and -q sets quiet. use-new has no
// options of its own, so only its alternative is checked.
TEST(KyvMgrCommandLine, DelVerifyAndUseNew) {
    auto del = accepted({"del", "-q", "--num=4294967295"});
    EXPECT_EQ(std::get<DelOptions>(del.command).num, 4294967295U);
    EXPECT_TRUE(std::get<DelOptions>(del.command).quiet);
    auto verify = accepted({"verify", "-n", "5"});
    EXPECT_EQ(std::get<VerifyOptions>(verify.command).num, 5U);
    auto use_new = accepted({"--new", "use-new"});
    EXPECT_TRUE(std::holds_alternative<UseNewOptions>(use_new.command));
}

// Paths made of bytes that are not UTF-8 keep every byte in native(). Modes and formats instead
// replace such bytes, and token texts refuse them.
TEST(KyvMgrCommandLine, PathsKeepTheirBytes) {
    const std::string odd = "/tmp/\xff\xfe-dir";
    auto options = accepted({"-d", odd, "init", "-m", "fs", "-k", odd + "/k", "--module", odd, odd + "/m"});
    EXPECT_EQ(options.data_dir->native(), odd);
    const auto& init = std::get<InitOptions>(options.command);
    EXPECT_EQ(init.key->native(), odd + "/k");
    EXPECT_EQ(init.master_key->native(), odd + "/m");
    EXPECT_EQ(init.pkcs11_module_path->native(), odd);
}

// Once init is chosen, the word "add" is taken as init's positional master key, not as a second
// subcommand.
TEST(KyvMgrCommandLine, ASubcommandNameAfterTheSubcommandIsAnArgument) {
    auto options = accepted({"init", "add"});
    EXPECT_EQ(std::get<InitOptions>(options.command).master_key, std::filesystem::path("add"));
}

// Every case must exit with status 1, print nothing on standard output, and give a standard error
// text that starts with "error: " and contains the fragment naming the offending option or word.
// The cases cover a missing --key for fs, bad values prefixed by their option name, repeated
// options, global options placed after the subcommand, extra positional words, and --module given
// to add.
TEST(KyvMgrCommandLine, Refusals) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"init", "-m", "fs"}, "--key is required when --mode is fs"},
        {{"add", "-m", "fs"}, "--key is required when --mode is fs"},
        {{"init", "-m", "unencrypted"}, "--mode: Unknown mode unencrypted"},
        {{"init", "--master-key-format", "BIN"}, "--master-key-format: Unknown format BIN"},
        {{"add", "-f", "pem"}, "--key-format: Unknown format pem"},
        {{"add", "-n", "-1"}, "--num: invalid digit found in string"},
        {{"add", "-n", ""}, "--num: cannot parse integer from empty string"},
        {{"del", "-n", "4294967296"}, "--num: number too large to fit in target type"},
        {{"verify", "-n", "x"}, "--num: invalid digit found in string"},
        {{"del"}, "--num is required"},
        {{"del", "-n", "1", "--new"}, "--new"},
        {{"init", "-d", "/x"}, "-d"},
        {{"init", "-m", "fs", "-m", "fs", "-k", "k"}, "--mode"},
        {{"--new", "--new", "use-new"}, "--new"},
        {{"del", "-q", "-q", "-n", "1"}, "--quiet"},
        {{"init", "a", "b"}, "b"},
        {{"use-new", "x"}, "x"},
        {{"bogus"}, "bogus"},
        {{"--bogus", "init"}, "--bogus"},
        // Flags take no value; "--new=false" would otherwise choose the new group.
        {{"--new=false", "del", "-n", "1"}, "new was given a disallowed flag override"},
        {{"--new=0", "verify"}, "new was given a disallowed flag override"},
        {{"del", "--quiet=no", "-n", "1"}, "quiet was given a disallowed flag override"},
        // Also the values that the parser would take as the bare flag.
        {{"--new=true", "verify"}, "new was given a disallowed flag override"},
        {{"--new=", "verify"}, "new was given a disallowed flag override"},
        {{"--new={}", "verify"}, "new was given a disallowed flag override"},
        {{"-d", "/x", "--new=true", "use-new"}, "new was given a disallowed flag override"},
        {{"del", "-n", "1", "--quiet=true"}, "quiet was given a disallowed flag override"},
        {{"del", "--quiet=", "-n", "1"}, "quiet was given a disallowed flag override"},
        {{"add", "--module", "/m"}, "--module"},
        {{"init", "--token-serial-number", "\xff"}, "--token-serial-number"},
        {{"init", "--token-key-id", "a\xc3"}, "--token-key-id"},
        {{"help", "bogus"}, "bogus"},
    };
    for (const auto& [args, fragment] : cases) {
        const auto exit = ended(args);
        // args.front() labels each failing case by its first word.
        EXPECT_EQ(exit.status, 1) << args.front();
        EXPECT_TRUE(exit.out.empty()) << args.front();
        EXPECT_NE(exit.err.find(fragment), std::string::npos) << args.front() << ": " << exit.err;
        EXPECT_EQ(exit.err.rfind("error: ", 0), 0U) << exit.err;
    }
}

// A value that looks like a flag with a value is still a value.
TEST(KyvMgrCommandLine, FlagLookingValuesOfOptionsAreValues) {
    // -d takes the next word as its value even when it looks like a flag, so is_key_group_new
    // stays false. After "--", "--new=x" becomes the positional master key.
    auto options = accepted({"-d", "--new=true", "verify"});
    EXPECT_EQ(options.data_dir, std::filesystem::path("--new=true"));
    EXPECT_FALSE(options.is_key_group_new);
    auto init = accepted({"init", "-m", "fs", "-k", "--quiet=true", "--", "--new=x"});
    EXPECT_EQ(std::get<InitOptions>(init.command).key, std::filesystem::path("--quiet=true"));
    EXPECT_EQ(std::get<InitOptions>(init.command).master_key, std::filesystem::path("--new=x"));
}

// Without a subcommand, even when global options were given, the full help goes to standard error
// with status 1.
TEST(KyvMgrCommandLine, NoSubcommandPrintsTheFullHelpAsARefusal) {
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-d", "/x"}, std::vector<std::string>{"--new"}}) {
        const auto exit = ended(args);
        EXPECT_EQ(exit.status, 1);
        EXPECT_TRUE(exit.out.empty());
        EXPECT_EQ(exit.err, help_text());
    }
}

// Help and version exit with status 0 and write their text on standard output only. A subcommand's
// -V or --version puts the subcommand name between the program name and the version.
TEST(KyvMgrCommandLine, HelpAndVersion) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--help"}, help_text()},
        {{"-h"}, help_text()},
        {{"help"}, help_text()},
        {{"init", "--help"}, help_text("init")},
        {{"help", "verify"}, help_text("verify")},
        {{"use-new", "-h"}, help_text("use-new")},
        {{"-V"}, "kyv_mgr 1.5.1\n"},
        {{"--version"}, "kyv_mgr 1.5.1\n"},
        {{"del", "-V"}, "kyv_mgr del 1.5.1\n"},
        {{"add", "--version"}, "kyv_mgr add 1.5.1\n"},
    };
    for (const auto& [args, out] : cases) {
        const auto exit = ended(args);
        EXPECT_EQ(exit.status, 0) << args.front();
        EXPECT_EQ(exit.out, out) << args.front();
        EXPECT_TRUE(exit.err.empty());
    }
}

// Finds the first occurrence of four spaces, `left` and a space, then checks that four spaces and
// `right` follow on that same line. Only that first occurrence is examined. When no newline
// follows, npos minus the start is clamped by substr to the rest of the text. For a left of "
// --new", the search text is therefore eight spaces before --new.
bool has_row(const std::string& help, const std::string& left, const std::string& right) {
    const auto line_start = help.find("    " + left + " ");
    if (line_start == std::string::npos) {
        return false;
    }
    const auto line_end = help.find('\n', line_start);
    const std::string line = help.substr(line_start, line_end - line_start);
    return line.find("    " + right) != std::string::npos;
}

// The full help must begin with the version line and the description, contain a row for each
// global flag, and list the subcommands in this order.
TEST(KyvMgrHelpText, ProgramTexts) {
    const std::string help = help_text();
    EXPECT_EQ(help.rfind("kyv_mgr 1.5.1\nkyv configures secured storage in OVB database\n", 0), 0U) << help;
    EXPECT_TRUE(has_row(help, "-d, --data-dir <data-dir>", "Specifies the directory with database data")) << help;
    EXPECT_TRUE(has_row(help, "    --new", "Work with key group for key replacement")) << help;
    EXPECT_TRUE(has_row(help, "-h, --help", "Prints help information")) << help;
    EXPECT_TRUE(has_row(help, "-V, --version", "Prints version information")) << help;
    const std::vector<std::pair<std::string, std::string>> subcommands{
        {"init", "Initialize config and first encrypted master key"},
        {"add", "Add new version of master key encrypted with other secret key"},
        {"del", "Remove key"},
        {"verify", "Verify key or keys"},
        {"use-new", "Backup current key set and replace it with new"},
        {"help", "Prints this message or the help of the given subcommand(s)"}};
    // Each subcommand's position must be greater than the previous one, so a subcommand listed out
    // of order fails the check.
    std::size_t previous = 0;
    for (const auto& [name, about] : subcommands) {
        EXPECT_TRUE(has_row(help, name, about)) << name;
        const auto at = help.find("    " + name + " ");
        EXPECT_GT(at, previous) << name << " out of order";
        previous = at;
    }
}

// Each subcommand's help must contain its own option rows plus the -h and -V rows.
TEST(KyvMgrHelpText, SubcommandTexts) {
    struct Row {
        std::string command, left, right;
    };
    const std::vector<Row> rows{
        {"init", "-m, --mode <mode>", "Master key encrypt mode: unencrypted, fs, pkcs11"},
        {"init", "<master-key>", "Source master key file"},
        {"init", "    --master-key-format <master-key-format>", "Source master key format: bin, base64, armored"},
        {"init", "-k, --key <key>", "Key for encryption"},
        {"init", "-f, --key-format <key-format>", "Format of key for encryption: bin, base64, armored"},
        {"init", "    --module <pkcs11-module-path>", "PKCS11 module"},
        {"init", "    --token-serial-number <token-serial-number>", "Token serial number for pkcs11"},
        {"init", "    --token-key-id <token-key-id>", "User key ID on token for pkcs11"},
        {"add", "-m, --mode <mode>", "Master key encrypt mode: unencrypted, fs, pkcs11"},
        {"add", "-n, --num <num>", "Previous key index to load master key from"},
        {"add", "<master-key>", "Source master key file"},
        {"add", "-k, --key <key>", "Key for encryption"},
        {"add", "    --token-key-id <token-key-id>", "User key ID on token for pkcs11"},
        {"del", "-n, --num <num>", "Key index"},
        {"del", "-q, --quiet", "Quiet mode: don't ask for confirmation"},
        {"verify", "-n, --num <num>", "Key index, if not specified, tries to check all keys"},
    };
    for (const auto& row : rows) {
        const std::string help = help_text(row.command);
        EXPECT_TRUE(has_row(help, row.left, row.right)) << row.command << " " << row.left << "\n" << help;
        EXPECT_TRUE(has_row(help, "-h, --help", "Prints help information")) << row.command;
        EXPECT_TRUE(has_row(help, "-V, --version", "Prints version information")) << row.command;
    }
    // add has no --module row, in line with the refusal of add --module.
    EXPECT_EQ(help_text("add").find("--module"), std::string::npos);
    // The verify and use-new help texts must each start with their versioned name line followed by
    // their description.
    EXPECT_EQ(
        help_text("verify").rfind(
            "kyv_mgr verify 1.5.1\nVerify key or keys.\n\nIf checking all keys, check that master keys is same\n", 0),
        0U);
    EXPECT_EQ(help_text("use-new").rfind("kyv_mgr use-new 1.5.1\nBackup current key set and replace it with new\n", 0),
              0U);
}

}  // namespace
}  // namespace kyv_mgr
