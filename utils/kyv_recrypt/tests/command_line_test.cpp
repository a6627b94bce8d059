// The command line: options, environment fallbacks, value checks and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "duration.hpp"
#include "logger.hpp"

namespace {

using namespace kyv_recrypt;
using namespace std::chrono_literals;

// Sets (or with no value removes) environment variables for one test and
// puts them back afterwards.
class ScopedEnv {
public:
    // Each name's current value is read and saved before it is changed, so the destructor can
    // bring back either the old text or the variable's absence.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // Puts back every saved value in the order it was saved. A test-local ScopedEnv is destroyed
    // before the fixture's env_, so the fixture's restore runs last and returns the process to its
    // original environment.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Holds owned copies of the names and old values, because the caller's const char* names and
    // the pointers from getenv need not outlive the constructor call.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts the program name in front as argv[0], as a real process would receive it. The pointers in
// argv point into args, which is taken by value and so stays alive for the whole
// parse_command_line call.
std::variant<Opt, CommandLineExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kyv_recrypt");
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The fixture removes the five PG variables for every test, so settings in the developer's shell
// cannot feed fallback values into the parser.
class CommandLine : public ::testing::Test {
protected:
    // Declared const so that no test can alter the saved state before the destructor restores it.
    const ScopedEnv env_{{"PGDATA", std::nullopt},
                         {"PGDATABASE", std::nullopt},
                         {"PGUSER", std::nullopt},
                         {"PGHOST", std::nullopt},
                         {"PGPORT", std::nullopt}};
};

TEST_F(CommandLine, RecryptWithDataDirAndFlags) {
    // -v and --data-dir come before the subcommand and set fields of Opt. -y comes after "recrypt"
    // and sets a field of RecryptOptions.
    const auto parsed = parse({"-v", "--data-dir", "/srv/data", "recrypt", "-y"});
    ASSERT_TRUE(std::holds_alternative<Opt>(parsed));
    const Opt& opt = std::get<Opt>(parsed);
    EXPECT_TRUE(opt.verbose);
    EXPECT_EQ(opt.data_dir, "/srv/data");
    ASSERT_TRUE(std::holds_alternative<RecryptOptions>(opt.command));
    EXPECT_TRUE(std::get<RecryptOptions>(opt.command).assume_yes);

    // Leaving out both flags shows that each one defaults to false.
    const Opt plain = std::get<Opt>(parse({"--data-dir", "/d", "recrypt"}));
    EXPECT_FALSE(plain.verbose);
    EXPECT_FALSE(std::get<RecryptOptions>(plain.command).assume_yes);
}

TEST_F(CommandLine, DataDirFromPgdataUnlessGiven) {
    // PGDATA fills data_dir only when --data-dir is missing. An explicit --data-dir wins even
    // while PGDATA is set.
    const ScopedEnv env{{"PGDATA", "/from/env"}};
    EXPECT_EQ(std::get<Opt>(parse({"recrypt"})).data_dir, "/from/env");
    EXPECT_EQ(std::get<Opt>(parse({"--data-dir", "/given", "recrypt"})).data_dir, "/given");
}

TEST_F(CommandLine, AddDefaults) {
    const Opt opt = std::get<Opt>(parse({"--data-dir", "/d", "add"}));
    const auto& add = std::get<AddOptions>(opt.command);
    EXPECT_EQ(add.dbname, std::nullopt);
    EXPECT_EQ(add.username, std::nullopt);
    EXPECT_EQ(add.host, std::nullopt);
    // With no -p and no PGPORT, the port is 5432. The other connection fields stay empty rather
    // than taking defaults.
    EXPECT_EQ(add.port, 5432);
    EXPECT_EQ(add.timeout, std::nullopt);
    EXPECT_FALSE(add.no_timeout);
}

TEST_F(CommandLine, AddOptionsWinOverTheEnvironment) {
    // PGPORT is parsed into a number, so the text "6000" becomes 6000.
    const ScopedEnv env{{"PGDATABASE", "envdb"}, {"PGUSER", "envuser"}, {"PGHOST", "envhost"}, {"PGPORT", "6000"}};
    const auto from_env = std::get<AddOptions>(std::get<Opt>(parse({"--data-dir", "/d", "add"})).command);
    EXPECT_EQ(from_env.dbname, "envdb");
    EXPECT_EQ(from_env.username, "envuser");
    EXPECT_EQ(from_env.host, "envhost");
    EXPECT_EQ(from_env.port, 6000);

    // The port accepts a leading plus sign, so "+7000" gives 7000. "1min 30s" arrives as one
    // argument and adds up to 90s.
    const auto given = std::get<AddOptions>(std::get<Opt>(parse({"--data-dir", "/d", "add", "-d", "db", "-U", "me",
                                                                 "-h", "/run/pg", "-p", "+7000", "-t", "1min 30s"}))
                                                .command);
    EXPECT_EQ(given.dbname, "db");
    EXPECT_EQ(given.username, "me");
    EXPECT_EQ(given.host, "/run/pg");
    EXPECT_EQ(given.port, 7000);
    EXPECT_EQ(given.timeout, 90s);

    const auto no_timeout =
        std::get<AddOptions>(std::get<Opt>(parse({"--data-dir", "/d", "add", "--no-timeout"})).command);
    EXPECT_TRUE(no_timeout.no_timeout);
}

// -h and --help give help both at the top level and after a subcommand, and every such call ends
// with status 0 and non-empty standard output.
TEST_F(CommandLine, HelpAndVersionEndWithStatusZero) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--data-dir", "/d", "add", "--help"}, {"--data-dir", "/d", "recrypt", "-h"}}) {
        const auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << args.back();
        EXPECT_EQ(std::get<CommandLineExit>(parsed).status, 0);
        EXPECT_NE(std::get<CommandLineExit>(parsed).out, "");
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"--data-dir", "/d", "add", "-V"}, {"--data-dir", "/d", "recrypt", "--version"}}) {
        const auto exit = std::get<CommandLineExit>(parse(args));
        EXPECT_EQ(exit.status, 0);
        // The version text is the same whether the flag comes before or after a subcommand.
        EXPECT_EQ(exit.out, "kyv_reqcrypt 1.5.1\n");
    }
    const auto help = std::get<CommandLineExit>(parse({"--help"})).out;
    EXPECT_NE(help.find("kyv recrypt OVB cluster with new master key"), std::string::npos);
    EXPECT_NE(help.find("Sets logging level to Debug [default: Info]"), std::string::npos);
    EXPECT_NE(help.find("Specifies the directory with database data"), std::string::npos);
    const auto add_help = std::get<CommandLineExit>(parse({"--data-dir", "/d", "add", "--help"})).out;
    // Inside "add", -h is the short form of --host, so that subcommand's help is reached only
    // through --help.
    EXPECT_NE(add_help.find("-h,--host <host>"), std::string::npos);
    EXPECT_NE(add_help.find("Run app with no timeout, use instead of -t 0s"), std::string::npos);
}

