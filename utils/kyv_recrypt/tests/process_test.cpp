// kyv_recrypt run as a process on scratch data directories (a control file,
// key groups made by kyv_mgr, a record, relation and lobref files): what it
// prints, its exit status, and what the files hold afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "journal.hpp"
#include "process_support.hpp"
#include "support/text.hpp"
#include "testing/softtoken.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace recrypt_test;
namespace journal = kyv_recrypt::journal;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// What the message of a file that could not be rewritten tells the operator
// to do, and what the last line of a run that left such files says.
const std::string file_way_out =
    " Restore the file from a backup, or remove it if it does not belong to the cluster; then run \"kyv_recrypt recrypt\" again";
const std::string files_failed_way_out =
    " Each is named above with what to do about it; then run \"kyv_recrypt recrypt\" again. Do not start the server before a run ends without errors";

// A shut-down cluster with key groups, one database (OID 16384) with an
// encrypted table (16385, with a second segment and a free-space map, and a
// page without LSN), an unencrypted table (16386) and one lobref value.
struct Cluster {
    TempDir root{"kyv-recrypt-process-"};
    fs::path data = root / "data";
    fs::path keys = root / "keys";
    fs::path base = data / "base" / "16384";
    fs::path storage = root / "lobrefs";
    fs::path lobref_file = fs::path(lobref_stem(storage, 16384, lobref_id).string() + ".0");
    std::map<fs::path, std::string> before;
    ReferencePlugin reference;

    explicit Cluster(bool with_record = true) {
        write_control_file(data, shut_down);
        make_key_groups(data, keys, 1, 2);
        put(base / "16385", pages(2, 1) + pages(1, 2, true));
        put(base / "16385.1", pages(1, 3));
        put(base / "16385_fsm", pages(1, 4));
        put(base / "16386", pages(1, 5));
        put(lobref_file, std::string(20000, 'L'));
        if (with_record) {
            record("[[database.file]]\noid = 16385\npath = \"" + (base / "16385").string() + "\"\n");
        }
    }

    void put(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        write_file(path, content);
        before[path] = content;
    }

    // The record with one database whose files section is `files`.
    void record(const std::string& files, bool with_storage = true, bool with_lobref = true) const {
        std::string text;
        if (with_storage) {
            text += "lobref_storage_path = \"" + storage.string() + "\"\n";
        }
        text += "[[database]]\noid = 16384\nname = \"db\"\nlobrefs = [" +
                std::string(with_lobref ? "\"" + lobref_id + "\"" : "") + "]\n" + files;
        write_file(data / "kyv" / "kyv_recrypt.toml", text);
    }

    ProcessResult recrypt(std::vector<std::string> extra = {"-y"}, ProcessOptions options = {}) const {
        std::vector<std::string> args{"--data-dir", data.string(), "recrypt"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_recrypt(args, std::move(options));
    }

    bool unchanged(const fs::path& path) const { return read_file(path) == before.at(path); }

    // What a segment "16385.<n>" put here holds under the new key.
    std::string reencrypted_segment(const fs::path& segment) const {
        const std::uint64_t number = std::stoull(segment.extension().string().substr(1));
        return reference.data_file(before.at(segment), 16385, number * 131072, key_bytes(1), key_bytes(2));
    }

    // The files of the table and the lobref value under the new key.
    void expect_reencrypted() const {
        const auto old_key = key_bytes(1);
        const auto new_key = key_bytes(2);
        EXPECT_EQ(read_file(base / "16385"),
                  reference.data_file(before.at(base / "16385"), 16385, 0, old_key, new_key));
        EXPECT_EQ(read_file(base / "16385.1"),
                  reference.data_file(before.at(base / "16385.1"), 16385, 131072, old_key, new_key));
        EXPECT_EQ(read_file(base / "16385_fsm"),
                  reference.data_file(before.at(base / "16385_fsm"), 16385, 0, old_key, new_key));
        EXPECT_EQ(read_file(lobref_file),
                  reference.lobref_file(before.at(lobref_file), uuid_bytes(lobref_id), old_key, new_key));
        // The page without LSN is as it was; the unencrypted table too.
        EXPECT_EQ(read_file(base / "16385").substr(2 * page_size), before.at(base / "16385").substr(2 * page_size));
        EXPECT_NE(read_file(base / "16385").substr(0, page_size), before.at(base / "16385").substr(0, page_size));
        EXPECT_TRUE(unchanged(base / "16386"));
    }

    void expect_untouched() const {
        for (const auto& [path, content] : before) {
            EXPECT_EQ(read_file(path), content) << path;
        }
    }
};

ProcessOptions with_stdin(std::string data) {
    ProcessOptions options;
    options.stdin_data = std::move(data);
    return options;
}

// ------------------------------------------------------------------ command line

TEST(KyvRecryptCommandLine, UsageErrorsPrintNothingElse) {
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {"recrypt"},
                                                                  {"--data-dir", "/nowhere"},
                                                                  {"--data-dir", "/nowhere", "recrypt", "-v"},
                                                                  {"--data-dir", "/nowhere", "-y", "recrypt"}}) {
        const auto r = run_recrypt(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
    }
    const auto help = run_recrypt({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("kyv recrypt OVB cluster with new master key"), std::string::npos);
    const auto version = run_recrypt({"--data-dir", "/d", "recrypt", "-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "kyv_reqcrypt 1.5.1\n");
}

TEST(KyvRecryptCommandLine, DataDirectoryFromPgdataUnlessGiven) {
    ProcessOptions options;
    options.env = {{"PGDATA", "/from/pgdata"}};
    const auto from_env = run_recrypt({"recrypt", "-y"}, options);
    EXPECT_EQ(from_env.exit_code, 1);
    EXPECT_EQ(from_env.out, start_warning + error_line("Reencrypt database: Could not lock data directory "
                                                       "\"/from/pgdata\": No such file or directory (os error 2)"));
    const auto given = run_recrypt({"--data-dir", "/given", "recrypt", "-y"}, options);
    EXPECT_NE(given.out.find("\"/given\""), std::string::npos) << given.out;
}

TEST(KyvRecryptCommandLine, EmptyAndListValuesAreRefusedBeforeAnythingRuns) {
    struct Refusal {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        const char* reason;
    };
    const std::vector<Refusal> refusals{
        // An empty value after "=" would take the next argument as the value.
        {{"--data-dir=", "recrypt", "recrypt", "-y"}, {}, "a value is required for '--data-dir'"},
        {{"--data-dir", "", "recrypt", "-y"}, {}, "the data directory must not be empty"},
        {{"--data-dir", "/d", "add", "--username=", "-d", "x"}, {}, "a value is required for '--username'"},
        {{"--data-dir", "/d", "add", "-U", ""}, {}, "the user name must not be empty"},
        {{"--data-dir", "/d", "add", "-d", ""}, {}, "the database name must not be empty"},
        {{"--data-dir", "/d", "add", "-h", ""}, {}, "the host must not be empty"},
        {{"--data-dir", "/d", "add", "-h", "/a,/b"}, {}, "the host must be one host, not a list"},
        {{"--data-dir", "/d", "add"}, {{"PGHOST", "db1,db2"}}, "the host must be one host, not a list"},
        {{"--data-dir", "/d", "add", "-h", "@abstract"}, {}, "the host must be a host name, or a socket directory"},
    };
    for (const auto& refusal : refusals) {
        ProcessOptions options;
        options.env = refusal.env;
        const auto r = run_recrypt(refusal.args, options);
        EXPECT_EQ(r.exit_code, 1) << refusal.reason;
        EXPECT_EQ(r.out, "") << refusal.reason;
        EXPECT_NE(r.err.find(refusal.reason), std::string::npos) << r.err;
    }
}

// ------------------------------------------------------------------ refusals

TEST(KyvRecryptRefusals, RunningClusterIsRefusedBeforeKeysAreRead) {
    Cluster cluster;
    write_control_file(cluster.data, in_production);
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: Database must be shutdown"));
    EXPECT_EQ(r.err, "");

    ProcessOptions russian;
    russian.env = {{"LANG", "ru_RU.UTF-8"}};
    const auto ru = cluster.recrypt({"-y"}, russian);
    EXPECT_EQ(ru.exit_code, 1);
    EXPECT_EQ(ru.out,
              "Пожалуйста, не запускайте сервер СУБД во время работы утилиты, это приведёт к непоправимому "
              "повреждению данных\n" +
                  error_line("Перешифрование базы данных: База данных должна быть остановлена"));
    cluster.expect_untouched();
}

TEST(KyvRecryptRefusals, QuestionIsAnsweredBeforeTheControlFileIsRead) {
    TempDir root{"kyv-recrypt-process-"};
    fs::create_directories(root / "none");
    const std::string question = "Enter Y to continue or N to exit \n";
    const auto declined = run_recrypt({"--data-dir", (root / "none").string(), "recrypt"}, with_stdin("yes\n N \n"));
    EXPECT_EQ(declined.exit_code, 0) << declined.out;
    EXPECT_EQ(declined.out, start_warning + question + question);

    const auto no_answer = run_recrypt({"--data-dir", (root / "none").string(), "recrypt"}, with_stdin(""));
    EXPECT_EQ(no_answer.exit_code, 1);
    EXPECT_EQ(no_answer.out,
              start_warning + question + error_line("Reencrypt database: Could not read answer: end of input"));

    const auto accepted = run_recrypt({"--data-dir", (root / "none").string(), "recrypt"}, with_stdin("Y\n"));
    EXPECT_EQ(accepted.exit_code, 1);
    EXPECT_NE(accepted.out.find("Could not check if the database is shut down"), std::string::npos);
}

TEST(KyvRecryptRefusals, NoRecordMeansNoDatabases) {
    Cluster cluster(false);
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: No databases were added"));
    cluster.expect_untouched();
    EXPECT_FALSE(fs::exists(cluster.data / "kyv" / "kyv_recrypt.journal"));
}

TEST(KyvRecryptRefusals, MissingNewKeyGroup) {
    Cluster cluster;
    fs::remove_all(cluster.data / "kyv" / "new");
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with(start_warning + "[\x1b[31mERROR\x1b[0m] Reencrypt database: Could not load master "
                                                  "keys: Could not load new config: "))
        << r.out;
    cluster.expect_untouched();
}

TEST(KyvRecryptRefusals, NewGroupWhoseOnlyFileKeyIsMissing) {
    Cluster cluster;
    fs::remove(cluster.keys / "new.key");
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: Could not load master keys: Could not get new "
                                                "master key: Master key not found"));
    cluster.expect_untouched();
}

