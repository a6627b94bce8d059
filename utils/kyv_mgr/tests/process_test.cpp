// kyv_mgr run as a process on scratch data directories: what it prints on
// each stream, its exit status and the files it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "scratch.hpp"
#include "support/lock.hpp"
#include "support/text.hpp"
#include "testing/fifo_writer.hpp"
#include "testing/pg_cluster.hpp"
#include "testing/process.hpp"
#include "testing/softtoken.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kyv_mgr_test;
// The program run, not the namespace of its sources.
using kyv_mgr_test::kyv_mgr;

// ---------------------------------------------------------------- command line

TEST(KyvMgrCommandLineProcess, NoSubcommandPrintsTheHelpOnStandardError) {
    // Two argument lists, neither naming a subcommand: with no arguments at all, and with only a
    // data directory. Both must fail and print the full help text on standard error.
    Scratch s;
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-d", s.data.string()}}) {
        const auto r = kyv_mgr(args);
        expect_error(r, kyv_mgr::help_text());
    }
}

// Help can be asked for three ways: the global --help flag, the help subcommand naming another,
// and -h after a subcommand. Each prints on standard output with success. Version output is
// checked for the program alone and for a subcommand.
TEST(KyvMgrCommandLineProcess, HelpAndVersionOnStandardOutput) {
    expect_ok(kyv_mgr({"--help"}), kyv_mgr::help_text());
    expect_ok(kyv_mgr({"help", "add"}), kyv_mgr::help_text("add"));
    expect_ok(kyv_mgr({"verify", "-h"}), kyv_mgr::help_text("verify"));
    expect_ok(kyv_mgr({"--version"}), "kyv_mgr 1.5.1\n");
    expect_ok(kyv_mgr({"init", "-V"}), "kyv_mgr init 1.5.1\n");
}

// Each argument list below must be refused before anything is written to the data directory.
TEST(KyvMgrCommandLineProcess, RefusalsTouchNothing) {
    Scratch s;
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    // The cases are: fs mode with no -k, unencrypted mode given a -k, an upper-case format name,
    // --new placed after the subcommand, -k given twice, an index of "+-1", and del with no -n.
    const std::vector<std::vector<std::string>> cases{
        {"init", "-m", "fs", master},
        {"init", "-m", "unencrypted", "-k", key, master},
        {"init", "-m", "fs", "-k", key, "--master-key-format", "BIN", master},
        {"init", "-m", "fs", "-k", key, master, "--new"},
        {"init", "-m", "fs", "-k", key, "-k", key, master},
        {"add", "-n", "+-1", "-m", "fs", "-k", key},
        {"del"},
    };
    for (const auto& args : cases) {
        const auto r = s.run(args);
        // args[1] is streamed only when the check fails, so a failure names the case by its second
        // argument.
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.out, "");
        // rfind(prefix, 0) searches only from position 0, so it returns 0 exactly when err starts
        // with the prefix. Any other result, including npos, fails the check.
        EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
        // The key group directory must not even be created by a refused run.
        EXPECT_FALSE(fs::exists(s.kyv())) << args[1];
    }
}

TEST(KyvMgrCommandLineProcess, InvalidUtf8ValuesNeverCrash) {
    Scratch s;
    // These three bytes are not valid UTF-8. The cases place them in each kind of value: the
    // subcommand, -d, -m, -f, -n, both token options, the file key path, the master key path and
    // --module.
    const std::string bad = "\xff\xfe\xc3";
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    const std::vector<std::vector<std::string>> cases{
        {bad},
        {"-d", bad, "verify"},
        {"-d", s.data.string(), "init", "-m", bad},
        {"-d", s.data.string(), "init", "-f", bad},
        {"-d", s.data.string(), "add", "-n", bad},
        {"-d", s.data.string(), "init", "--token-serial-number", bad, "--token-key-id", "x", master},
        {"-d", s.data.string(), "init", "--token-serial-number", "s", "--token-key-id", bad, master},
        {"-d", s.data.string(), "--new", "init", "-m", "fs", "-k", (s.keys / bad).string(), master},
        {"-d", s.data.string(), "--new", "init", "-m", "fs", "-k", key, (s.keys / bad).string()},
        {"-d", s.data.string(), "--new", "init", "-m", "fs", "-k", key, "--module", bad, master},
    };
    // kyv_mgr is called directly, not through s.run, because several cases carry their own -d or
    // none at all.
    for (const auto& args : cases) {
        const auto r = kyv_mgr(args);
        // A crash shows up as a nonzero signal and a hang as a timeout; both are checked before
        // the exit code.
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        // Stderr must be valid UTF-8 even when the message quotes the value that was not.
        EXPECT_TRUE(support::is_valid_utf8(r.err)) << r.err;
    }
}

TEST(KyvMgrCommandLineProcess, MessagesShowUndecodablePathsLossily) {
    Scratch s;
    // The data directory name begins with the byte 0xff, which cannot be decoded as UTF-8.
    const fs::path odd = s.root / "\xff-data";
    fs::create_directories(odd);
    const auto r = kyv_mgr({"-d", odd.string(), "verify"});
    // The expected message has the undecodable byte replaced by the sequence written here. The
    // rest of the path, through kyv/kyv.toml, is shown unchanged.
    const std::string shown = (s.root / "\xef\xbf\xbd-data" / "kyv" / "kyv.toml").string();
    expect_error(r, "Cannot open config\nCaused by:\n  -> Cannot open config \"" + shown +
                        "\": No such file or directory\n  -> No such file or directory\n");
}