// Each entry pairs the arguments with a piece of text that the error output must contain.
TEST_F(CommandLine, UsageErrorsEndWithStatusOne) {
    struct Refusal {
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<Refusal> refusals{
        {{"recrypt"}, "--data-dir is required"},
        {{"--data-dir", "/d", "recrypt", "-v"}, "-v"},
        {{"--data-dir", "/d", "-y", "recrypt"}, "-y"},
        {{"-v", "-v", "--data-dir", "/d", "recrypt"}, "--verbose"},
        {{"--data-dir", "/d", "recrypt", "-y", "-y"}, "--assumeyes"},
        {{"--data-dir", "/d", "add", "-p", "65536"}, "number too large to fit in target type"},
        {{"--data-dir", "/d", "add", "-p", "x1"}, "invalid digit found in string"},
        {{"--data-dir", "/d", "add", "-t", "3"}, "time unit needed"},
        {{"--data-dir", "/d", "add", "-t", "3s", "--no-timeout"}, "excludes"},
        {{"--data-dir", "/d", "add", "-d", "a", "-d", "b"}, "--dbname"},
        {{"--data-dir", "/d", "nothing"}, "nothing"},
    };
    for (const auto& refusal : refusals) {
        const auto parsed = parse(refusal.args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << refusal.reason;
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, 1);
        // A refusal writes only to err and leaves out empty.
        EXPECT_EQ(exit.out, "");
        EXPECT_NE(exit.err.find(refusal.reason), std::string::npos) << exit.err;
    }
    // Without a subcommand the help is the refusal.
    const auto bare = std::get<CommandLineExit>(parse({"--data-dir", "/d"}));
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find("Subcommands:"), std::string::npos);
}