TEST(KyvRecryptRefusals, LobrefValuesWithoutStoragePathTouchNothing) {
    Cluster cluster;
    cluster.record("[[database.file]]\noid = 16385\npath = \"" + (cluster.base / "16385").string() + "\"\n", false);
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: Config parameter "
                                                "'lobref.filesystem_storage_path' is not set"));
    cluster.expect_untouched();
}

TEST(KyvRecryptRefusals, MissingStorageDirectoryTouchesNothing) {
    Cluster cluster;
    fs::rename(cluster.storage, cluster.root / "elsewhere");
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: Could not read directory " +
                                                cluster.storage.string() + ": No such file or directory (os error 2)"));
    fs::rename(cluster.root / "elsewhere", cluster.storage);
    cluster.expect_untouched();
}

TEST(KyvRecryptRefusals, UnreadableRecord) {
    Cluster cluster;
    write_file(cluster.data / "kyv" / "kyv_recrypt.toml", "database = 5\n");
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with(start_warning +
                                  "[\x1b[31mERROR\x1b[0m] Reencrypt database: Load config: Could not "
                                  "parse config from \"" +
                                  (cluster.data / "kyv" / "kyv_recrypt.toml").string() + "\": invalid type"))
        << r.out;
}

TEST(KyvRecryptRefusals, DeeplyNestedFilesAreParseErrorsNotCrashes) {
    std::string deep = "[";
    for (int i = 0; i < 50000; ++i) {
        deep += "a.";
    }
    deep += "b]\n";
    const std::string cause = "a key has more than 32 parts at line 1, column 65";
    {
        Cluster cluster;
        const fs::path config = cluster.data / "kyv" / "new" / "kyv.toml";
        write_file(config, deep + read_file(config));
        const auto r = cluster.recrypt();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.out.starts_with(start_warning + "[\x1b[31mERROR\x1b[0m] Reencrypt database: Could not load "
                                                      "master keys: Could not load new config: "))
            << r.out;
        EXPECT_NE(r.out.find(cause), std::string::npos) << r.out;
        cluster.expect_untouched();
    }
    {
        Cluster cluster;
        const fs::path record = cluster.data / "kyv" / "kyv_recrypt.toml";
        write_file(record, deep + read_file(record));
        const auto r = cluster.recrypt();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: Load config: Could not parse config from \"" +
                                                    record.string() + "\": " + cause));
        cluster.expect_untouched();
    }
}

// ------------------------------------------------------------------ runs

TEST(KyvRecryptRun, RewritesTheRecordedFilesUnderTheNewKey) {
    Cluster cluster;
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, start_warning);
    EXPECT_EQ(r.err, "");
    cluster.expect_reencrypted();
    // The key groups and the record are only read.
    EXPECT_TRUE(fs::exists(cluster.data / "kyv" / "new" / "kyv.toml"));

    // The same keys again would turn the files back: refused.
    const auto again = cluster.recrypt();
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, start_warning + error_line("Reencrypt database: Database was already reencrypted from the "
                                                    "current master key (journal \"" +
                                                    (cluster.data / "kyv" / "kyv_recrypt.journal").string() + "\")"));
    cluster.expect_reencrypted();
}

TEST(KyvRecryptRun, VerboseRunLogsEveryDataFile) {
    Cluster cluster;
    const auto logged = run_recrypt({"-v", "--data-dir", cluster.data.string(), "recrypt", "-y"});
    ASSERT_EQ(logged.exit_code, 0) << logged.out;
    for (const char* name : {"16385", "16385.1", "16385_fsm"}) {
        EXPECT_NE(logged.out.find("[\x1b[35mDEBUG\x1b[0m] Reencrypting file " + (cluster.base / name).string() + "\n"),
                  std::string::npos)
            << logged.out;
    }
    EXPECT_EQ(logged.out.find("16386"), std::string::npos);
    cluster.expect_reencrypted();
}

TEST(KyvRecryptRun, FileThatCannotBeRewrittenFailsTheRunAndIsDoneByTheNextOne) {
    Cluster cluster;
    cluster.put(cluster.base / "16385.2", std::string(8208, 'x'));
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 1);
    const std::string bad = (cluster.base / "16385.2").string();
    EXPECT_EQ(r.out, start_warning +
                         error_line("Could not reencrypt file " + bad + ": Could not reencrypt file " + bad + "." +
                                    file_way_out) +
                         error_line("Reencrypt database: Could not reencrypt data files: 1." + files_failed_way_out));
    EXPECT_TRUE(cluster.unchanged(cluster.base / "16385.2"));

    // Mended, the next run rewrites that file alone and finishes.
    cluster.put(cluster.base / "16385.2", pages(1, 9));
    const auto next = cluster.recrypt();
    EXPECT_EQ(next.exit_code, 0) << next.out;
    EXPECT_EQ(next.out, start_warning + "[\x1b[32mINFO\x1b[0m] Resuming interrupted reencryption (journal \"" +
                            (cluster.data / "kyv" / "kyv_recrypt.journal").string() + "\")\n");
    cluster.expect_reencrypted();
    EXPECT_EQ(read_file(cluster.base / "16385.2"),
              cluster.reference.data_file(cluster.before.at(cluster.base / "16385.2"), 16385, 262144, key_bytes(1),
                                          key_bytes(2)));
}

// A root run rewrites the data directory owner's files (the whole tree is
// that owner's, as the server keeps it) and hands them back to that owner.
TEST(KyvRecryptRun, RewrittenFilesKeepTheirOwnerAndMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the files to another user";
    }
    Cluster cluster;
    for (const fs::path& tree : {cluster.data, cluster.storage}) {
        ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
    }
    ASSERT_EQ(::chmod((cluster.base / "16385").c_str(), 0600), 0);
    ASSERT_EQ(cluster.recrypt().exit_code, 0);
    struct stat status {};
    ASSERT_EQ(::stat((cluster.base / "16385").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534U);
    EXPECT_EQ(status.st_gid, 65534U);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    cluster.expect_reencrypted();
}

// ------------------------------------------------------------------ the way out of every stop