// The key file exists and can be read, so the failure comes only when its undecodable path has to
// be written into kyv.toml.
TEST(KyvMgrCommandLineProcess, UndecodableFileKeyPathIsASaveFailure) {
    Scratch s;
    const std::string odd_key = s.key_file("\xff-key", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    const auto r = s.run({"init", "-m", "fs", "-k", odd_key, master});
    expect_error_prefix(r, "Cannot save config\nCaused by:\n  -> ");
    // The failed save must leave no kyv.toml, even though the key file itself was readable.
    EXPECT_FALSE(fs::exists(s.kyv() / "kyv.toml"));
}

// ----------------------------------------------------------------- data dir

TEST(KyvMgrDataDirectory, FromPgdata) {
    // Scratch is built with std::nullopt, the same form MissingControlFile uses to get a data
    // directory with no global/pg_control. Only the --new group is worked on here.
    Scratch s(std::nullopt);
    s.init_fs(1, 2, true);  // creates the group through -d
    ProcessOptions options;
    // No -d is given, so PGDATA is the only source of the data directory. A PASS for copy 0 shows
    // the group made through -d was found.
    options.env = {{"PGDATA", s.data.string()}};
    const auto r = kyv_mgr({"--new", "verify"}, options);
    expect_ok(r, fs_report({{0, "PASS"}}));
}

TEST(KyvMgrDataDirectory, OptionWinsOverPgdata) {
    Scratch s(std::nullopt);
    s.init_fs(1, 2, true);
    ProcessOptions options;
    // PGDATA names a directory that was never created. Success therefore shows that -d was used
    // and PGDATA ignored.
    options.env = {{"PGDATA", (s.root / "elsewhere").string()}};
    const auto r = kyv_mgr({"-d", s.data.string(), "--new", "verify"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(KyvMgrDataDirectory, PgdataThatDoesNotHoldAGroup) {
    Scratch s(std::nullopt);
    ProcessOptions options;
    options.env = {{"PGDATA", s.data.string()}};
    // The error names kyv/kyv.toml under the PGDATA directory, which shows PGDATA was followed
    // even though no group is there.
    expect_error(kyv_mgr({"verify"}, options), not_found_chain(s.kyv() / "kyv.toml"));
}

TEST(KyvMgrDataDirectory, CurrentDirectoryWhenNeitherIsGiven) {
    Scratch s(std::nullopt);
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    ProcessOptions options;
    // The process starts inside the data directory and gets neither -d nor a PGDATA entry in
    // options.env.
    options.cwd = s.data;
    const auto r = kyv_mgr({"--new", "init", "-m", "fs", "-k", key, master}, options);
    expect_ok(r, "kyv_mgr: Initialized new group with key #0\n");
    // The new group must land under the current directory, in kyv/new.
    EXPECT_TRUE(fs::exists(s.kyv_new() / "kyv.toml"));
}

TEST(KyvMgrDataDirectory, RelativePathStaysRelativeToTheCurrentDirectory) {
    Scratch s(std::nullopt);
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    ProcessOptions options;
    // The process starts in the scratch root, so the relative "data" names the same directory as
    // s.data.
    options.cwd = s.root.path();
    const auto r = kyv_mgr({"-d", "data", "--new", "init", "-m", "fs", "-k", key, master}, options);
    expect_ok(r, "kyv_mgr: Initialized new group with key #0\n");
    // 0.key appearing in s.data's kyv/new shows "data" was resolved from the current directory.
    EXPECT_TRUE(fs::exists(s.kyv_new() / "0.key"));
}

TEST(KyvMgrDataDirectory, RemovedCurrentDirectoryIsAnIoError) {
    Scratch s(std::nullopt);
    fs::create_directory(s.root / "gone");
    ProcessOptions options;
    options.cwd = s.root / "gone";
    // remove_cwd asks for the start directory to be gone when kyv_mgr runs. Resolving the data
    // directory from it then fails with a bare IO error chain.
    options.remove_cwd = true;
    expect_error(kyv_mgr({"verify"}, options), "IO Error\nCaused by:\n  -> No such file or directory\n");

    // With a data directory named, the current directory is not needed.
    s.set_state(shut_down);
    s.init_fs(1, 2);
    // The directory is made again so the same options start the second run the same way as the
    // first.
    fs::create_directory(s.root / "gone");
    // With an absolute -d, the missing current directory is never consulted and verify passes.
    expect_ok(kyv_mgr({"-d", s.data.string(), "verify"}, options), fs_report({{0, "PASS"}}));
}

// --------------------------------------------------------------------- init

TEST(KyvMgrInit, FileKeyOnACleanlyShutDownCluster) {
    Scratch s;
    const std::string key = s.key_file("file-key", key_bytes(1));
    const std::string master = s.key_file("master", key_bytes(2));
    // The default Scratch is accepted by init, unlike the states listed in
    // RefusedUnlessCleanlyShutDown.
    const auto r = s.run({"init", "-m", "fs", "-k", key, master});
    expect_ok(r, "kyv_mgr: Initialized with key #0\n");

    // 0.key holds the master key wrapped with the file key.
    const std::string wrapped = read_file(s.kyv() / "0.key");
    // 36 bytes are 4 fixed leading bytes, compared below, followed by 32 more bytes.
    ASSERT_EQ(wrapped.size(), 36U);
    EXPECT_EQ(wrapped.substr(0, 4), std::string("\x01\x01\x00\x00", 4));
    // The 32 bytes after the prefix must not equal the raw master key, so the master key is not
    // stored as given.
    EXPECT_NE(wrapped.substr(4), key_bytes(2));
    // The whole config is compared. The file key is recorded by its canonical path, and with no -f
    // its format is written as "bin".
    EXPECT_EQ(s.config(), "[options]\n\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"" + fs::canonical(key).string() +
                              "\"\nformat = \"bin\"\n");
    // A plain init must not create kyv/new.
    EXPECT_FALSE(fs::exists(s.kyv_new()));
}

TEST(KyvMgrInit, NewGroupDoesNotLookAtTheCluster) {
    // With no control file at all, --new init still succeeds, so the shutdown check is skipped for
    // the new group.
    Scratch s(std::nullopt);
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    const auto r = s.run({"--new", "init", "-m", "fs", "-k", key, master});
    expect_ok(r, "kyv_mgr: Initialized new group with key #0\n");
    EXPECT_TRUE(fs::exists(s.kyv_new() / "kyv.toml"));
    EXPECT_TRUE(fs::exists(s.kyv_new() / "0.key"));
    // The current group's config must not be touched by a --new run.
    EXPECT_FALSE(fs::exists(s.kyv() / "kyv.toml"));
}

TEST(KyvMgrInit, RefusedUnlessCleanlyShutDown) {
    // Every control-file state in this list makes init refuse. The list skips 1 and includes -1.
    for (const std::int32_t state : {0, 2, 3, 4, 5, 6, 7, 8, -1}) {
        Scratch s(state);
        const std::string key = s.key_file("k", key_bytes(1));
        const std::string master = s.key_file("m", key_bytes(2));
        expect_error(s.run({"init", "-m", "fs", "-k", key, master}), "Database must be shutdown\n");
        // The state is streamed so a failure shows which value let init through or made it write.
        EXPECT_FALSE(fs::exists(s.kyv())) << state;
    }
}

TEST(KyvMgrInit, MissingControlFile) {
    Scratch s(std::nullopt);
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    // The path is built the way the expected message prints it: the data directory joined with
    // global/pg_control.
    const fs::path control = s.data / "global/pg_control";
    expect_error(s.run({"init", "-m", "fs", "-k", key, master}),
                 "Could not check if the database is shut down\nCaused by:\n  -> Could not read control file from " +
                     control.string() + ": No such file or directory\n  -> No such file or directory\n");
    // The failed check must come before the key group directory is made.
    EXPECT_FALSE(fs::exists(s.kyv()));
}

// init and add refuse a FIFO or a link at global/pg_control, naming it,
// without waiting on the FIFO.
TEST(KyvMgrInit, AControlFileThatIsNotARegularFileIsRefused) {
    // Four runs: init and add, each facing a FIFO and then a symbolic link at global/pg_control.
    for (const bool add : {false, true}) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(add ? "add, " : "init, ") + (fifo ? "a FIFO" : "a link"));
            Scratch s;
            if (add) {
                // add needs an existing group to get as far as the control-file check, so one is
                // made first. Without -n below, add then needs the cluster to be shut down.
                s.init_fs(2, 1);
            }
            const fs::path control = s.data / "global" / "pg_control";
            // The regular control file written by Scratch is removed so the FIFO or link can take
            // its place.
            fs::remove(control);
            if (fifo) {
                // A FIFO with no writer would block an ordinary open for reading forever. The
                // 10-second timeout below turns such a wait into a failed test rather than a hung
                // one.
                ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
            } else {
                // The link's target is a valid shut-down control file in another directory. The
                // refusal must therefore come from the link itself, not from what it leads to.
                write_control_file(s.root / "sound", shut_down);
                fs::create_symlink(s.root / "sound" / "global" / "pg_control", control);
            }
            ProcessOptions bounded;
            bounded.timeout_seconds = 10;
            const std::string key = s.key_file("k", key_bytes(3));
            const std::string master = s.key_file("m", key_bytes(2));
            const auto r = s.run({add ? "add" : "init", "-m", "fs", "-k", key, master}, bounded);
            // This is asserted, not merely expected, because a timed-out run's output says nothing
            // about the refusal.
            ASSERT_FALSE(r.timed_out) << "the run waited on the FIFO";
            // The cause is repeated: once inside the outer "Could not read" message and once as
            // the last link of the chain.
            const std::string cause = control.string() + (fifo ? " is a FIFO, not a regular file"
                                                               : " is a symbolic link, which is not followed");
            expect_error(
                r, "Could not check if the database is shut down\nCaused by:\n  -> Could not read control file from " +
                       control.string() + ": " + cause + "\n  -> " + cause + "\n");
        }
    }
}

TEST(KyvMgrInit, ShortMasterKeyWritesNothing) {
    Scratch s;
    const std::string key = s.key_file("k", key_bytes(1));
    // The master key file holds 31 bytes, one short of the 32 a binary key needs.
    const std::string master = s.key_file("m", key_bytes(2).substr(0, 31));
    expect_error_prefix(s.run({"init", "-m", "fs", "-k", key, master}),
                        "Cannot add key\nCaused by:\n  -> Cannot read from file master key: ");
    // Neither kyv nor anything in it may exist after the short read.
    EXPECT_FALSE(fs::exists(s.kyv()));
}

TEST(KyvMgrInit, MissingFileKey) {
    Scratch s;
    const std::string master = s.key_file("m", key_bytes(2));
    const std::string missing = (s.keys / "absent").string();
    // The file key path is canonicalized before anything is written, so the missing path is
    // reported with the OS error.
    expect_error(s.run({"init", "-m", "fs", "-k", missing, master}),
                 "Cannot add key\nCaused by:\n  -> Failed to canonicalize path " + missing +
                     ": No such file or directory\n  -> No such file or directory\n");
    EXPECT_FALSE(fs::exists(s.kyv() / "kyv.toml"));
    // Both files are checked because kyv itself may exist.
    EXPECT_FALSE(fs::exists(s.kyv() / "0.key"));
}

TEST(KyvMgrInit, TokenOptionsMissingInModePkcs11) {
    Scratch s;
    const std::string master = s.key_file("m", key_bytes(2));
    // Two of the cases give no -m, so mode pkcs11 is the one the program falls back to. A --module
    // without a key id still fails on the key id.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"init"}, "--token-serial-number is needed for pkcs11 mode\n"},
        {{"init", "-m", "pkcs11", "--token-key-id", "id"}, "--token-serial-number is needed for pkcs11 mode\n"},
        {{"init", "--token-serial-number", "S1", "--module", "/m.so"}, "--token-key-id is needed for pkcs11 mode\n"},
    };
    for (const auto& [args, message] : cases) {
        // The master key comes from standard input and is read first.
        expect_error(s.run(args, with_stdin(key_bytes(2))), message);
        EXPECT_FALSE(fs::exists(s.kyv()));
    }
    // A master key that cannot be read fails before the token options are looked at.
    expect_error_prefix(s.run({"init"}, with_stdin("short")),
                        "Cannot add key\nCaused by:\n  -> Cannot read master key from stdin: ");
}

TEST(KyvMgrInit, ModulePathIsStoredInModeFs) {
    Scratch s;
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    // The module path is given in fs mode, where no token is used, and is still written into the
    // config.
    expect_ok(s.run({"init", "-m", "fs", "--module", "/opt/token/lib.so", "-k", key, master}),
              "kyv_mgr: Initialized with key #0\n");
    // The config must start with the [options] header followed directly by the module path line.
    EXPECT_EQ(s.config().rfind("[options]\npkcs11_module_path = \"/opt/token/lib.so\"\n", 0), 0U) << s.config();
}