// A port taken from PGPORT goes through the same check as -p, and a bad value refuses the command
// line instead of being ignored.
TEST_F(CommandLine, PortFromTheEnvironmentIsChecked) {
    const ScopedEnv env{{"PGPORT", "not-a-port"}};
    const auto exit = std::get<CommandLineExit>(parse({"--data-dir", "/d", "add"}));
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.err.find("invalid digit found in string"), std::string::npos);
}

TEST(Port, Values) {
    EXPECT_EQ(parse_port("0").value(), 0);
    EXPECT_EQ(parse_port("65535").value(), 65535);
    EXPECT_EQ(parse_port("+5432").value(), 5432);
    EXPECT_EQ(parse_port("").error(), "cannot parse integer from empty string");
    EXPECT_EQ(parse_port("+").error(), "invalid digit found in string");
    // Only a plus sign may come before the digits. The minus sign counts as an invalid digit,
    // which gives the message shown here.
    EXPECT_EQ(parse_port("-1").error(), "invalid digit found in string");
    // The empty string gets its own message, while a lone "+" is treated as having an invalid
    // digit.
    EXPECT_EQ(parse_port("99999999999999999999").error(), "number too large to fit in target type");
}

TEST(Duration, Values) {
    struct Case {
        const char* text;
        std::chrono::nanoseconds value;
    };
    // Units may touch the number or be set off by spaces, and the parts of a sum are added
    // together. For example, 1d 1w is 1 + 7 = 8 days. 1M is 2,630,016 s, which is 30.44 × 86,400.
    // 1y is 31,557,600 s, which is 365.25 × 86,400.
    for (const auto& c : std::vector<Case>{{"3s", 3s},
                                           {"500ms", 500ms},
                                           {"1min 30s", 90s},
                                           {"1min30s", 90s},
                                           {"2 hours", 2h},
                                           {"0s", 0s},
                                           {"7ns", 7ns},
                                           {"15us", 15us},
                                           {"1d 1w", 8 * 24h},
                                           {"1M", 2'630'016s},
                                           {"1y", 31'557'600s},
                                           {"  4sec  ", 4s}}) {
        const auto parsed = parse_duration(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.value) << c.text;
    }
    // Each of these is refused: blank text, a number with no unit, a unit with no number, an
    // unknown unit, digits left over after a unit, a sign, and a fraction.
    for (const char* bad : {"", "   ", "3", "s", "3x", "3s4", "-3s", "1.5s", "600y"}) {
        EXPECT_FALSE(parse_duration(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_duration("3").error(), "time unit needed, for example 3sec or 3s");
    // 600y is 600 × 31,557,600 s = 18,934,560,000 s, which is about 1.89e19 ns. That is more than
    // a signed 64-bit count can hold, which is about 9.22e18.
    EXPECT_EQ(parse_duration("600y").error(), "number is too large");
}

TEST(Logger, LineLayoutAndColours) {
    // Each line is laid out as a bracketed level name wrapped in an ANSI SGR colour code and a
    // reset (0m), then a space, the message, and a newline.
    EXPECT_EQ(log::format_line(log::Level::Error, "broken"), "[\x1b[31mERROR\x1b[0m] broken\n");
    EXPECT_EQ(log::format_line(log::Level::Warn, "w"), "[\x1b[33mWARN\x1b[0m] w\n");
    EXPECT_EQ(log::format_line(log::Level::Info, "i"), "[\x1b[32mINFO\x1b[0m] i\n");
    EXPECT_EQ(log::format_line(log::Level::Debug, "d"), "[\x1b[35mDEBUG\x1b[0m] d\n");
}

}  // namespace