// What the operator sees of kyv_mgr, and the key group it verifies.
std::string use_new(const Cluster& cluster) {
    const auto r = run_mgr({"-d", cluster.data.string(), "use-new"});
    return std::to_string(r.exit_code) + ":" + r.out + r.err;
}

bool verifies(const Cluster& cluster) {
    const auto r = run_mgr({"-d", cluster.data.string(), "verify"});
    return r.exit_code == 0 && r.out.find("PASS") != std::string::npos && r.out.find("FAIL") == std::string::npos &&
           r.out.find("DIFF") == std::string::npos;
}

// Every stop that a run can end in, taken out of by the steps that its text
// and the README give, ends in a finished rotation: recrypt succeeds, use-new
// switches the groups, the new group verifies and every file is under the
// new key once. Until then use-new refuses, saying what to do, and no text
// tells the operator to start the server while files are under both keys.
TEST(KyvRecryptWayOut, EveryStopEndsInAFinishedRotationByTheDocumentedSteps) {
    const std::string refused_use_new =
        "1:The re-encryption recorded in " + std::string("{kyv}") +
        " has not finished; run kyv_recrypt recrypt again to finish it first (where it stops at a file it cannot "
        "rewrite, restore that file from a backup, or remove it if it does not belong to the cluster)\n";
    struct Case {
        const char* name;
        // Makes the stop; returns the text the run must end with.
        std::function<std::string(Cluster&)> stop;
        // Whether the stop came after files were rewritten (use-new must refuse).
        bool part_way;
        // The operator's steps, with the run that finishes.
        std::function<void(Cluster&)> way_out;
    };
    const std::string outside_file = "outside-16387";
    const std::vector<Case> cases{
        {"files that cannot be rewritten",
         [&](Cluster& c) {
             c.put(c.root / outside_file, pages(1, 7));
             fs::create_symlink(c.root / outside_file, c.base / "16387");
             c.put(c.base / "16388", pages(1, 8) + std::string(16, 'x'));
             c.record("[[database.file]]\noid = 16385\npath = \"" + (c.base / "16385").string() +
                      "\"\n[[database.file]]\noid = 16387\npath = \"" + (c.base / "16387").string() +
                      "\"\n[[database.file]]\noid = 16388\npath = \"" + (c.base / "16388").string() + "\"\n");
             return error_line("Reencrypt database: Could not reencrypt data files: 2." + files_failed_way_out);
         },
         true,
         [&](Cluster& c) {
             // The link does not belong to the cluster: removed. The other
             // file comes back from a backup (under the old key).
             fs::remove(c.base / "16387");
             c.put(c.base / "16388", pages(1, 8));
             const auto r = c.recrypt();
             EXPECT_EQ(r.exit_code, 0) << r.out;
             EXPECT_NE(r.out.find(warn_line("Relation 16387 of database \"db\" has no file " +
                                            (c.base / "16387").string() + " any more; it is passed over")),
                       std::string::npos)
                 << r.out;
             EXPECT_EQ(read_file(c.base / "16388"),
                       c.reference.data_file(pages(1, 8), 16388, 0, key_bytes(1), key_bytes(2)));
             EXPECT_EQ(read_file(c.root / outside_file), pages(1, 7));
         }},
        {"a lobref file that cannot be rewritten",
         [&](Cluster& c) {
             write_file(c.lobref_file, std::string(100, 'L'));
             return error_line("Reencrypt database: File " + c.lobref_file.string() +
                               " has size 100 that is not divisible by 16." + file_way_out);
         },
         true,
         [&](Cluster& c) {
             write_file(c.lobref_file, c.before.at(c.lobref_file));
             const auto r = c.recrypt();
             EXPECT_EQ(r.exit_code, 0) << r.out;
         }},
        {"a relation without its file, in a first run",
         [&](Cluster& c) {
             c.record("[[database.file]]\noid = 16385\npath = \"" + (c.base / "16385").string() +
                      "\"\n[[database.file]]\noid = 16389\npath = \"" + (c.base / "16389").string() + "\"\n");
             return error_line("Reencrypt database: Relation 16389 of database \"db\" has no file " +
                               (c.base / "16389").string() +
                               ": the server rewrote or dropped it after \"kyv_recrypt add\" recorded it. Start the "
                               "server, run \"kyv_recrypt add\" for database \"db\" again, stop the server and run "
                               "\"kyv_recrypt recrypt\" again");
         },
         false,
         [&](Cluster& c) {
             // What add records once the server has dropped the relation.
             c.record("[[database.file]]\noid = 16385\npath = \"" + (c.base / "16385").string() + "\"\n");
             const auto r = c.recrypt();
             EXPECT_EQ(r.exit_code, 0) << r.out;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cluster cluster;
        const std::string text = c.stop(cluster);
        const auto stopped = cluster.recrypt();
        EXPECT_EQ(stopped.exit_code, 1);
        EXPECT_TRUE(stopped.out.ends_with(text)) << stopped.out;
        if (c.part_way) {
            EXPECT_EQ(stopped.out.find("Start the server"), std::string::npos) << stopped.out;
            std::string refused = refused_use_new;
            refused.replace(refused.find("{kyv}"), 5, (cluster.data / "kyv" / "kyv_recrypt.journal").string());
            EXPECT_EQ(use_new(cluster), refused);
        }
        c.way_out(cluster);
        EXPECT_EQ(use_new(cluster), "0:");
        EXPECT_TRUE(verifies(cluster));
        cluster.expect_reencrypted();
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// A record made for the last rotation lacks what the server created or
// rewrote since: the next rotation refuses it until add has run again.
TEST(KyvRecryptWayOut, RecordOfTheLastRotationIsRefusedUntilAddRunsAgain) {
    Cluster cluster;
    ASSERT_EQ(cluster.recrypt().exit_code, 0);
    ASSERT_EQ(use_new(cluster), "0:");
    // The next rotation: a new group, and the same record.
    const fs::path master = cluster.keys / "third.master";
    const fs::path file_key = cluster.keys / "third.key";
    write_file(master, as_string(key_bytes(3)));
    write_file(file_key, as_string(key_bytes(1003)));
    ASSERT_EQ(
        run_mgr({"-d", cluster.data.string(), "--new", "init", "-m", "fs", "-k", file_key.string(), master.string()})
            .exit_code,
        0);
    const std::string after_first = read_file(cluster.base / "16385");
    const auto refused = cluster.recrypt();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, start_warning + error_line("Reencrypt database: Record \"" +
                                                      (cluster.data / "kyv" / "kyv_recrypt.toml").string() +
                                                      "\" was made before the last reencryption of this data "
                                                      "directory finished and may lack relations made since: start "
                                                      "the server, run \"kyv_recrypt add\" for each database again, "
                                                      "stop the server and run \"kyv_recrypt recrypt\" again"));
    EXPECT_EQ(read_file(cluster.base / "16385"), after_first);
    // What add writes anew, even where nothing changed.
    cluster.record("[[database.file]]\noid = 16385\npath = \"" + (cluster.base / "16385").string() + "\"\n");
    const auto r = cluster.recrypt();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(cluster.base / "16385"),
              cluster.reference.data_file(after_first, 16385, 0, key_bytes(2), key_bytes(3)));
    EXPECT_EQ(use_new(cluster), "0:");
    EXPECT_TRUE(verifies(cluster));
}

// ------------------------------------------------------------------ one run at a time

std::string locked_line(const fs::path& data) {
    return error_line("Reencrypt database: Data directory \"" + data.string() +
                      "\" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends");
}

TEST(KyvRecryptOneRunAtATime, SecondRunStopsAtOnceAndTouchesNothing) {
    Cluster cluster;
    fs::create_directory_symlink(cluster.data, cluster.root / "link");
    RunningRecrypt first({"--data-dir", cluster.data.string(), "recrypt"});
    // The first run holds the lock while it waits for its answer.
    ASSERT_TRUE(first.wait_for("Enter Y to continue or N to exit"));
    for (const fs::path& data : {cluster.data, cluster.root / "link"}) {
        const auto second = run_recrypt({"--data-dir", data.string(), "recrypt", "-y"});
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.out, start_warning + locked_line(data));
    }
    cluster.expect_untouched();
    EXPECT_FALSE(fs::exists(cluster.data / "kyv" / "kyv_recrypt.journal"));

    first.write_input("y\n");
    const auto done = first.finish();
    EXPECT_EQ(done.exit_code, 0) << done.out;
    cluster.expect_reencrypted();
}

TEST(KyvRecryptOneRunAtATime, RunsStartedTogetherRewriteEveryFileOnce) {
    for (int round = 0; round < 3; ++round) {
        Cluster cluster;
        ProcessResult results[2];
        std::thread other([&] { results[1] = cluster.recrypt(); });
        results[0] = cluster.recrypt();
        other.join();
        const int winner = results[0].exit_code == 0 ? 0 : 1;
        const ProcessResult& loser = results[1 - winner];
        EXPECT_EQ(results[winner].exit_code, 0) << results[winner].out;
        EXPECT_EQ(loser.exit_code, 1);
        // Refused by the lock, or, when the other run had ended, by its journal.
        EXPECT_TRUE(loser.out == start_warning + locked_line(cluster.data) ||
                    loser.out.find("Database was already reencrypted") != std::string::npos)
            << loser.out;
        cluster.expect_reencrypted();
    }
}

// ------------------------------------------------------------------ resuming

// Puts the cluster's files back as they were, removes the journal and runs
// recrypt under strace, killed at the n-th call of `call` (the leak check
// does not work under a tracer).
testing_support::ProcessResult recrypt_killed_at(const Cluster& cluster, const std::string& call, int n) {
    for (const auto& [path, content] : cluster.before) {
        write_file(path, content);
    }
    fs::remove(cluster.data / "kyv" / "kyv_recrypt.journal");
    ProcessOptions traced;
    traced.env = {
        {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PGDATA", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    return testing_support::run_process(
        "/usr/bin/strace",
        {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
         "inject=" + call + ":signal=KILL:when=" + std::to_string(n), KYV_BIN_DIR "/kyv_recrypt", "--data-dir",
         cluster.data.string(), "recrypt", "-y"},
        traced);
}

TEST(KyvRecryptResume, RunKilledAtEachStepIsFinishedOnceAfterTheDataDirectoryMoved) {
    if (!fs::exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    Cluster cluster;
    const fs::path root = cluster.root.path();
    const fs::path moved = root.string() + "-moved";
    const fs::path journal = cluster.data / "kyv" / "kyv_recrypt.journal";
    std::size_t kills = 0;
    // Every step of the run's protocol ends in one of these calls: a kill
    // before each of them leaves every state that a kill can leave.
    for (const std::string call : {"fsync", "fdatasync", "renameat"}) {
        for (int n = 1;; ++n) {
            const std::string step = call + " #" + std::to_string(n);
            const auto killed = recrypt_killed_at(cluster, call, n);
            const bool finished = killed.exit_code == 0;
            if (!finished) {
                ASSERT_EQ(killed.signal, SIGKILL) << step << killed.out << killed.err;
                ++kills;
            }
            // Killed after its last line was written, the run had finished all the same.
            const bool complete = fs::exists(journal) && read_file(journal).ends_with("\ncomplete\n");

            // The operator makes room: the whole tree moves, a link keeps the old name.
            fs::rename(root, moved);
            fs::create_directory_symlink(moved, root);
            const fs::path data = n % 2 == 0 ? cluster.data : moved / "data";
            const auto rerun = run_recrypt({"--data-dir", data.string(), "recrypt", "-y"});
            if (complete) {
                EXPECT_EQ(rerun.exit_code, 1) << step;
                EXPECT_NE(rerun.out.find("Database was already reencrypted"), std::string::npos) << rerun.out;
            } else {
                EXPECT_EQ(rerun.exit_code, 0) << step << "\n" << rerun.out;
            }
            {
                SCOPED_TRACE(step);
                cluster.expect_reencrypted();
            }
            for (const fs::path& dir : {cluster.base, cluster.lobref_file.parent_path(), cluster.data / "kyv"}) {
                EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << step << " in " << dir;
            }
            fs::remove(root);
            fs::rename(moved, root);
            if (finished || ::testing::Test::HasFailure()) {
                break;
            }
        }
    }
    EXPECT_GT(kills, 15U);
}

// Files of two directories are put in place together, in one batch with
// the lobref file's after it: a kill at any flush or rename of it leaves a
// state that the next run finishes, every file rewritten exactly once.
TEST(KyvRecryptResume, RunKilledInsideABatchOverTwoDirectoriesIsFinishedOnce) {
    if (!fs::exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    Cluster cluster;
    const fs::path space = cluster.data / "pg_tblspc" / "16400" / "PG_15" / "16384";
    cluster.put(space / "16390", pages(2, 6));
    cluster.put(space / "16390.1", pages(1, 7));
    cluster.record("[[database.file]]\noid = 16385\npath = \"" + (cluster.base / "16385").string() +
                   "\"\n[[database.file]]\noid = 16390\npath = \"" + (space / "16390").string() + "\"\n");
    const fs::path journal = cluster.data / "kyv" / "kyv_recrypt.journal";
    const auto old_key = key_bytes(1);
    const auto new_key = key_bytes(2);
    for (const std::string call : {"fsync", "fdatasync", "renameat"}) {
        for (int n = 1;; ++n) {
            const std::string step = call + " #" + std::to_string(n);
            const auto killed = recrypt_killed_at(cluster, call, n);
            const bool finished = killed.exit_code == 0;
            if (!finished) {
                ASSERT_EQ(killed.signal, SIGKILL) << step << killed.out << killed.err;
            }
            if (!(fs::exists(journal) && read_file(journal).ends_with("\ncomplete\n"))) {
                const auto rerun = cluster.recrypt();
                EXPECT_EQ(rerun.exit_code, 0) << step << "\n" << rerun.out;
            }
            SCOPED_TRACE(step);
            cluster.expect_reencrypted();
            EXPECT_EQ(read_file(space / "16390"),
                      cluster.reference.data_file(cluster.before.at(space / "16390"), 16390, 0, old_key, new_key));
            EXPECT_EQ(read_file(space / "16390.1"), cluster.reference.data_file(cluster.before.at(space / "16390.1"),
                                                                                16390, 131072, old_key, new_key));
            for (const fs::path& dir : {cluster.base, space, cluster.lobref_file.parent_path()}) {
                EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << " in " << dir;
            }
            if (finished || ::testing::Test::HasFailure()) {
                break;
            }
        }
    }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ the copier's thread

// recrypt under strace with `inject` (an strace injection) on the calls
// `call` on the cluster's files and their copies (so that the loader's reads
// are not counted); the cluster's files put back first and the journal removed.
// A rename names its files relative to their directory's descriptor: for
// renameat, the calls on the files' directories count.
testing_support::ProcessResult recrypt_injected(const Cluster& cluster, const std::string& call,
                                                const std::string& inject) {
    std::vector<std::string> args{"-f", "-qq",           "-o", "/dev/null",
                                  "-e", "trace=" + call, "-e", "inject=" + call + ":" + inject};
    for (const auto& [path, content] : cluster.before) {
        write_file(path, content);
        for (const fs::path& name : {path, path.parent_path() / ("." + path.filename().string() + ".kyv_recrypt")}) {
            args.push_back("-P");
            args.push_back(name.string());
        }
        if (call == "renameat") {
            args.push_back("-P");
            args.push_back(path.parent_path().string());
        }
    }
    fs::remove(cluster.data / "kyv" / "kyv_recrypt.journal");
    for (const std::string& arg : {std::string(KYV_BIN_DIR "/kyv_recrypt"), std::string("--data-dir"),
                                   cluster.data.string(), std::string("recrypt"), std::string("-y")}) {
        args.push_back(arg);
    }
    ProcessOptions traced;
    traced.env = {
        {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PGDATA", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    return testing_support::run_process("/usr/bin/strace", args, traced);
}

// An strace injection (`inject` on `call`), and the text it makes the run
// log; none for a kill.
struct InjectedCase {
    std::string call;
    std::string inject;
    std::string text;
};

// A file of five parts, read and written by the copier's thread while the
// main thread re-encrypts; the small files are read and written inline.
// A read or write that fails at any of several points, on either thread,
// fails the run with the system's error and is never recorded as done; a
// kill there leaves the run to be finished. The next run rewrites every
// file exactly once.
TEST(KyvRecryptCopier, FailedOrKilledReadOrWriteIsNeverTakenForDoneAndTheNextRunFinishesOnce) {
    if (!fs::exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    Cluster cluster;
    const fs::path big = cluster.base / "16385.4";
    cluster.put(big, pages(40, 8));
    const fs::path journal = cluster.data / "kyv" / "kyv_recrypt.journal";
    const std::vector<InjectedCase> cases = {
        {"pread64", "error=EIO", "Input/output error (os error 5)"},
        {"pwrite64", "error=ENOSPC", "No space left on device (os error 28)"},
        {"pwrite64", "error=EIO", "Input/output error (os error 5)"},
        {"pread64", "signal=KILL", ""},
        {"pwrite64", "signal=KILL", ""},
    };
    for (const InjectedCase& c : cases) {
        for (const int n : {1, 2, 3, 5}) {
            const std::string step = c.call + " " + c.inject + " #" + std::to_string(n);
            SCOPED_TRACE(step);
            const auto failed = recrypt_injected(cluster, c.call, c.inject + ":when=" + std::to_string(n));
            if (c.text.empty()) {
                EXPECT_EQ(failed.signal, SIGKILL) << failed.out << failed.err;
            } else {
                EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
                EXPECT_NE(failed.out.find(c.text), std::string::npos) << failed.out;
                EXPECT_NE(failed.out.find(error_line("Reencrypt database: ").substr(0, 30)), std::string::npos)
                    << failed.out;
            }
            EXPECT_FALSE(fs::exists(journal) && read_file(journal).ends_with("\ncomplete\n"));

            const auto rerun = cluster.recrypt();
            EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
            cluster.expect_reencrypted();
            EXPECT_EQ(read_file(big), cluster.reencrypted_segment(big));
            for (const fs::path& dir : {cluster.base, cluster.lobref_file.parent_path()}) {
                EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << " in " << dir;
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// ------------------------------------------------------------------ the flusher's threads

// The table's segments 2 to 13, small copies that a commit hands to the
// flusher's threads together, and segment 14 of five parts, flushed by them
// as soon as it is written.
struct FlushedCluster : Cluster {
    std::vector<fs::path> segments;

    FlushedCluster() {
        for (unsigned segment = 2; segment <= 14; ++segment) {
            const fs::path path = base / ("16385." + std::to_string(segment));
            put(path, pages(segment == 14 ? 40 : 1, 20 + segment));
            segments.push_back(path);
        }
    }
};

// A flush of a copy that fails or is killed on any of the flusher's threads,
// at any of their flushes, or a kill at any rename, never puts a file in place
// unflushed nor leaves it half done: after a failed run each segment is as it
// was (and named in a failure line) or wholly under the new key, and the next
// run rewrites the rest, every file exactly once.
TEST(KyvRecryptFlusher, FailedOrKilledFlushOnAnyThreadIsNeverTakenForDoneAndTheNextRunFinishesOnce) {
    if (!fs::exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    FlushedCluster cluster;
    const fs::path journal = cluster.data / "kyv" / "kyv_recrypt.journal";
    const std::vector<InjectedCase> cases = {
        {"fsync", "signal=KILL", ""},
        {"fsync", "error=EIO", "Input/output error (os error 5)"},
        {"renameat", "signal=KILL", ""},
    };
    for (const InjectedCase& c : cases) {
        int injected = 0;
        // Only the calls on the cluster's files and their copies count, each
        // thread's on their own: the n-th of every thread is hit.
        for (int n = 1;; ++n) {
            const std::string step = c.call + " " + c.inject + " #" + std::to_string(n);
            SCOPED_TRACE(step);
            const auto failed = recrypt_injected(cluster, c.call, c.inject + ":when=" + std::to_string(n));
            const bool finished = failed.exit_code == 0 && failed.signal == 0;
            if (!finished) {
                ++injected;
                if (c.text.empty()) {
                    ASSERT_EQ(failed.signal, SIGKILL) << failed.out << failed.err;
                } else {
                    ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
                    EXPECT_NE(failed.out.find(c.text), std::string::npos) << failed.out;
                }
                EXPECT_FALSE(fs::exists(journal) && read_file(journal).ends_with("\ncomplete\n"));
            }
            if (!c.text.empty()) {
                for (const fs::path& segment : cluster.segments) {
                    const std::string now = read_file(segment);
                    const bool reported =
                        failed.out.find("Could not reencrypt file " + segment.string() + ": ") != std::string::npos;
                    if (reported) {
                        EXPECT_TRUE(cluster.unchanged(segment)) << segment;
                    } else {
                        EXPECT_EQ(now, cluster.reencrypted_segment(segment)) << segment << failed.out;
                    }
                }
            }

            if (!finished) {
                const auto rerun = cluster.recrypt();
                EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
            }
            cluster.expect_reencrypted();
            for (const fs::path& segment : cluster.segments) {
                EXPECT_EQ(read_file(segment), cluster.reencrypted_segment(segment)) << segment;
            }
            for (const fs::path& dir : {cluster.base, cluster.lobref_file.parent_path()}) {
                EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << " in " << dir;
            }
            if (finished || ::testing::Test::HasFailure()) {
                break;
            }
        }
        // Each thread flushes a few copies; every copy is renamed.
        EXPECT_GE(injected, 2) << c.call << " " << c.inject;
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The replaced files are held open only while descriptors are plentiful: a
// run under a low limit on open files, with room for a full batch of copies
// but not for both those and the files they replace, rewrites every file.
TEST(KyvRecryptFlusher, FullBatchUnderALowDescriptorLimitRewritesEveryFile) {
    if (!fs::exists("/usr/bin/prlimit")) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    Cluster cluster;
    std::vector<fs::path> segments;
    for (unsigned segment = 2; segment < 2 + 140; ++segment) {
        segments.push_back(cluster.base / ("16385." + std::to_string(segment)));
        cluster.put(segments.back(), pages(1, segment));
    }
    ProcessOptions options;
    options.env = {{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PGDATA", std::nullopt}};
    const auto r = testing_support::run_process(
        "/usr/bin/prlimit",
        {"--nofile=180:180", KYV_BIN_DIR "/kyv_recrypt", "--data-dir", cluster.data.string(), "recrypt", "-y"},
        options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    cluster.expect_reencrypted();
    for (const fs::path& segment : segments) {
        EXPECT_EQ(read_file(segment), cluster.reencrypted_segment(segment)) << segment;
    }
}

// A run under any limit on open files of 32 or more, soft and hard alike,
// finishes in one go with every file rewritten once: its batches hold no more
// files than the descriptors allow. A low soft limit under a high hard one is
// raised first.
TEST(KyvRecryptFlusher, OneRunFinishesUnderAnyLimitOnOpenFilesOf32OrMore) {
    if (!fs::exists("/usr/bin/prlimit")) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    Cluster cluster;
    std::vector<fs::path> segments;
    for (unsigned segment = 2; segment < 2 + 150; ++segment) {
        segments.push_back(cluster.base / ("16385." + std::to_string(segment)));
        cluster.put(segments.back(), pages(segment % 7 == 0 ? 20 : 1, segment));
    }
    ProcessOptions options;
    options.env = {{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PGDATA", std::nullopt}};
    for (const char* limit : {"--nofile=32:32", "--nofile=64:64", "--nofile=32:4096"}) {
        SCOPED_TRACE(limit);
        for (const auto& [path, content] : cluster.before) {
            write_file(path, content);
        }
        fs::remove(cluster.data / "kyv" / "kyv_recrypt.journal");
        const auto r = testing_support::run_process(
            "/usr/bin/prlimit",
            {limit, KYV_BIN_DIR "/kyv_recrypt", "--data-dir", cluster.data.string(), "recrypt", "-y"}, options);
        EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err;
        EXPECT_EQ(r.out.find("Too many open files"), std::string::npos);
        std::size_t rewritten = 0;
        for (const fs::path& segment : segments) {
            rewritten += read_file(segment) == cluster.reencrypted_segment(segment) ? 1U : 0U;
        }
        EXPECT_EQ(rewritten, segments.size());
        EXPECT_EQ(read_file(cluster.lobref_file),
                  cluster.reference.lobref_file(cluster.before.at(cluster.lobref_file), uuid_bytes(lobref_id),
                                                key_bytes(1), key_bytes(2)));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ a hostile data directory

// The cluster as the server's user owns it: the data directory and the lobref
// storage belong to `postgres`, who plants links, FIFOs and records in them;
// kyv_recrypt runs as root. Beside them lies a directory of root's, the
// victim, that nothing may change.
struct HostileCluster : Cluster {
    fs::path victim = root / "victim";

    HostileCluster() {
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(victim);
        give_to_postgres(data);
        give_to_postgres(storage);
    }

    static bool possible() {
        return ::geteuid() == 0 && ::getpwnam("postgres") != nullptr && fs::exists("/usr/bin/setpriv");
    }

    static void give_to_postgres(const fs::path& tree) {
        const passwd* pw = ::getpwnam("postgres");
        const auto give = [&](const fs::path& path) {
            if (::lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                throw std::runtime_error("lchown " + path.string());
            }
        };
        give(tree);
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            give(entry.path());
        }
    }

    // Runs a shell script as postgres in the data directory.
    void as_postgres(const std::string& script, std::string input = {}) const {
        ProcessOptions options;
        options.cwd = data;
        options.stdin_data = std::move(input);
        const auto r = testing_support::run_process(
            "/usr/bin/setpriv", {"--reuid=postgres", "--regid=postgres", "--clear-groups", "/bin/sh", "-ec", script},
            options);
        if (r.exit_code != 0) {
            throw std::runtime_error("as postgres: " + script + ": " + r.err);
        }
    }

    // A file of root's in the victim directory.
    fs::path victim_file(const fs::path& relative, const std::string& content) const {
        const fs::path path = victim / relative;
        fs::create_directories(path.parent_path());
        write_file(path, content);
        return path;
    }

    // Every entry below `dir` (links as their target text), with its content.
    static std::map<fs::path, std::string> tree(const fs::path& dir) {
        std::map<fs::path, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_symlink()) {
                entries[entry.path()] = "-> " + fs::read_symlink(entry.path()).string();
            } else if (entry.is_regular_file()) {
                entries[entry.path()] = read_file(entry.path());
            } else {
                entries[entry.path()] = "(not a file)";
            }
        }
        return entries;
    }

    // kyv_recrypt as root, given at most 20 seconds.
    ProcessResult run() const {
        ProcessOptions options;
        options.timeout_seconds = 20;
        return recrypt({"-y"}, options);
    }
};

// The value directory of the cluster's lobref value.
fs::path value_dir(const Cluster& cluster) { return cluster.lobref_file.parent_path(); }

// What the data directory's owner plants, and how the root run must answer:
// it stops with a clear error before it writes (or, for a file of the data
// pass, skips that file with its error line), nothing hangs, and nothing
// outside the data directory changes.
TEST(KyvRecryptHostileTree, PlantedRecordsLinksAndFifosChangeNothingOutside) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    struct Case {
        const char* name;
        // Plants what the case is about; returns the text the run must show.
        std::function<std::string(HostileCluster&)> plant;
        // The run stops before it writes anything.
        bool before_writing = true;
    };
    const std::vector<Case> cases{
        {"a record that names a file outside",
         [](HostileCluster& c) {
             const fs::path outside = c.victim_file("777", pages(2, 7));
             const std::string record = read_file(c.data / "kyv" / "kyv_recrypt.toml") +
                                        "[[database.file]]\noid = 777\npath = \"" + outside.string() + "\"\n";
             c.as_postgres("cat > kyv/kyv_recrypt.toml", record);
             return "Reencrypt database: Relation 777 of database \"db\" is recorded with file " + outside.string() +
                    ", which is not a relation file of the data directory or of its tablespaces";
         }},
        {"a link at kyv to a directory of root's",
         [](HostileCluster& c) {
             fs::copy(c.data / "kyv", c.victim / "kyv", fs::copy_options::recursive);
             c.as_postgres("mv kyv kyv.orig && ln -s " + (c.victim / "kyv").string() + " kyv");
             const fs::path kyv = c.data / "kyv";
             const std::string config = "\"" + (kyv / "kyv.toml").string() + "\"";
             return "Reencrypt database: Could not load master keys: Could not load old config: Cannot open config " +
                    config + ": " + kyv.string() +
                    ": a symbolic link whose owner does not own the directory it leads to, which is not followed";
         }},
        {"a link at the journal to a file of root's",
         [](HostileCluster& c) {
             const fs::path target = c.victim_file("precious", "precious\n");
             c.as_postgres("ln -s " + target.string() + " kyv/kyv_recrypt.journal");
             return "Reencrypt database: Could not read journal \"" +
                    (c.data / "kyv" / "kyv_recrypt.journal").string() +
                    "\": Too many levels of symbolic links (os error 40)";
         }},
        {"a link at a relation's directory",
         [](HostileCluster& c) {
             c.victim_file("rel/16385", pages(3, 1));
             c.victim_file("rel/16385.1", pages(1, 3));
             c.as_postgres("mv base/16384 base/16384.real && ln -s " + (c.victim / "rel").string() + " base/16384");
             return "Reencrypt database: Could not read directory " + c.base.string() +
                    ": Too many levels of symbolic links (os error 40)";
         }},
        {"a link inside the lobref storage",
         [](HostileCluster& c) {
             c.victim_file("lob/eeff.0", std::string(20000, 'L'));
             const fs::path dir = value_dir(c);
             c.as_postgres("mv " + dir.string() + " " + dir.string() + ".real && ln -s " + (c.victim / "lob").string() +
                           " " + dir.string());
             return "Reencrypt database: Could not get next entry for search of LOBREF files by glob \"" +
                    (dir / "eeff").string() + ".*\": attempting to read `" + dir.string() +
                    "` resulted in an error: Too many levels of symbolic links (os error 40)";
         },
         false},
        {"a tablespace link to a directory of root's",
         [](HostileCluster& c) {
             c.victim_file("ts/PG_15/16384/16390", pages(2, 9));
             const std::string record = read_file(c.data / "kyv" / "kyv_recrypt.toml") +
                                        "[[database.file]]\noid = 16390\npath = \"" +
                                        (c.data / "pg_tblspc/16400/PG_15/16384/16390").string() + "\"\n";
             c.as_postgres("cat > kyv/kyv_recrypt.toml", record);
             c.as_postgres("mkdir pg_tblspc && ln -s " + (c.victim / "ts").string() + " pg_tblspc/16400");
             return "Reencrypt database: Could not read directory " +
                    (c.data / "pg_tblspc/16400/PG_15/16384").string() +
                    ": a symbolic link whose owner does not own the directory it leads to, which is not followed";
         }},
        {"a FIFO at the record",
         [](HostileCluster& c) {
             c.as_postgres("rm kyv/kyv_recrypt.toml && mkfifo kyv/kyv_recrypt.toml");
             return "Reencrypt database: Load config: Could not read config from \"" +
                    (c.data / "kyv" / "kyv_recrypt.toml").string() + "\": not a regular file";
         }},
        {"a FIFO at a data file",
         [](HostileCluster& c) {
             c.as_postgres("rm base/16384/16385.1 && mkfifo base/16384/16385.1");
             const std::string fifo = (c.base / "16385.1").string();
             return "Could not reencrypt file " + fifo + ": Could not read file " + fifo + ": not a regular file";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileCluster cluster;
        const std::string text = c.plant(cluster);
        const auto victim_before = HostileCluster::tree(cluster.victim);
        const auto keys_before = HostileCluster::tree(cluster.keys);
        const auto data_before = HostileCluster::tree(cluster.data);

        const auto r = cluster.run();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(HostileCluster::tree(cluster.victim), victim_before);
        EXPECT_EQ(HostileCluster::tree(cluster.keys), keys_before);
        if (c.before_writing) {
            EXPECT_TRUE(HostileCluster::tree(cluster.data) == data_before);
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// A tablespace link that the data directory's owner made to a directory of
// its own is followed, as the server makes them.
TEST(KyvRecryptHostileTree, TablespaceOfTheOwnerIsRewritten) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    HostileCluster cluster;
    const fs::path space = cluster.root / "space";
    cluster.put(space / "PG_15/16384/16390", pages(2, 9));
    HostileCluster::give_to_postgres(space);
    cluster.record("[[database.file]]\noid = 16385\npath = \"" + (cluster.base / "16385").string() +
                   "\"\n[[database.file]]\noid = 16390\npath = \"" +
                   (cluster.data / "pg_tblspc/16400/PG_15/16384/16390").string() + "\"\n");
    cluster.as_postgres("mkdir pg_tblspc && ln -s " + space.string() + " pg_tblspc/16400");
    const auto r = cluster.run();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    cluster.expect_reencrypted();
    EXPECT_EQ(read_file(space / "PG_15/16384/16390"),
              cluster.reference.data_file(cluster.before.at(space / "PG_15/16384/16390"), 16390, 0, key_bytes(1),
                                          key_bytes(2)));
}

// What a root run creates in the owner's data directory is the owner's.
TEST(KyvRecryptHostileTree, JournalOfARootRunBelongsToTheOwner) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    HostileCluster cluster;
    ASSERT_EQ(cluster.run().exit_code, 0);
    const passwd* pw = ::getpwnam("postgres");
    struct stat status {};
    ASSERT_EQ(::stat((cluster.data / "kyv" / "kyv_recrypt.journal").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, pw->pw_uid);
    EXPECT_EQ(status.st_gid, pw->pw_gid);
}

// The administrator keeps the key store on another volume: the link that
// root made at kyv, to a directory of root's, is followed. The run finds the
// key groups and the record there and writes its journal there, for the data
// directory's owner; the next run finds that journal.
TEST(KyvRecryptHostileTree, KeyStoreKeptElsewhereThroughALinkOfRootsIsUsed) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    HostileCluster cluster;
    const fs::path volume = cluster.root / "volume" / "kyv";
    fs::create_directories(volume.parent_path());
    fs::rename(cluster.data / "kyv", volume);
    ASSERT_EQ(::lchown(volume.c_str(), 0, 0), 0);
    fs::create_directory_symlink(volume, cluster.data / "kyv");

    const auto r = cluster.run();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, start_warning);
    cluster.expect_reencrypted();
    EXPECT_TRUE(fs::is_symlink(cluster.data / "kyv"));
    const fs::path journal = volume / "kyv_recrypt.journal";
    struct stat status {};
    ASSERT_EQ(::lstat(journal.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, ::getpwnam("postgres")->pw_uid);
    EXPECT_TRUE(read_file(journal).ends_with("\ncomplete\n"));

    const auto again = cluster.run();
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, start_warning + error_line("Reencrypt database: Database was already reencrypted from the "
                                                    "current master key (journal \"" +
                                                    (cluster.data / "kyv" / "kyv_recrypt.journal").string() + "\")"));
    cluster.expect_reencrypted();
}

// While runs go on, the owner swaps the relation's directory for a link to a
// directory of root's and back, again and again: whatever the timing, the
// runs rewrite nothing there, since every file of a directory is reached
// through the descriptor that was opened without following a link.
TEST(KyvRecryptHostileTree, DirectorySwappedForALinkDuringRunsChangesNothingOutside) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    HostileCluster cluster;
    for (unsigned segment = 2; segment < 40; ++segment) {
        cluster.put(cluster.base / ("16385." + std::to_string(segment)), pages(2, segment));
        cluster.victim_file("rel/16385." + std::to_string(segment), pages(2, segment));
    }
    cluster.victim_file("rel/16385", pages(3, 1));
    HostileCluster::give_to_postgres(cluster.base);
    const auto victim_before = HostileCluster::tree(cluster.victim);
    const fs::path stop = cluster.root / "stop";
    std::thread swapper([&] {
        cluster.as_postgres("while [ ! -e " + stop.string() + " ]; do mv base/16384 base/real; ln -s " +
                            (cluster.victim / "rel").string() +
                            " base/16384; sleep 0.03; rm base/16384; mv base/real base/16384; sleep 0.03; done");
    });
    for (int run = 0; run < 20; ++run) {
        // Each run starts anew: the files' content does not matter here.
        fs::remove(cluster.data / "kyv" / "kyv_recrypt.journal");
        const auto r = cluster.run();
        EXPECT_FALSE(r.timed_out);
    }
    write_file(stop, "");
    swapper.join();
    EXPECT_EQ(HostileCluster::tree(cluster.victim), victim_before);
}

// ------------------------------------------------------------------ a root run uses only the owner's files

uid_t postgres_uid() { return ::getpwnam("postgres")->pw_uid; }

// Gives everything at and below `path` to `uid`.
void give_tree(const fs::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
        }
    }
}

struct stat lstat_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The record's lobref storage directory is the owner's to name: a root run
// rewrites no file there that the owner does not own, and refuses before it
// writes anything, naming the place and its owner.
TEST(KyvRecryptHostileTree, LobrefStorageOfAnotherOwnerIsRefusedBeforeWriting) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    constexpr uid_t nobody = 65534;
    const std::string owner = "(uid " + std::to_string(postgres_uid()) + ")";
    struct Case {
        const char* name;
        // Makes the storage directory that the record names; returns the text the run must show.
        std::function<std::string(HostileCluster&, fs::path& storage)> plant;
    };
    const std::vector<Case> cases{
        {"a storage directory of another user",
         [&](HostileCluster& c, fs::path& storage) {
             storage = c.victim / "otherlob";
             const fs::path file(lobref_stem(storage, 16384, lobref_id).string() + ".0");
             fs::create_directories(file.parent_path());
             write_file(file, std::string(20000, 'N'));
             fs::permissions(file, fs::perms(0600));
             give_tree(storage, nobody);
             return "Reencrypt database: Could not read directory " + storage.string() +
                    ": it is owned by uid 65534, not by the data directory's owner " + owner + " or root";
         }},
        {"another user's directories below a shared directory of root's",
         [&](HostileCluster& c, fs::path& storage) {
             storage = c.victim / "shared";
             fs::create_directory(storage);
             fs::permissions(storage, fs::perms(01777));
             const fs::path file(lobref_stem(storage, 16384, lobref_id).string() + ".0");
             fs::create_directories(file.parent_path());
             write_file(file, std::string(20000, 'N'));
             give_tree(storage / "16384", nobody);
             return "Reencrypt database: Could not get next entry for search of LOBREF files by glob \"" +
                    lobref_stem(storage, 16384, lobref_id).string() + ".*\": attempting to read `" +
                    file.parent_path().string() + "` resulted in an error: " + (storage / "16384").string() +
                    " is owned by uid 65534, not by the data directory's owner " + owner;
         }},
        {"another user's file in the owner's storage",
         [&](HostileCluster& c, fs::path& storage) {
             storage = c.storage;
             EXPECT_EQ(::lchown(c.lobref_file.c_str(), nobody, nobody), 0);
             return "Reencrypt database: Could not read file " + c.lobref_file.string() +
                    ": it is owned by uid 65534, not by the data directory's owner " + owner + "." + file_way_out;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileCluster cluster;
        fs::path storage;
        const std::string text = c.plant(cluster, storage);
        std::string record = read_file(cluster.data / "kyv" / "kyv_recrypt.toml");
        record.replace(record.find(cluster.storage.string()), cluster.storage.string().size(), storage.string());
        cluster.as_postgres("cat > kyv/kyv_recrypt.toml", record);
        const auto victim_before = HostileCluster::tree(cluster.victim);
        const auto data_before = HostileCluster::tree(cluster.data);

        const auto r = cluster.run();
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, start_warning + error_line(text));
        EXPECT_EQ(HostileCluster::tree(cluster.victim), victim_before);
        EXPECT_TRUE(HostileCluster::tree(cluster.data) == data_before);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The journal is the owner's file too. A run that continues another puts in
// place only the recorded copies of files that its record has it rewrite,
// and in a root run only a copy of the owner's over a file of the owner's:
// else the journal is refused before anything is renamed.
TEST(KyvRecryptHostileTree, JournalEntriesAreFinishedOnlyForTheRecordsFilesOfTheOwner) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    struct Case {
        const char* name;
        // Plants a copy and returns its file (relative to the storage
        // directory), the file it must not replace and the reason shown.
        std::function<std::tuple<std::string, fs::path, std::string>(HostileCluster&, fs::path& storage)> plant;
    };
    const std::vector<Case> cases{
        {"a root's file in a shared directory of root's",
         [](HostileCluster& c, fs::path& storage) {
             storage = c.victim / "shared";
             fs::create_directory(storage);
             fs::permissions(storage, fs::perms(01777));
             write_file(storage / "victim", "root's own file\n");
             c.as_postgres("printf '%020d' 0 > " + (storage / ".victim.kyv_recrypt").string());
             return std::tuple<std::string, fs::path, std::string>{
                 "victim", storage / "victim",
                 "names lobref file \"victim\", which the record does not have rewritten"};
         }},
        {"a root's file where the value's file would be",
         [](HostileCluster& c, fs::path& storage) {
             storage = c.storage;
             const fs::path file = value_dir(c) / "eeff.1";
             write_file(file, "root's own file\n");
             c.as_postgres("printf '%020d' 0 > " + (value_dir(c) / ".eeff.1.kyv_recrypt").string());
             return std::tuple<std::string, fs::path, std::string>{
                 fs::relative(file, storage).string(), file,
                 "names " + file.string() +
                     ", which a run as root does not use: it is owned by uid 0, not by the "
                     "data directory's owner (uid " +
                     std::to_string(postgres_uid()) + ")"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileCluster cluster;
        // A first run that stops part-way (a FIFO where a segment should be)
        // leaves a journal of these keys to continue.
        cluster.as_postgres("rm base/16384/16385.1 && mkfifo base/16384/16385.1");
        ASSERT_EQ(cluster.run().exit_code, 1);
        fs::path storage;
        const auto [relative, target, reason] = c.plant(cluster, storage);
        const fs::path copy = journal::temp_path(target);
        const fs::path journal_file = cluster.data / "kyv" / "kyv_recrypt.journal";
        const std::string journal_text = read_file(journal_file);
        const std::size_t line =
            static_cast<std::size_t>(std::count(journal_text.begin(), journal_text.end(), '\n')) + 1;
        cluster.as_postgres("cat >> kyv/kyv_recrypt.journal", "copy lobref " + support::hex(relative) + " 20 " +
                                                                  std::to_string(lstat_of(copy).st_ino) + "\n");
        std::string record = read_file(cluster.data / "kyv" / "kyv_recrypt.toml");
        record.replace(record.find(cluster.storage.string()), cluster.storage.string().size(), storage.string());
        cluster.as_postgres("cat > kyv/kyv_recrypt.toml", record);
        const std::string target_before = read_file(target);
        const auto data_before = HostileCluster::tree(cluster.data);

        const auto r = cluster.run();
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out,
                  start_warning + error_line("Reencrypt database: Could not read journal \"" + journal_file.string() +
                                             "\": line " + std::to_string(line) + " " + reason));
        EXPECT_EQ(read_file(target), target_before);
        EXPECT_EQ(lstat_of(target).st_uid, 0U);
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_TRUE(HostileCluster::tree(cluster.data) == data_before);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The data directory is opened once, before the run asks its question, and
// everything is reached beneath that open directory: swapping it for a link
// to another cluster while the run waits changes nothing there, and a link
// that the owner made to another's directory beforehand is not followed.
TEST(KyvRecryptHostileTree, TheRunWorksInTheDataDirectoryItOpenedFirst) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    for (const bool before_the_run : {false, true}) {
        SCOPED_TRACE(before_the_run ? "link made before the run" : "swapped while the run waits");
        HostileCluster cluster;
        // The data directory's parent belongs to its owner, as
        // /var/lib/postgresql/15 does; another cluster of another user lies elsewhere.
        ASSERT_EQ(::chown(cluster.root.path().c_str(), postgres_uid(), postgres_uid()), 0);
        const fs::path other = cluster.victim / "other";
        fs::copy(cluster.data, other, fs::copy_options::recursive);
        give_tree(other, 65534);
        const auto other_before = HostileCluster::tree(other);
        const std::string swap = "cd .. && mv data data.away && ln -s " + other.string() + " data";
        const fs::path moved = cluster.root / "data.away";

        if (before_the_run) {
            cluster.as_postgres(swap);
            const auto r = cluster.run();
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_EQ(r.out, start_warning + error_line("Reencrypt database: Could not lock data directory \"" +
                                                        cluster.data.string() +
                                                        "\": a symbolic link whose owner does not own the "
                                                        "directory it leads to, which is not followed"));
        } else {
            RunningRecrypt run({"--data-dir", cluster.data.string(), "recrypt"});
            ASSERT_TRUE(run.wait_for("Enter Y to continue or N to exit"));
            cluster.as_postgres(swap);
            run.write_input("y\n");
            const auto done = run.finish();
            EXPECT_EQ(done.exit_code, 0) << done.out;
            // The cluster it opened is the one rewritten, where it lies now.
            EXPECT_EQ(read_file(moved / "base/16384/16385.1"),
                      cluster.reference.data_file(cluster.before.at(cluster.base / "16385.1"), 16385, 131072,
                                                  key_bytes(1), key_bytes(2)));
            EXPECT_TRUE(fs::exists(moved / "kyv/kyv_recrypt.journal"));
        }
        EXPECT_EQ(HostileCluster::tree(other), other_before);
        EXPECT_FALSE(fs::exists(other / "kyv/kyv_recrypt.journal"));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// A file linked into the data directory from elsewhere (here by root, as
// protected_hardlinks=0 would let the owner do) is not rewritten: its
// replacement would take its owner and mode, set-user-ID root included. A
// file of the owner's keeps its mode without set-id bits.
TEST(KyvRecryptHostileTree, LinkedFilesAreNotRewrittenAndCopiesHaveNoSetIdBits) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    HostileCluster cluster;
    const fs::path program = cluster.victim_file("program", pages(1, 9));
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
    const fs::path linked = cluster.base / "16385.3";
    ASSERT_EQ(::link(program.c_str(), linked.c_str()), 0);
    cluster.as_postgres("chmod 4755 base/16384/16385.1");

    const auto r = cluster.run();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Could not reencrypt file " + linked.string() + ": Could not read file " + linked.string() +
                         ": it has 2 links, and a run as root uses only files with one"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(program), pages(1, 9));
    EXPECT_EQ(lstat_of(program).st_mode & 07777, 04755U);
    EXPECT_EQ(lstat_of(linked).st_ino, lstat_of(program).st_ino);
    const struct stat rewritten = lstat_of(cluster.base / "16385.1");
    EXPECT_EQ(rewritten.st_mode & 07777, 0755U);
    EXPECT_EQ(rewritten.st_uid, postgres_uid());
    EXPECT_EQ(read_file(cluster.base / "16385.1"), cluster.reencrypted_segment(cluster.base / "16385.1"));
}

// The current group's only copy is on a token, and kyv.toml (which the
// cluster's user writes) names a module that user copied into the data
// directory: the root run refuses to load it, naming why, before any of its
// code runs (its constructor would write a marker file), and changes nothing.
TEST(KyvRecryptHostileTree, TokenModuleThatTheOwnerPlacedIsNotLoaded) {
    if (!HostileCluster::possible()) {
        GTEST_SKIP() << "needs root, the postgres user and setpriv";
    }
    HostileCluster cluster;
    fs::copy_file(testing_support::marker_module_path(), cluster.root / "marker.so");
    fs::permissions(cluster.root / "marker.so", fs::perms(0644));
    const fs::path module = cluster.data / "kyv" / "token.so";
    cluster.as_postgres("cp \"" + (cluster.root / "marker.so").string() + "\" kyv/token.so");
    cluster.as_postgres("cat >kyv/kyv.toml && printf '\\001\\002\\000\\000%032d' 0 >kyv/1.key",
                        "[options]\npkcs11_module_path = \"" + module.string() +
                            "\"\n\n[[keys]]\nindex = 1\nmode = \"pkcs11\"\ntoken_serial_number = \"TK0042\"\n"
                            "key_id = \"key1\"\n");
    const auto data_before = HostileCluster::tree(cluster.data);
    const fs::path marker = cluster.root / "marker";

    ProcessOptions options;
    options.timeout_seconds = 20;
    options.env = {{testing_support::kMarkerFileVariable, marker.string()}};
    const auto r = cluster.recrypt({"-y"}, options);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const passwd* pw = ::getpwnam("postgres");
    const std::string cause = "Could not load cryptoki with module \"" + module.string() +
                              "\": " + fs::canonical(cluster.data).string() + " is owned by uid " +
                              std::to_string(pw->pw_uid) + ", not by root";
    EXPECT_NE(r.out.find(cause), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(marker)) << "the module ran";
    EXPECT_TRUE(HostileCluster::tree(cluster.data) == data_before);
}

}  // namespace