TEST(KyvMgrInit, MasterKeyFormsFromStandardInput) {
    // The same 32 key bytes in three forms. The binary form has extra bytes after the first 32,
    // and the base64 form ends in CR LF. Each pair is the format name and the standard input text.
    for (const auto& [format, text] :
         std::vector<std::pair<std::string, std::string>>{{"bin", key_bytes(2) + "ignored tail"},
                                                          {"base64", base64(key_bytes(2)) + "\r\n"},
                                                          {"armored", armored(key_bytes(2))}}) {
        Scratch s(std::nullopt);
        const std::string key = s.key_file("k", key_bytes(1));
        // No master key path is given, so the key is read from standard input in the named format.
        const auto r = s.run({"--new", "init", "-m", "fs", "-k", key, "--master-key-format", format}, with_stdin(text));
        expect_ok(r, "kyv_mgr: Initialized new group with key #0\n");
        // The same master key as one read from a binary file.
        const std::string master = s.key_file("m", key_bytes(2));
        // add reads the same bytes from a binary file. Copy 1 is wrapped from that key.
        expect_ok(s.run({"--new", "add", "-m", "fs", "-k", key, master}), "kyv_mgr: Added new key #1 to new group\n");
        // Both copies passing shows the stdin key and the file key are one and the same.
        expect_ok(s.run({"--new", "verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
    }
}

// 42 Base64 symbols and one pad pass the length check for 32 bytes but carry
// 31: such a key is refused with the decoder's error, never wrapped with a
// last byte the operator did not type, as master key and as file key.
TEST(KyvMgrInit, ABase64KeyOfThirtyOneBytesIsRefused) {
    Scratch s;
    // 31 bytes are 10 groups of 3 plus 1 byte: 40 symbols, then 2 symbols and "==", for 44
    // characters.
    std::string short_text = base64(key_bytes(2).substr(0, 31));
    // Dropping one pad leaves 43 characters, which is 42 symbols and one "=". The decoder reports
    // that pad at offset 42.
    short_text.pop_back();  // "==" to "="
    ASSERT_EQ(short_text.size(), 43U);
    // The decoder's message is nested inside the stdin and file messages built below.
    const std::string decoder = "Invalid Base64 encoding: Invalid byte 61, offset 42.";
    const std::string master = "Cannot decode key from stdin: " + decoder;
    // First the short text is used as the master key on standard input. The file key is a valid
    // binary file here.
    expect_error(s.run({"init", "-m", "fs", "-k", s.key_file("k", key_bytes(1)), "--master-key-format", "base64"},
                       with_stdin(short_text + "\n")),
                 "Cannot add key\nCaused by:\n  -> " + master + "\n  -> " + master + "\n  -> " + decoder +
                     "\n  -> Invalid byte 61, offset 42.\n");
    // Then the same text is used as a base64 file key, with a valid binary master key. The error
    // names index 0, the entry init was building.
    const std::string file_key = s.key_file("k.b64", short_text + "\n");
    expect_error_prefix(s.run({"init", "-m", "fs", "-k", file_key, "-f", "base64", s.key_file("m", key_bytes(2))}),
                        "Cannot add key\nCaused by:\n  -> Error for key with index 0: Cannot decode key from file " +
                            file_key + ": " + decoder + "\n");
    // Neither failure may leave kyv behind.
    EXPECT_FALSE(fs::exists(s.kyv()));
}

TEST(KyvMgrInit, FileKeyFormats) {
    Scratch s(std::nullopt);
    const std::string master = s.key_file("m", key_bytes(2));
    // Each key file holds a different key in a different format: base64 for the first, armored for
    // the second.
    const std::string b64 = s.key_file("k.b64", base64(key_bytes(5)) + "\n");
    const std::string arm = s.key_file("k.asc", armored(key_bytes(6)));
    expect_ok(s.run({"--new", "init", "-m", "fs", "-k", b64, "-f", "base64", master}),
              "kyv_mgr: Initialized new group with key #0\n");
    // --key-format is given here where -f was used above. Both are used for the file key's format.
    expect_ok(s.run({"--new", "add", "-m", "fs", "-k", arm, "--key-format", "armored", master}),
              "kyv_mgr: Added new key #1 to new group\n");
    // A key file in the wrong format for its entry cannot be read.
    expect_error_prefix(s.run({"--new", "add", "-m", "fs", "-k", arm, "-f", "base64", master}),
                        "Cannot add key\nCaused by:\n  -> Error for key with index 2: ");
    // Only copies 0 and 1 are listed, so the failed add left no entry.
    expect_ok(s.run({"--new", "verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
}

// The master key's path is the operator's: besides a regular file it may be
// a pipe (a process substitution, /dev/stdin fed by one), a FIFO, whose
// writer the run waits for, or a character device. Each gives the key that
// a regular file of the same bytes gives.
TEST(KyvMgrInit, MasterKeyFromAPipeAFifoOrADevice) {
    const std::string text = base64(key_bytes(2)) + "\n";
    // Each case names the source and runs init with the master key taken from it.
    struct Case {
        const char* name;
        std::function<ProcessResult(const Scratch&, const std::string& key)> init;
    };
    const std::vector<Case> cases{
        {"a process substitution",
         [&](const Scratch& s, const std::string& key) {
             // bash runs the script with the four values after it as $0 to $3: the program, the
             // data directory, the file key and the key text. printf %s writes the text without
             // treating it as a format, into a process substitution passed as the master key path.
             return testing_support::run_process(
                 "/bin/bash", {"-c",
                               "LANG=C exec \"$0\" -d \"$1\" init -m fs -k \"$2\" --master-key-format base64 "
                               "<(printf %s \"$3\")",
                               kyv_mgr_path, s.data.string(), key, text});
         }},
        {"/dev/stdin fed by a pipe",
         [&](const Scratch& s, const std::string& key) {
             // /dev/stdin is named as a path while standard input is a pipe carrying the text.
             return s.run({"init", "-m", "fs", "-k", key, "--master-key-format", "base64", "/dev/stdin"},
                          with_stdin(text));
         }},
        {"a FIFO",
         [&](const Scratch& s, const std::string& key) {
             const fs::path fifo = s.root / "master.fifo";
             // The key comes in two writes, once the run has opened the FIFO.
             const testing_support::FifoWriter writer(fifo, text, 8);
             return s.run({"init", "-m", "fs", "-k", key, "--master-key-format", "base64", fifo.string()});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const std::string key = s.key_file("k", key_bytes(1));
        // Each source must give a working group.
        expect_ok(c.init(s, key), "kyv_mgr: Initialized with key #0\n");
        // Adding from a regular binary file of the same key bytes and then passing verify shows
        // every source gave that same key.
        expect_ok(s.run({"add", "-m", "fs", "-k", key, s.key_file("m", key_bytes(2))}), "kyv_mgr: Added key #1\n");
        expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
    }

    // A fresh key from the kernel's random source: its first 32 bytes.
    Scratch s(std::nullopt);
    // Only the first 32 bytes of /dev/urandom are read, so the run ends. verify then confirms the
    // single copy unwraps.
    expect_ok(s.run({"--new", "init", "-m", "fs", "-k", s.key_file("k", key_bytes(1)), "/dev/urandom"}),
              "kyv_mgr: Initialized new group with key #0\n");
    expect_ok(s.run({"--new", "verify"}), fs_report({{0, "PASS"}}));
}

// ---------------------------------------------------------------------- add

TEST(KyvMgrAdd, WithoutAKeyGroup) {
    Scratch s;
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    // add needs an existing group; the error names the missing kyv.toml.
    expect_error(s.run({"add", "-m", "fs", "-k", key, master}), not_found_chain(s.kyv() / "kyv.toml"));
}

TEST(KyvMgrAdd, FromAnExistingCopyWhileTheClusterRuns) {
    Scratch s;
    s.init_fs(2, 1);
    // The cluster is marked as running after the group is made.
    s.set_state(in_production);
    const std::string key = s.key_file("k3", key_bytes(3));
    // The master-key file is not opened when -n names a copy.
    const auto r = s.run({"add", "-n", "0", "-m", "fs", "-k", key, (s.keys / "absent").string()});
    expect_ok(r, "kyv_mgr: Added key #1\n");
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
}

TEST(KyvMgrAdd, FromAFileNeedsACleanlyShutDownCluster) {
    Scratch s;
    s.init_fs(2, 1);
    s.set_state(in_production);
    // The config is saved to show that the refused add leaves it byte for byte.
    const std::string before = s.config();
    const std::string key = s.key_file("k3", key_bytes(3));
    const std::string master = s.key_file("m", key_bytes(2));
    expect_error(s.run({"add", "-m", "fs", "-k", key, master}), "Database must be shutdown\n");
    EXPECT_EQ(s.config(), before);
    EXPECT_FALSE(fs::exists(s.kyv() / "1.key"));
    // The new group is worked on whatever the cluster's state.
    s.init_fs(2, 1, true);
    expect_ok(s.run({"--new", "add", "-m", "fs", "-k", key, master}), "kyv_mgr: Added new key #1 to new group\n");
}

TEST(KyvMgrAdd, MissingPreviousCopy) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string key = s.key_file("k3", key_bytes(3));
    // A leading plus sign is accepted in the index, which is read as 7.
    expect_error(s.run({"add", "-n", "+7", "-m", "fs", "-k", key}),
                 "Cannot read previous key\nCaused by:\n  -> Key with index 7 is not exists\n");
}

TEST(KyvMgrAdd, NewIndexFollowsTheLargest) {
    Scratch s;
    s.init_fs(2, 1);
    // Copies 1 to 5 are added, wrapped with file keys made from key bytes 11 to 15.
    for (unsigned i = 1; i <= 5; ++i) {
        s.add_fs_from_copy0(10 + i);
    }
    // Deleting 1 to 4 leaves copies 0 and 5.
    for (const char* index : {"1", "2", "3", "4"}) {
        ASSERT_EQ(s.run({"del", "-n", index}).exit_code, 0);
    }
    const std::string key = s.key_file("k", key_bytes(20));
    // The new index is one past the largest in use (5 + 1 = 6), not the lowest free one (1).
    expect_ok(s.run({"add", "-n", "5", "-m", "fs", "-k", key}), "kyv_mgr: Added key #6\n");
    ASSERT_EQ(s.run({"del", "-n", "6"}).exit_code, 0);
    // Once 6 is deleted, 5 is again the largest, so the next add reuses 6 no matter which copy it
    // copies from.
    expect_ok(s.run({"add", "-n", "0", "-m", "fs", "-k", key}), "kyv_mgr: Added key #6\n");
}

TEST(KyvMgrAdd, CopiesOfOtherMasterKeysAreReportedByVerify) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string key = s.key_file("k", key_bytes(4));
    // Base64 on standard input with CR LF line ends, and an armored file: the same key.
    const std::string b64 = base64(key_bytes(2));
    // The base64 text is split after 20 characters with CR LF after each part. Line ends must not
    // break the decoding.
    expect_ok(s.run({"add", "-m", "fs", "-k", key, "--master-key-format", "base64"},
                    with_stdin(b64.substr(0, 20) + "\r\n" + b64.substr(20) + "\r\n")),
              "kyv_mgr: Added key #1\n");
    const std::string arm = s.key_file("m.asc", armored(key_bytes(2)));
    expect_ok(s.run({"add", "-m", "fs", "-k", key, "--master-key-format", "armored", arm}), "kyv_mgr: Added key #2\n");
    // A different master key.
    const std::string other = s.key_file("other", key_bytes(9));
    // key_bytes(9) is a different master key, so its copy is expected to show DIFF against copy 0.
    expect_ok(s.run({"add", "-m", "fs", "-k", key, other}), "kyv_mgr: Added key #3\n");
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}, {2, "PASS"}, {3, "DIFF"}}));
}

TEST(KyvMgrAdd, TokenOptionsMissingWriteNothing) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string before = s.config();
    // A bare add falls back to pkcs11 mode, reads 32 bytes from stdin and then lacks a serial
    // number.
    expect_error(s.run({"add"}, with_stdin(key_bytes(2))), "--token-serial-number is needed for pkcs11 mode\n");
    // With -n 0 no master key is read, and the missing key id is reported.
    expect_error(s.run({"add", "-n", "0", "--token-serial-number", "S1"}),
                 "--token-key-id is needed for pkcs11 mode\n");
    EXPECT_EQ(s.config(), before);
    EXPECT_FALSE(fs::exists(s.kyv() / "1.key"));
}

TEST(KyvMgrAdd, TokenCopyWithoutModulePathFailsThroughTheKeyStore) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string before = s.config();
    // Every option pkcs11 needs is given, but the group's config has no module path. The failure
    // comes from the key store while building entry 1.
    const auto r = s.run({"add", "-n", "0", "-m", "pkcs11", "--token-serial-number", "S1", "--token-key-id", "id"});
    expect_error(r,
                 "Cannot add key\nCaused by:\n  -> Error for key with index 1: PKCS11 Module path not specified\n"
                 "  -> PKCS11 Module path not specified\n  -> PKCS11 Module path not specified\n");
    // The config and key directory stay as they were.
    EXPECT_EQ(s.config(), before);
    EXPECT_FALSE(fs::exists(s.kyv() / "1.key"));
}

TEST(KyvMgrAdd, NewGroup) {
    Scratch s(std::nullopt);
    s.init_fs(2, 1, true);
    const std::string key = s.key_file("k", key_bytes(4));
    // The copy comes from the new group's copy 0, and the success message says so.
    expect_ok(s.run({"--new", "add", "-n", "0", "-m", "fs", "-k", key}), "kyv_mgr: Added new key #1 to new group\n");
    EXPECT_TRUE(fs::exists(s.kyv_new() / "1.key"));
    // The current group is never created by a --new add.
    EXPECT_FALSE(fs::exists(s.kyv() / "kyv.toml"));
}

// ---------------------------------------------------------------------- del

TEST(KyvMgrDel, RemovesACopy) {
    Scratch s;
    s.init_fs(2, 1);
    // Copies 1 and 2 are made from copy 0, with file keys from key bytes 3 and 4.
    s.add_fs_from_copy0(3);
    s.add_fs_from_copy0(4);
    expect_ok(s.run({"del", "-n", "1"}), "kyv_mgr: Deleted key #1\n");
    // -q does not change the message, and "+2" is read as index 2.
    expect_ok(s.run({"del", "-q", "-n", "+2"}), "kyv_mgr: Deleted key #2\n");
    EXPECT_FALSE(fs::exists(s.kyv() / "1.key"));
    EXPECT_FALSE(fs::exists(s.kyv() / "2.key"));
    // Both entries must be gone from kyv.toml as well as their files.
    EXPECT_EQ(s.config().find("index = 1"), std::string::npos);
    EXPECT_EQ(s.config().find("index = 2"), std::string::npos);
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
}

TEST(KyvMgrDel, NewGroup) {
    Scratch s(std::nullopt);
    s.init_fs(2, 1, true);
    for (unsigned i = 0; i < 3; ++i) {
        // Three new-group copies, indices 1 to 3, so that index 3 exists to be deleted.
        s.add_fs_from_copy0(3 + i, true);
    }
    expect_ok(s.run({"--new", "del", "-n", "3"}), "kyv_mgr: Deleted key #3 from new group\n");
    EXPECT_FALSE(fs::exists(s.kyv_new() / "3.key"));
}

TEST(KyvMgrDel, LastCopyIsKept) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string before = s.config();
    // The group's only copy cannot be deleted; the config and the key file stay.
    expect_error(s.run({"del", "-n", "0"}), "Cannot remove key\nCaused by:\n  -> Can't delete last key\n");
    EXPECT_EQ(s.config(), before);
    EXPECT_TRUE(fs::exists(s.kyv() / "0.key"));
}

TEST(KyvMgrDel, UnknownIndex) {
    Scratch s;
    s.init_fs(2, 1);
    s.add_fs_from_copy0(3);
    // An index not in the config is reported, and nothing is deleted.
    expect_error(s.run({"del", "-n", "9"}), "Cannot remove key\nCaused by:\n  -> Key with index 9 is not exists\n");
}

// kyv.toml is saved before the key file goes: an entry whose file is already
// gone (left by an interrupted run) can still be deleted.
TEST(KyvMgrDel, MissingKeyFileTheEntryGoes) {
    Scratch s;
    s.init_fs(2, 1);
    s.add_fs_from_copy0(3);
    // The key file is removed by hand, as an interrupted run would leave it.
    fs::remove(s.kyv() / "1.key");
    expect_ok(s.run({"del", "-n", "1"}), "kyv_mgr: Deleted key #1\n");
    EXPECT_EQ(s.config().find("index = 1"), std::string::npos);
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
}

// A key file that cannot be removed after the save is reported; kyv.toml no
// longer lists it, and what stays is an unlisted file that harms nothing.
TEST(KyvMgrDel, KeyFileThatCannotBeRemovedIsReportedAfterTheSave) {
    Scratch s;
    s.init_fs(2, 1);
    s.add_fs_from_copy0(3);
    // A non-empty directory in the key file's place cannot be unlinked, also by root.
    fs::remove(s.kyv() / "1.key");
    fs::create_directories(s.kyv() / "1.key" / "x");
    // del still reports failure, but only after kyv.toml has been saved without the entry.
    expect_error_prefix(s.run({"del", "-n", "1"}), "Cannot remove key\nCaused by:\n  -> Cannot delete saved key: ");
    EXPECT_EQ(s.config().find("index = 1"), std::string::npos);
    // verify reads only listed entries, so the directory left at 1.key is not reported.
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
}

TEST(KyvMgrDel, WithoutAKeyGroup) {
    Scratch s;
    // --new del looks only in kyv/new, which was never made.
    expect_error(s.run({"--new", "del", "-n", "1"}), not_found_chain(s.kyv_new() / "kyv.toml"));
}

// ------------------------------------------------------------------- verify

TEST(KyvMgrVerify, FailingCopyAndTheNextBecomesTheReference) {
    Scratch s;
    s.init_fs(2, 1);
    s.add_fs_from_copy0(3);
    s.add_fs_from_copy0(4);
    // Copy 0's file is gone while its entry stays. Copies 1 and 2 are both copies of copy 0's key.
    fs::remove(s.kyv() / "0.key");
    // Copy 0 fails with its cause on the next line. Copies 1 and 2 pass against each other rather
    // than showing DIFF against the failed copy. The exit status is still 0.
    const std::string expected = "Found 3 fs keys, checking:\n" + report_line(0, "FAIL") +
                                 "    Cannot read key: No such file or directory\n" + report_line(1, "PASS") +
                                 report_line(2, "PASS") + "Found 0 pkcs11 keys\n";
    expect_ok(s.run({"verify"}), expected);
    // -n changes nothing.
    expect_ok(s.run({"verify", "-n", "5"}), expected);
}

TEST(KyvMgrVerify, WrongFileKeyGivesAnotherKey) {
    Scratch s;
    s.init_fs(2, 1);
    s.add_fs_from_copy0(3);
    // Copy 1's file key changes: its copy unwraps, to other bytes.
    s.key_file("file-3", key_bytes(30));
    // Copy 1 unwraps to other bytes, so it shows DIFF rather than FAIL.
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "DIFF"}}));
}

TEST(KyvMgrVerify, GroupWithoutEntries) {
    Scratch s;
    fs::create_directories(s.kyv());
    // An explicitly empty keys array, written before the [options] table.
    write_file(s.kyv() / "kyv.toml", "keys = []\n\n[options]\n");
    // With no entries, neither count line is followed by "checking:".
    expect_ok(s.run({"verify"}), "Found 0 fs keys\nFound 0 pkcs11 keys\n");
}

TEST(KyvMgrVerify, TokenCopyIsExaminedAfterTheFileKeyCopies) {
    Scratch s;
    s.init_fs(2, 1);
    // A token copy, as a token would have written it.
    write_file(s.kyv() / "kyv.toml", s.config() +
                                         "\n[[keys]]\nindex = 1\nmode = \"pkcs11\"\ntoken_serial_number = \"S1\"\n"
                                         "key_id = \"id\"\n");
    // The 1.key content is written with a fixed 4-byte prefix; the pkcs11 check never reaches it,
    // because no module can be loaded.
    write_file(s.kyv() / "1.key", std::string("\x01\x02\x00\x00", 4) + key_bytes(7));
    const auto r = s.run({"verify"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string head =
        "Found 1 fs keys, checking:\n" + report_line(0, "PASS") + "Found 1 pkcs11 keys, checking:\nKey 1" + pad35;
    // The fs section and the pkcs11 header must both come first.
    EXPECT_EQ(r.out.rfind(head, 0), 0U) << r.out;
    // The group names no PKCS#11 module.
    EXPECT_EQ(r.out.substr(head.size()), "FAIL\n    Error for key with index 1: PKCS11 Module path not specified\n");
}

// A module named by a bare file name, as a distribution installs one
// (opensc-pkcs11.so, which scripts/install-deps installs), is the library of
// that name in the loader's directories, whatever the current directory: the
// token is looked for (none is inserted). A file of that name in the current
// directory is never loaded, and a name that the loader's directories lack
// is refused with the way out.
TEST(KyvMgrVerify, ABareModuleNameIsTheLoadersLibraryOfThatName) {
    Scratch s;
    s.init_fs(2, 1);
    // The same fixed prefix and 32 bytes as the token copy in the test above.
    write_file(s.kyv() / "1.key", std::string("\x01\x02\x00\x00", 4) + key_bytes(7));
    const std::string copies = s.config() +
                               "\n[[keys]]\nindex = 1\nmode = \"pkcs11\"\ntoken_serial_number = \"S1\"\n"
                               "key_id = \"id\"\n";
    // Copies of a module whose constructor writes a marker, in the current directory.
    const fs::path cwd = s.root / "cwd";
    fs::create_directory(cwd);
    // The marker file is outside the current directory, named through the environment. Its
    // existence would show the copied module was loaded.
    const fs::path marker = s.root / "marker";
    ProcessOptions options;
    options.cwd = cwd;
    options.env = {{testing_support::kMarkerFileVariable, marker.string()}};
    // Every case begins with the same fs section and pkcs11 header.
    const std::string head =
        "Found 1 fs keys, checking:\n" + report_line(0, "PASS") + "Found 1 pkcs11 keys, checking:\n";
    const std::string missing = "kyv-no-such-module.so";
    for (const auto& [name, report] : std::vector<std::pair<std::string, std::string>>{
             {"opensc-pkcs11.so", report_line(1, "NOT INSERTED")},
             {missing, report_line(1, "FAIL") +
                           "    Error for key with index 1: Could not create PKCS11 context: Could not load cryptoki "
                           "with module \"" +
                           missing + "\": " + missing +
                           " is in none of the loader's library directories; give the module's absolute path\n"}}) {
        SCOPED_TRACE(name);
        // The marker module is copied into the current directory under the name being tested, so a
        // lookup there would find it.
        fs::copy_file(testing_support::marker_module_path(), cwd / name);
        fs::permissions(cwd / name, fs::perms(0644));
        std::string config = copies;
        // 10 is the length of "[options]\n", so the module path line goes directly after that
        // header.
        config.insert(config.find("[options]\n") + 10, "pkcs11_module_path = \"" + name + "\"\n");
        write_file(s.kyv() / "kyv.toml", config);
        const auto r = s.run({"verify"}, options);
        expect_ok(r, head + report);
        // In both cases the copy in the current directory must never run its constructor.
        EXPECT_FALSE(fs::exists(marker)) << "the file in the current directory was loaded";
    }
}

TEST(KyvMgrVerify, DeeplyNestedConfigIsAParseErrorNotACrash) {
    // A dotted table header or key of 50,000 parts before valid content.
    std::string deep_header = "[";
    std::string deep_key;
    // After the loop each string holds 50,000 parts ending in a dot. One more part, "b", is added
    // where each is used.
    for (int i = 0; i < 50000; ++i) {
        deep_header += "a.";
        deep_key += "a.";
    }
    const std::string valid = "[options]\n\n[[keys]]\nindex = 0\nmode = \"fs\"\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {deep_header + "b]\n" + valid, "a key has more than 32 parts at line 1, column 65"},
        {valid + deep_key + "b = 1\n", "a key has more than 32 parts at line 6, column 64"},
        {"x = " + std::string(50000, '[') + "\n" + valid,
         "arrays and tables are nested more than 32 deep at line 1, column 37"},
    };
    for (const auto& [text, cause] : cases) {
        Scratch s;
        fs::create_directories(s.kyv());
        write_file(s.kyv() / "kyv.toml", text);
        const auto r = s.run({"verify"});
        // A deep parse must not overflow the stack. A signal would mean it crashed.
        EXPECT_EQ(r.signal, 0);
        expect_error(r,
                     "Cannot open config\nCaused by:\n  -> Cannot parse config: " + cause + "\n  -> " + cause + "\n");
    }
}

TEST(KyvMgrVerify, WithoutAKeyGroup) {
    Scratch s;
    // verify needs a current group and names its missing kyv.toml.
    expect_error(s.run({"verify"}), not_found_chain(s.kyv() / "kyv.toml"));
}

// ------------------------------------------------------------------ use-new

TEST(KyvMgrUseNew, MakesThePreparedGroupCurrent) {
    // use-new with and without the --new flag must behave the same.
    for (const bool with_new_flag : {false, true}) {
        TwoGroups s;
        const auto r = with_new_flag ? s.run({"--new", "use-new"}) : s.run({"use-new"});
        // use-new prints nothing on success.
        expect_ok(r, "");
        expect_group(s.kyv(), s.prepared);
        expect_group(s.kyv_old(), s.current);
        // kyv/new stays behind as an empty directory rather than being removed.
        EXPECT_TRUE(fs::is_directory(s.kyv_new()));
        EXPECT_TRUE(fs::is_empty(s.kyv_new()));
        // The moved group verifies in its new place with both of its copies.
        expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
    }
}

TEST(KyvMgrUseNew, SecondReplacementReplacesTheBackup) {
    TwoGroups s;
    ASSERT_EQ(s.run({"use-new"}).exit_code, 0);
    // A third group is prepared after the first use-new, which left kyv/new empty.
    s.init_fs(11, 12, true);
    // files_of records the new group's files with 1 as the count, as the group made by init_fs
    // holds one copy.
    const GroupFiles third = files_of(s.kyv_new(), 1);
    expect_ok(s.run({"use-new"}), "");
    expect_group(s.kyv(), third);
    // The backup now holds the group that was current before this use-new, and the first backup is
    // gone.
    expect_group(s.kyv_old(), s.prepared);
}

TEST(KyvMgrUseNew, WithoutAPreparedGroupNothingMoves) {
    Scratch s;
    s.init_fs(2, 1);
    const GroupFiles current = files_of(s.kyv(), 1);
    // Without kyv/new/kyv.toml the error comes before anything moves.
    expect_error(s.run({"use-new"}), not_found_chain(s.kyv_new() / "kyv.toml"));
    expect_group(s.kyv(), current);
    // No backup directory is created for a use-new that did not start.
    EXPECT_FALSE(fs::exists(s.kyv_old()));
}

TEST(KyvMgrUseNew, UnreadablePreparedGroupNothingMoves) {
    TwoGroups s;
    // An unterminated array cannot be parsed. The prepared group is read in full before the
    // current one is backed up.
    write_file(s.kyv_new() / "kyv.toml", "keys = [\n");
    expect_error_prefix(s.run({"use-new"}), "Cannot open config\nCaused by:\n  -> Cannot parse config: ");
    expect_group(s.kyv(), s.current);
    EXPECT_FALSE(fs::exists(s.kyv_old()));
}

TEST(KyvMgrUseNew, WithoutACurrentGroup) {
    Scratch s;
    s.init_fs(8, 5, true);
    // With no current group to back up, use-new fails, and the prepared group's config stays where
    // it was.
    expect_error(s.run({"use-new"}), not_found_chain(s.kyv() / "kyv.toml"));
    EXPECT_TRUE(fs::exists(s.kyv_new() / "kyv.toml"));
}

TEST(KyvMgrUseNew, PreparedGroupThatCannotBeMovedBringsTheBackupBack) {
    TwoGroups s;
    // The prepared group's config still lists copy 1, but its file is gone.
    fs::remove(s.kyv_new() / "1.key");
    // The copy into kyv fails on 1.key after the backup was made.
    expect_error(s.run({"use-new"}),
                 "Cannot make new keys to current\nCaused by:\n  -> Could not move current keys: Could not copy file "
                 "to " +
                     (s.kyv() / "1.key").string() + ": No such file or directory\n  -> Could not copy file to " +
                     (s.kyv() / "1.key").string() + ": No such file or directory\n  -> No such file or directory\n");
    // The current group is back in kyv.
    expect_group(s.kyv(), s.current);
    // The backup is removed again.
    EXPECT_FALSE(fs::exists(s.kyv_old() / "kyv.toml"));
    // kyv/new keeps its config and copy 0 unchanged, so use-new can be run again once 1.key is
    // restored.
    EXPECT_EQ(read_file(s.kyv_new() / "kyv.toml"), s.prepared.config);
    EXPECT_EQ(read_file(s.kyv_new() / "0.key"), s.prepared.keys[0]);
    // After the rollback the current group still verifies.
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
}

// A current group that lists a missing key file is not backed up over an
// older backup that has a file of that name.
TEST(KyvMgrUseNew, CurrentGroupWithAMissingKeyFileIsNotBackedUp) {
    TwoGroups s;
    // The first use-new makes the original current group the backup in kyv/old.
    ASSERT_EQ(s.run({"use-new"}).exit_code, 0);
    s.init_fs(11, 12, true);
    // The newly prepared group gets a second copy, so it has a 1.key too.
    s.add_fs_from_copy0(13, true);
    // The group now in kyv lists 1.key but lacks the file.
    fs::remove(s.kyv() / "1.key");
    expect_error(s.run({"use-new"}),
                 "Cannot backup current keys\nCaused by:\n  -> Could not move current keys: Could "
                 "not copy file to " +
                     (s.kyv_old() / "1.key").string() +
                     ": No such file or "
                     "directory\n  -> Could not copy file to " +
                     (s.kyv_old() / "1.key").string() +
                     ": No such file or directory\n  -> No such file or directory\n");
    // The earlier backup in kyv/old must still be complete, not partly replaced by files of the
    // group in kyv.
    expect_group(s.kyv_old(), s.current);
}

TEST(KyvMgrUseNew, BackupThatCannotBeMadeLeavesBothGroups) {
    TwoGroups s;
    // A regular file at the backup's path makes creating the kyv/old directory fail.
    write_file(s.kyv_old(), "a file where the backup directory belongs");
    expect_error_prefix(s.run({"use-new"}),
                        "Cannot backup current keys\nCaused by:\n  -> Could not move current "
                        "keys: Could not create directory " +
                            s.kyv_old().string() + ": ");
    // Neither group moves when the backup cannot be made.
    expect_group(s.kyv(), s.current);
    expect_group(s.kyv_new(), s.prepared);
}

// While a re-encryption has not finished, the data lies partly under each
// master key and only kyv_recrypt can finish it: use-new refuses before it
// changes anything (it needs no key for that). The journal is read as any
// file the data directory's owner may have planted: no link, no FIFO.
TEST(KyvMgrUseNew, WaitsForAnUnfinishedReencryption) {
    // A journal header line. The numbers after the version are test values only.
    const std::string header = "kyv_recrypt journal 2 0123456789abcdef fedcba9876543210\n";
    // File names in the journal lines are hex-encoded.
    const std::string file = support::hex(std::string_view("base/5/16384"));
    // A file copied and then marked done. A run that finished ends with a "complete" line after
    // these.
    const std::string rewritten = "copy data " + file + " 16384 4242\ndone data " + file + "\n";
    // The refusal message names the journal and tells how to go on.
    const auto refused = [](const fs::path& journal) {
        return "The re-encryption recorded in " + journal.string() +
               " has not finished; run kyv_recrypt recrypt again to finish it first (where it stops at a file it "
               "cannot rewrite, restore that file from a backup, or remove it if it does not belong to the cluster)\n";
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& journal)> make;
        // A function that returns an empty string stands for a run where use-new goes ahead.
        std::function<std::string(const fs::path& journal)> err;  // empty: use-new goes ahead
    };
    const auto goes_ahead = [](const fs::path&) { return std::string(); };
    const std::vector<Case> cases{
        {"no journal", [](const fs::path&) {}, goes_ahead},
        {"a finished run", [&](const fs::path& j) { write_file(j, header + rewritten + "complete\n"); }, goes_ahead},
        {"a run stopped after some files", [&](const fs::path& j) { write_file(j, header + rewritten); }, refused},
        {"a run stopped before its first file", [&](const fs::path& j) { write_file(j, header); }, refused},
        {"a torn last line", [&](const fs::path& j) { write_file(j, header + rewritten + "compl"); }, refused},
        {"an empty journal", [&](const fs::path& j) { write_file(j, ""); }, refused},
        {"a FIFO", [](const fs::path& j) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); },
         [](const fs::path& j) {
             return "Cannot read the re-encryption journal " + j.string() + "\nCaused by:\n  -> " + j.string() +
                    " is a FIFO, not a regular file\n";
         }},
        {"a link to a finished journal",
         [&](const fs::path& j) {
             // The target is three levels above the journal, outside the data directory, and holds
             // a finished journal. The link is still refused.
             write_file(j.parent_path().parent_path().parent_path() / "finished", header + "complete\n");
             fs::create_symlink(j.parent_path().parent_path().parent_path() / "finished", j);
         },
         [](const fs::path& j) {
             return "Cannot read the re-encryption journal " + j.string() + "\nCaused by:\n  -> " + j.string() +
                    " is a symbolic link, which is not followed\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoGroups s;
        const fs::path journal = s.kyv() / "kyv_recrypt.journal";
        c.make(journal);
        ProcessOptions options;
        // This bounds the run in case the FIFO journal is opened and waited on.
        options.timeout_seconds = 10;
        const auto r = s.run({"use-new"}, options);
        ASSERT_FALSE(r.timed_out);
        const std::string err = c.err(journal);
        // Runs that go ahead must leave the same layout as a plain use-new.
        if (err.empty()) {
            expect_ok(r, "");
            expect_group(s.kyv(), s.prepared);
            expect_group(s.kyv_old(), s.current);
            continue;
        }
        expect_error(r, err);
        // Refused runs change nothing: both groups stay where they were, no backup is made, and no
        // .use-new.pending marker is left.
        expect_group(s.kyv(), s.current);
        expect_group(s.kyv_new(), s.prepared);
        EXPECT_FALSE(fs::exists(s.kyv_old()));
        EXPECT_FALSE(fs::exists(s.kyv() / ".use-new.pending"));
    }
}

// ------------------------------------------------------------ one writer

std::string busy_line(const fs::path& data) {
    // The message a second run prints when the data directory's lock is held by another run.
    return "Data directory " + data.string() +
           " is in use by another run of kyv_mgr or kyv_recrypt; try again when it has finished\n";
}

// True when /proc/locks shows an exclusive flock(2) lock on `dir`: looked up
// without taking a lock, which would race with the lock holder's own.
bool exclusively_locked(const fs::path& dir) {
    // The inode number identifies the directory in /proc/locks. A directory that cannot be stat'ed
    // counts as not locked.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return false;
    }
    std::istringstream locks(read_file("/proc/locks"));
    const std::string inode = ":" + std::to_string(st.st_ino);
    // Each /proc/locks line has the form "1: FLOCK ADVISORY WRITE 4321 08:01:131074 0 EOF". Its
    // first six fields are read as id, kind, advisory, mode, pid and place.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, pid, place;
        fields >> id >> kind >> advisory >> mode >> pid >> place;
        // For the example line and a directory with inode 131074, place ends with ":131074" and
        // the kind and mode match, so the directory is locked.
        if (kind == "FLOCK" && mode == "WRITE" && place.ends_with(inode)) {
            return true;
        }
    }
    return false;
}

// An add whose master key comes on standard input from a FIFO that the test
// holds open waits inside its critical section until the test writes the
// key: the situation of two terminals.
TEST(KyvMgrOneWriter, SecondRunStopsAtOnceWhileTheFirstHoldsTheLock) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string before = s.config();
    const fs::path fifo = s.root / "master.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string key3 = s.key_file("k3", key_bytes(3));
    const std::string key4 = s.key_file("k4", key_bytes(4));

    ProcessResult first;
    // The shell opens the FIFO as the program's standard input before exec. That open blocks until
    // this thread opens the write end.
    std::thread runner([&] {
        first =
            testing_support::run_process("/bin/sh", {"-c", "LANG=C exec \"$0\" -d \"$1\" add -m fs -k \"$2\" <\"$3\"",
                                                     kyv_mgr_path, s.data.string(), key3, fifo.string()});
    });
    // Opening the FIFO waits until the shell opens it as the first run's
    // standard input; the run then takes its lock and waits for the key.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    // A failed open is recorded, and the waiting loop is then skipped.
    EXPECT_GE(writer, 0);
    // Up to 3000 tries 10 ms apart, about 30 seconds, for the first run to take its lock.
    for (int tries = 0; writer >= 0 && tries < 3000 && !exclusively_locked(s.data); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without the lock held the thread is still joined: a failed check must
    // not leave the test while the run goes on.
    const bool locked = exclusively_locked(s.data);
    EXPECT_TRUE(locked);
    if (locked) {
        const std::string master = s.key_file("m", key_bytes(2));
        // Six commands, covering every subcommand, each must be refused at once with the busy
        // message.
        for (const auto& args : std::vector<std::vector<std::string>>{{"add", "-m", "fs", "-k", key4, master},
                                                                      {"add", "-n", "0", "-m", "fs", "-k", key4},
                                                                      {"del", "-n", "0"},
                                                                      {"--new", "init", "-m", "fs", "-k", key4, master},
                                                                      {"use-new"},
                                                                      {"verify"}}) {
            expect_error(s.run(args), busy_line(s.data));
        }
        // The refused runs left the config as it was and made no kyv/new.
        EXPECT_EQ(s.config(), before);
        EXPECT_FALSE(fs::exists(s.kyv_new()));
        const std::string bytes = key_bytes(2);
        // The 32 key bytes let the first run finish its add.
        EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    if (writer >= 0) {
        ::close(writer);
    }
    runner.join();
    // The first run completes normally once it gets the key.
    expect_ok(first, "kyv_mgr: Added key #1\n");
    // The next run after it gets its turn; both copies are listed.
    expect_ok(s.run({"add", "-n", "0", "-m", "fs", "-k", key4}), "kyv_mgr: Added key #2\n");
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}, {2, "PASS"}}));
}

// verify shares the lock with other verify runs, but not with a writer.
TEST(KyvMgrOneWriter, VerifyBesideVerifyButNotBesideAWriter) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string key = s.key_file("k3", key_bytes(3));
    {
        // The test holds a shared lock itself, as a verify run would. The lock is kept until the
        // end of this block.
        auto reader = support::try_lock_dir(s.data, support::LockMode::Shared);
        ASSERT_TRUE(reader.has_value());
        // verify can take a shared lock beside it.
        expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
        // add needs the lock exclusively, so it is refused.
        expect_error(s.run({"add", "-n", "0", "-m", "fs", "-k", key}), busy_line(s.data));
    }
    {
        // With an exclusive lock held, even verify is refused.
        auto writer = support::try_lock_dir(s.data, support::LockMode::Exclusive);
        ASSERT_TRUE(writer.has_value());
        expect_error(s.run({"verify"}), busy_line(s.data));
    }
    // Both locks were released when their blocks ended, so add can now take its own.
    expect_ok(s.run({"add", "-n", "0", "-m", "fs", "-k", key}), "kyv_mgr: Added key #1\n");
}

TEST(KyvMgrOneWriter, ALockThatCannotBeTakenShowsTheOsError) {
    Scratch s;
    const fs::path file = s.root / "a-file";
    // A regular file used as the data directory.
    write_file(file, "not a directory");
    for (const auto& [dir, cause] : std::vector<std::pair<fs::path, std::string>>{
             {file, "Not a directory"}, {s.root / "missing", "No such file or directory"}}) {
        // In each case the lock cannot be taken, and the OS error becomes the last cause in the
        // chain.
        expect_error(kyv_mgr({"-d", dir.string(), "verify"}),
                     "Cannot lock data directory " + dir.string() + "\nCaused by:\n  -> " + cause + "\n");
    }
}

// ------------------------------------------------------ init keeps groups

std::string group_exists_line(const fs::path& dir, const std::string& file) {
    // The message names the group directory and the file that proved a group is there.
    return "Key group directory " + dir.string() + " already holds a key group (" + file +
           "); init never replaces one: remove the group by hand first\n";
}

// The reproduction: a second init with an unsavable module path used to
// overwrite 0.key before it failed.
TEST(KyvMgrInitKeepsGroups, ASecondInitIsRefusedBeforeTheMasterKeyIsRead) {
    // The same second init is tried on the current group and on the new one.
    for (const bool new_group : {false, true}) {
        Scratch s;
        s.init_fs(2, 1, new_group);
        const fs::path dir = new_group ? s.kyv_new() : s.kyv();
        const std::string config = read_file(dir / "kyv.toml");
        const std::string wrapped = read_file(dir / "0.key");
        // A different file key. Nothing of it must reach the group.
        const std::string key = s.key_file("k2", key_bytes(5));
        // The master key path does not exist: it is never opened.
        std::vector<std::string> args{
            "init", "-m", "fs", "-k", key, "--module", "/opt/m\xff.so", (s.keys / "absent").string()};
        if (new_group) {
            args.insert(args.begin(), "--new");
        }
        expect_error(s.run(args), group_exists_line(dir, "kyv.toml"));
        // The config and copy 0 stay byte for byte.
        EXPECT_EQ(read_file(dir / "kyv.toml"), config);
        EXPECT_EQ(read_file(dir / "0.key"), wrapped);
    }
}

TEST(KyvMgrInitKeepsGroups, AnyKeyFileIsAGroup) {
    Scratch s;
    fs::create_directories(s.kyv());
    // A key file that the config does not list, in a directory that has no config.
    write_file(s.kyv() / "7.key", "unlisted");
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    // The message names 7.key, and the file stays untouched.
    expect_error(s.run({"init", "-m", "fs", "-k", key, master}), group_exists_line(s.kyv(), "7.key"));
    EXPECT_EQ(read_file(s.kyv() / "7.key"), "unlisted");
    EXPECT_FALSE(fs::exists(s.kyv() / "kyv.toml"));
    // Other files, the new group's directory among them, are no group.
    fs::remove(s.kyv() / "7.key");
    // A file with another name, and kyv/new made by init_fs, are left in kyv.
    write_file(s.kyv() / "notes.txt", "x");
    s.init_fs(8, 5, true);
    // With only those present, init goes ahead.
    expect_ok(s.run({"init", "-m", "fs", "-k", key, master}), "kyv_mgr: Initialized with key #0\n");
}

// An init stopped after its key file but before its kyv.toml is finished by
// running it again; the marker says that the key file is its own.
TEST(KyvMgrInitKeepsGroups, AnInitStoppedBeforeItsConfigIsRunAgain) {
    Scratch s;
    fs::create_directories(s.kyv());
    // The marker, a partial key file and a partial temporary config, as a stopped init leaves
    // them.
    write_file(s.kyv() / ".kyv-init.pending", "");
    write_file(s.kyv() / "0.key", "partly written");
    write_file(s.kyv() / ".kyv.toml.tmp-4242-0", "[options");
    // init is run again through init_fs. verify then shows its copy 0 unwraps.
    s.init_fs(2, 1);
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
    // Only 2 entries are left: kyv.toml and 0.key. The marker and the temporary config are gone.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(s.kyv()), fs::directory_iterator()).size(), 2U);
    // Without the marker the same files are someone else's.
    Scratch t;
    fs::create_directories(t.kyv());
    write_file(t.kyv() / "0.key", "partly written");
    const std::string key = t.key_file("k", key_bytes(1));
    const std::string master = t.key_file("m", key_bytes(2));
    // Without the marker the stray 0.key counts as someone else's group, and init is refused.
    expect_error(t.run({"init", "-m", "fs", "-k", key, master}), group_exists_line(t.kyv(), "0.key"));
}

TEST(KyvMgrInitKeepsGroups, AFailedInitLeavesNothingBehind) {
    Scratch s;
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string master = s.key_file("m", key_bytes(2));
    // The module path with byte 0xff cannot be saved, so the save fails after the key was wrapped.
    expect_error_prefix(s.run({"init", "-m", "fs", "-k", key, "--module", "/opt/m\xff.so", master}),
                        "Cannot save config\nCaused by:\n  -> ");
    // kyv exists but is empty: the key file written before the save is removed.
    EXPECT_TRUE(fs::is_empty(s.kyv()));
    // Because nothing was left, a plain init can run again.
    expect_ok(s.run({"init", "-m", "fs", "-k", key, master}), "kyv_mgr: Initialized with key #0\n");
}

// A link at kyv, kyv/new or kyv/old that leads nowhere is not a missing
// group directory: the run stops naming it, and nothing is made in its
// place or where it leads.
TEST(KyvMgrInitKeepsGroups, AGroupDirectoryLinkThatLeadsNowhereIsAnError) {
    struct Case {
        // The link is given relative to the data directory and joined to it for each case.
        std::string link;  // relative to the data directory
        std::function<void(const Scratch&)> setup;
        std::vector<std::string> command;
        // Each case builds its expected message from the link's full path.
        std::function<std::string(const fs::path& link)> err;
    };
    const auto group_dir = [](const fs::path& link) {
        return "Cannot open key group directory " + link.string() + "\nCaused by:\n  -> " + link.string() +
               ": No such file or directory\n";
    };
    // The placeholders {key} and {master} are replaced with key files once each case's Scratch
    // exists.
    const std::vector<Case> cases{
        {"kyv", [](const Scratch&) {}, {"init", "-m", "fs", "-k", "{key}", "{master}"}, group_dir},
        {"kyv/new",
         [](const Scratch& s) { fs::create_directories(s.kyv()); },
         {"--new", "init", "-m", "fs", "-k", "{key}", "{master}"},
         group_dir},
        {"kyv/old",
         [](const Scratch& s) {
             // use-new needs a current group and a prepared one, so both are made before kyv/old
             // is linked.
             s.init_fs(2, 1);
             s.init_fs(8, 5, true);
         },
         {"use-new"},
         [](const fs::path& link) {
             // The cause appears twice more after the outer message, and the link's OS error comes
             // last.
             const std::string cause =
                 "Could not create directory " + link.string() + ": " + link.string() + ": No such file or directory";
             return "Cannot backup current keys\nCaused by:\n  -> Could not move current keys: " + cause + "\n  -> " +
                    cause + "\n  -> " + link.string() + ": No such file or directory\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Scratch s;
        c.setup(s);
        const fs::path link = s.data / c.link;
        const fs::path nowhere = s.root / "nowhere";
        // The link points to a directory that does not exist.
        fs::create_directory_symlink(nowhere, link);
        std::vector<std::string> args = c.command;
        for (auto& arg : args) {
            if (arg == "{key}") {
                arg = s.key_file("k", key_bytes(1));
            } else if (arg == "{master}") {
                arg = s.key_file("m", key_bytes(2));
            }
        }
        // Each run fails, naming the link itself.
        expect_error(s.run(args), c.err(link));
        // The link is not replaced.
        EXPECT_TRUE(fs::is_symlink(link));
        // symlink_status does not follow links, so nothing of any kind may exist at the target
        // path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    }
}

// ------------------------------------------------ leftovers, output, input

TEST(KyvMgrLeftovers, TheNextWriterRemovesTemporaryFilesOfKilledSaves) {
    Scratch s;
    s.init_fs(2, 1);
    // A temporary config name of the kind a save leaves when killed.
    const fs::path leftover = s.kyv() / ".kyv.toml.tmp-99999-0";
    write_file(leftover, "[options]\n");
    // A name with the same prefix but another form after it is not one of the program's temporary
    // files.
    write_file(s.kyv() / ".kyv.toml.tmp-notes", "not ours");
    // A reader leaves them alone.
    ASSERT_EQ(s.run({"verify"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(leftover));
    // A writer run clears the leftover.
    s.add_fs_from_copy0(3);
    EXPECT_FALSE(fs::exists(leftover));
    // The file that only shares the prefix is kept.
    EXPECT_TRUE(fs::exists(s.kyv() / ".kyv.toml.tmp-notes"));
}

// Result lines and the verify report that cannot be written are a failure.
TEST(KyvMgrOutput, AWriteErrorOnStandardOutputIsAFailure) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string key = s.key_file("k3", key_bytes(3));
    // verify, then an add that creates copy 1, then a del that removes it again.
    for (const std::string& command : {std::string("verify"), "add -n 0 -m fs -k " + key, std::string("del -n 1")}) {
        // Output goes to /dev/full, where every write fails with "No space left on device". The
        // shell passes the program and the data directory as $0 and $1.
        const auto r = testing_support::run_process(
            "/bin/sh", {"-c", "exec \"$0\" -d \"$1\" " + command + " >/dev/full", kyv_mgr_path, s.data.string()});
        EXPECT_EQ(r.exit_code, 1) << command;
        // Each command exits 1, with the write error as its only message.
        EXPECT_EQ(r.err, "Cannot write to standard output\nCaused by:\n  -> No space left on device\n") << command;
    }
    // The work itself was done: copy 1 was added and deleted again.
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
}

TEST(KyvMgrInput, ANulInAKeyPathIsAnInvalidEntry) {
    Scratch s;
    s.init_fs(2, 1);
    const std::string path = (s.keys / "file-1").string();
    write_file(s.kyv() / "kyv.toml", "[options]\n\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"" + path +
                                         "\\u0000junk\"\nformat = \"bin\"\n");
    expect_error(s.run({"verify"}),
                 "Cannot open config\nCaused by:\n  -> Cannot parse config: `path` must not contain a "
                 "NUL character, found \"" +
                     path +
                     "\\0junk\" in entry 1 of `keys` at line 6, "
                     "column 8\n  -> `path` must not contain a NUL character, found \"" +
                     path + "\\0junk\" in entry 1 of `keys` at line 6, column 8\n");
}

// The module path is cut at a NUL by the system, and another module would be
// loaded: such a kyv.toml is invalid, as one with a NUL in a key path is.
TEST(KyvMgrInput, ANulInTheModulePathIsAnInvalidConfig) {
    Scratch s;
    s.init_fs(2, 1);
    // The original "[options]\n" header is cut from the config so the new one, with the module
    // path, is the only header.
    write_file(s.kyv() / "kyv.toml", "[options]\npkcs11_module_path = \"/opt/m.so\\u0000junk\"\n" +
                                         s.config().substr(std::string("[options]\n").size()));
    const std::string cause =
        "`pkcs11_module_path` must not contain a NUL character, found \"/opt/m.so\\0junk\" at line 2, column 22";
    expect_error(s.run({"verify"}),
                 "Cannot open config\nCaused by:\n  -> Cannot parse config: " + cause + "\n  -> " + cause + "\n");
}

// ------------------------------------------------------- use-new resumes

// A run that got past its copies before it was stopped: kyv and kyv/new hold
// the same group. Running again removes the sources and leaves kyv/old alone.
TEST(KyvMgrUseNewResumes, CopiesDoneOnlyTheSourcesAreRemoved) {
    TwoGroups s;
    // After a finished use-new, kyv holds the prepared group and kyv/old the first current group.
    ASSERT_EQ(s.run({"use-new"}).exit_code, 0);
    // As if the removal of the sources had failed.
    for (const char* name : {"kyv.toml", "0.key", "1.key"}) {
        // kyv/new is filled again with the files now in kyv.
        fs::copy_file(s.kyv() / name, s.kyv_new() / name);
    }
    // The second run only removes the files in kyv/new.
    expect_ok(s.run({"use-new"}), "");
    expect_group(s.kyv(), s.prepared);
    // kyv/old still holds the first current group, not the prepared one.
    expect_group(s.kyv_old(), s.current);
    EXPECT_TRUE(fs::is_empty(s.kyv_new()));
}

// Stopped while the new group was being put in place: kyv/old complete, kyv
// without kyv.toml and with a mix of key files, the marker present.
TEST(KyvMgrUseNewResumes, StoppedHalfwayIsFinished) {
    TwoGroups s;
    // The backup is complete.
    fs::create_directories(s.kyv_old());
    for (const char* name : {"kyv.toml", "0.key", "1.key"}) {
        fs::copy_file(s.kyv() / name, s.kyv_old() / name);
    }
    // The marker holds the prepared group's config.
    write_file(s.kyv() / ".use-new.pending", s.prepared.config);
    fs::remove(s.kyv() / "kyv.toml");
    // kyv now has no config, copy 0 from the prepared group and copy 1 from the current one.
    fs::copy_file(s.kyv_new() / "0.key", s.kyv() / "0.key", fs::copy_options::overwrite_existing);
    // Every writer but use-new refuses to touch the groups now.
    const std::string key = s.key_file("k9", key_bytes(9));
    const std::string unfinished =
        "An interrupted use-new has not finished in " + s.kyv().string() + "; run use-new again first\n";
    expect_error(s.run({"--new", "add", "-n", "0", "-m", "fs", "-k", key}), unfinished);
    expect_error(s.run({"--new", "del", "-n", "0"}), unfinished);
    // The same file is given as file key and master key. The run is refused before either is read.
    expect_error(s.run({"init", "-m", "fs", "-k", key, key}), unfinished);

    // Running use-new again finishes the move from the marker's state.
    expect_ok(s.run({"use-new"}), "");
    expect_group(s.kyv(), s.prepared);
    expect_group(s.kyv_old(), s.current);
    EXPECT_TRUE(fs::is_empty(s.kyv_new()));
    // The marker is removed once the move is done.
    EXPECT_FALSE(fs::exists(s.kyv() / ".use-new.pending"));
    // Nothing is left to do, and kyv/old is not touched again.
    expect_error(s.run({"use-new"}), not_found_chain(s.kyv_new() / "kyv.toml"));
    expect_group(s.kyv_old(), s.current);
}

// A new group with fewer copies than the current one: the current group's
// other key files leave kyv with it.
TEST(KyvMgrUseNewResumes, KeyFilesOfThePreviousGroupDoNotStay) {
    Scratch s;
    s.init_fs(2, 1);
    // The current group has copies 0, 1 and 2. The prepared group has only copy 0.
    s.add_fs_from_copy0(3);
    s.add_fs_from_copy0(4);
    s.init_fs(8, 5, true);
    const GroupFiles current = files_of(s.kyv(), 3);
    const GroupFiles prepared = files_of(s.kyv_new(), 1);
    expect_ok(s.run({"use-new"}), "");
    expect_group(s.kyv(), prepared);
    expect_group(s.kyv_old(), current);
    // Key files the prepared group does not list must not stay behind in kyv.
    EXPECT_FALSE(fs::exists(s.kyv() / "1.key"));
    EXPECT_FALSE(fs::exists(s.kyv() / "2.key"));
    // verify reports only copy 0.
    expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
}

// ------------------------------------------------------------- real cluster

TEST(KyvMgrRealCluster, RefusedWhileRunningAcceptedAfterACleanStop) {
    // Without a PostgreSQL installation the test is skipped, not failed.
    if (!testing_support::PgCluster::available()) {
        GTEST_SKIP() << "PostgreSQL server programs are not installed";
    }
    testing_support::PgCluster cluster;
    // The Scratch here only provides key files. Its own data directory is never used.
    Scratch keys(std::nullopt);
    const std::string key = keys.key_file("k", key_bytes(1));
    const std::string key2 = keys.key_file("k2", key_bytes(3));
    const std::string master = keys.key_file("m", key_bytes(2));
    const std::string data = cluster.data_dir().string();
    const fs::path kyv = cluster.data_dir() / "kyv";

    cluster.start();
    // A running server's control file makes init refuse, and kyv is not created.
    expect_error(kyv_mgr({"-d", data, "init", "-m", "fs", "-k", key, master}), "Database must be shutdown\n");
    EXPECT_FALSE(fs::exists(kyv));

    cluster.stop();
    // After a clean stop, init succeeds on the same data directory.
    expect_ok(kyv_mgr({"-d", data, "init", "-m", "fs", "-k", key, master}), "kyv_mgr: Initialized with key #0\n");

    // While the server runs, a copy can still be made from an existing one,
    // but not from a master-key file.
    cluster.start();
    // add from copy 0 needs no shut-down cluster.
    expect_ok(kyv_mgr({"-d", data, "add", "-n", "0", "-m", "fs", "-k", key2}), "kyv_mgr: Added key #1\n");
    // add from a master key file is refused while the server runs.
    expect_error(kyv_mgr({"-d", data, "add", "-m", "fs", "-k", key2, master}), "Database must be shutdown\n");
    cluster.stop();

    // With the server stopped, both copies verify.
    expect_ok(kyv_mgr({"-d", data, "verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
}

}  // namespace
