// kyv_mgr run as root on a data directory that belongs to the cluster's user
// (postgres), who plants links, FIFOs and endless files beneath it: nothing
// outside the data directory's own kyv tree is written, truncated or removed,
// no run waits forever, every refusal names its path, and what root creates
// belongs to the data directory's owner. The plants are made as postgres
// (setpriv); without root the tests are skipped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "testing/softtoken.hpp"

namespace {

using namespace kyv_mgr_test;
using kyv_mgr_test::kyv_mgr;

// A run that waits on a planted FIFO or reads an endless file is stopped
// after this long and counts as a failure, not as a hang of the suite.
constexpr int run_timeout = 10;

const passwd* cluster_user() { return ::getpwnam("postgres"); }

bool can_plant() { return ::geteuid() == 0 && cluster_user() != nullptr; }

ProcessResult as_cluster_user(const std::vector<std::string>& command) {
    std::vector<std::string> args{"--reuid", "postgres", "--regid", "postgres", "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    ProcessOptions options;
    options.env = {{"PGDATA", std::nullopt}, {"LANG", "C"}, {"LC_ALL", std::nullopt}};
    options.timeout_seconds = run_timeout;
    return testing_support::run_process("setpriv", args, options);
}

ProcessOptions bounded() {
    ProcessOptions options;
    options.timeout_seconds = run_timeout;
    return options;
}

// A scratch data directory that belongs to postgres, beside a directory of
// root's with a file of root's that the plants lead to.
struct Owned : Scratch {
    fs::path outside = root / "outside";
    fs::path victim = outside / "victim";
    fs::path elsewhere = outside / "elsewhere";

    Owned() {
        fs::permissions(root.path(), fs::perms(0755));
        fs::create_directories(elsewhere);
        write_file(victim, "root's own file\n");
        fs::permissions(victim, fs::perms(0600));
        give_data_dir();
    }

    // Everything in the data directory to its owner, as that owner could
    // take it anyway (by renaming what root made and copying it back).
    void give_data_dir() const {
        const passwd* user = cluster_user();
        for (const auto& entry : fs::recursive_directory_iterator(data)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
        }
        ASSERT_EQ(::chown(data.c_str(), user->pw_uid, user->pw_gid), 0);
    }

    // Runs `script` in the data directory as postgres.
    void plant(const std::string& script) const {
        const auto r = as_cluster_user({"/bin/sh", "-ec", "cd \"$0\" && " + script, data.string()});
        ASSERT_EQ(r.exit_code, 0) << script << ": " << r.err;
    }

    // What lies outside the data directory is as it was.
    void expect_outside_untouched() const {
        EXPECT_EQ(read_file(victim), "root's own file\n");
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0U);
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
};

#define REQUIRE_PLANTING()                                                     \
    if (!can_plant()) {                                                        \
        GTEST_SKIP() << "needs root and the postgres user to plant as a user"; \
    }

bool is_regular_file_itself(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// ------------------------------------------------------ links at group files

// A link at a file that a run writes is replaced by the file itself; what it
// leads to is never written.
struct LinkedFileCase {
    const char* name;
    std::function<void(Owned&)> setup;
    std::string link;  // relative to the data directory
    std::function<std::vector<std::string>(Owned&)> command;
    std::string out;
    std::function<void(Owned&)> check;
};

TEST(KyvMgrPlanted, ALinkAtAFileOfTheGroupIsReplacedNotWrittenThrough) {
    REQUIRE_PLANTING();
    const std::vector<LinkedFileCase> cases{
        {"add: the next key file", [](Owned& s) { s.init_fs(2, 1); }, "kyv/1.key",
         [](Owned& s) {
             return std::vector<std::string>{"add", "-n", "0", "-m", "fs", "-k", s.key_file("k3", key_bytes(3))};
         },
         "kyv_mgr: Added key #1\n",
         [](Owned& s) {
             expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
         }},
        {"init: a pending marker and the first key file", [](Owned& s) { fs::create_directories(s.kyv()); },
         "kyv/0.key",
         [](Owned& s) {
             write_file(s.kyv() / ".kyv-init.pending", "");
             return std::vector<std::string>{
                 "init", "-m", "fs", "-k", s.key_file("k1", key_bytes(1)), s.key_file("m", key_bytes(2))};
         },
         "kyv_mgr: Initialized with key #0\n",
         [](Owned& s) {
             expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
         }},
        {"use-new: the backup of the first key file",
         [](Owned& s) {
             s.init_fs(2, 1);
             s.init_fs(8, 5, true);
             fs::create_directories(s.kyv_old());
         },
         "kyv/old/0.key", [](Owned&) { return std::vector<std::string>{"use-new"}; }, "",
         [](Owned& s) {
             expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
             EXPECT_TRUE(is_regular_file_itself(s.kyv_old() / "kyv.toml"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owned s;
        c.setup(s);
        const std::vector<std::string> args = c.command(s);
        s.give_data_dir();
        s.plant("ln -s \"" + s.victim.string() + "\" " + c.link);
        expect_ok(s.run(args, bounded()), c.out);
        s.expect_outside_untouched();
        EXPECT_TRUE(is_regular_file_itself(s.data / c.link));
        c.check(s);
    }
}

// ----------------------------------------------- links at group directories

// The refusal of a link at a group directory that its owner made to a
// directory of someone else's.
std::string unsafe_link_text(const fs::path& path) {
    return path.string() +
           ": a symbolic link whose owner does not own the directory it leads to, which is not followed";
}

// A directory of root's on "another volume", where the administrator keeps a
// group directory.
fs::path volume_dir(const Owned& s, const std::string& name) { return s.root / "volume" / name; }

// A link at kyv, kyv/new or kyv/old is refused, with a text that names it,
// unless root made it, or its owner owns where it leads, and that directory
// is the data directory owner's or root's: nothing is written through it,
// nothing removed.
struct LinkedDirCase {
    const char* name;
    std::function<void(Owned&)> setup;
    std::string link;  // relative to the data directory
    std::function<fs::path(Owned&)> target;
    std::vector<std::string> command;
    std::function<std::string(Owned&)> err;
    // Made by root, not planted by the data directory's owner.
    bool by_root = false;
};

TEST(KyvMgrPlanted, AnUnsafeLinkAtAGroupDirectoryIsRefused) {
    REQUIRE_PLANTING();
    const auto elsewhere = [](Owned& s) { return s.elsewhere; };
    const auto group_dir_refused = [](const fs::path& dir, const std::string& cause) {
        return "Cannot open key group directory " + dir.string() + "\nCaused by:\n  -> " + cause + "\n";
    };
    const auto config_refused = [](const fs::path& dir, const std::string& cause) {
        return "Cannot open config\nCaused by:\n  -> Cannot open config \"" + (dir / "kyv.toml").string() +
               "\": " + cause + "\n  -> " + cause + "\n";
    };
    const auto two_groups = [](Owned& s) {
        s.init_fs(2, 1);
        s.init_fs(8, 5, true);
    };
    // Another user's cluster, its new group made the way kyv_mgr makes one.
    const auto other_cluster = [](Owned& s) {
        s.init_fs(2, 1);
        fs::create_directories(s.root / "other");
        const auto r = kyv_mgr({"-d", (s.root / "other").string(), "--new", "init", "-m", "fs", "-k",
                                s.key_file("k9", key_bytes(9)), s.key_file("m9", key_bytes(19))});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        fs::rename(s.root / "other" / "kyv" / "new", s.root / "other-kyv");
        ASSERT_EQ(::lchown((s.root / "other-kyv").c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(s.root / "other-kyv")) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
    };
    const std::vector<LinkedDirCase> cases{
        {"kyv, init",
         [](Owned&) {},
         "kyv",
         elsewhere,
         {"init", "-m", "fs", "-k", "{key}", "{master}"},
         [&](Owned& s) { return group_dir_refused(s.kyv(), unsafe_link_text(s.kyv())); }},
        {"kyv, verify",
         [](Owned&) {},
         "kyv",
         elsewhere,
         {"verify"},
         [&](Owned& s) { return config_refused(s.kyv(), unsafe_link_text(s.kyv())); }},
        {"kyv/new, init --new",
         [](Owned& s) { fs::create_directories(s.kyv()); },
         "kyv/new",
         elsewhere,
         {"--new", "init", "-m", "fs", "-k", "{key}", "{master}"},
         [&](Owned& s) { return group_dir_refused(s.kyv_new(), unsafe_link_text(s.kyv_new())); }},
        {"kyv/old, use-new",
         two_groups,
         "kyv/old",
         elsewhere,
         {"use-new"},
         [](Owned& s) {
             const std::string cause =
                 "Could not create directory " + s.kyv_old().string() + ": " + unsafe_link_text(s.kyv_old());
             return "Cannot backup current keys\nCaused by:\n  -> Could not move current keys: " + cause + "\n  -> " +
                    cause + "\n  -> " + unsafe_link_text(s.kyv_old()) + "\n";
         }},
        // The other cluster's files are not this run's to take or remove.
        {"kyv/new to another user's group, use-new",
         other_cluster,
         "kyv/new",
         [](Owned& s) { return s.root / "other-kyv"; },
         {"use-new"},
         [&](Owned& s) { return config_refused(s.kyv_new(), unsafe_link_text(s.kyv_new())); }},
        // Root's link is followed, but there the run would read and write
        // what another user controls.
        {"kyv/new made by root to another user's group, use-new",
         other_cluster,
         "kyv/new",
         [](Owned& s) { return s.root / "other-kyv"; },
         {"use-new"},
         [&](Owned& s) {
             const std::string owner = std::to_string(cluster_user()->pw_uid);
             return config_refused(s.kyv_new(), s.kyv_new().string() + " is owned by uid 65534, not by the data " +
                                                    "directory's owner (uid " + owner + ") or root");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owned s;
        c.setup(s);
        const fs::path target = c.target(s);
        const GroupFiles target_before = fs::exists(target / "kyv.toml") ? files_of(target, 1) : GroupFiles{};
        const bool had_group = fs::exists(s.kyv() / "kyv.toml");
        const std::string config_before = had_group ? s.config() : std::string();
        s.give_data_dir();
        if (c.by_root) {
            fs::create_directory_symlink(target, s.data / c.link);
        } else {
            s.plant("ln -s \"" + target.string() + "\" " + c.link);
        }
        std::vector<std::string> args = c.command;
        for (auto& arg : args) {
            if (arg == "{key}") {
                arg = s.key_file("k1", key_bytes(1));
            } else if (arg == "{master}") {
                arg = s.key_file("m", key_bytes(2));
            }
        }
        expect_error(s.run(args, bounded()), c.err(s));
        s.expect_outside_untouched();
        if (!target_before.config.empty()) {
            expect_group(target, target_before);
            EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2) << target;
        }
        if (had_group) {
            EXPECT_EQ(s.config(), config_before);
        }
        EXPECT_TRUE(fs::is_symlink(s.data / c.link));
        EXPECT_FALSE(fs::exists(s.kyv() / ".use-new.pending"));
    }
}

// The administrator keeps a group directory elsewhere (on another volume)
// through a link that root made at kyv, kyv/new or kyv/old (or that the data
// directory's owner made to a directory of its own): every command works
// through it. The files land where it leads, the link stays a link, and what
// a root run creates there belongs to the data directory's owner.
struct FollowedLinkCase {
    const char* name;
    // The groups made before the directory at `link` moves to the volume.
    std::function<void(Owned&)> setup;
    std::string link;  // relative to the data directory
    std::vector<std::string> command;
    std::string out;
    // What the volume's directory and the data directory hold afterwards.
    std::function<void(Owned&, const fs::path& target)> check;
    // The link and its target are the data directory owner's, not root's.
    bool by_owner = false;
};

TEST(KyvMgrPlanted, ASafeLinkAtAGroupDirectoryIsFollowed) {
    REQUIRE_PLANTING();
    const auto one_copy = [](Owned& s) { s.init_fs(2, 1); };
    const auto two_copies = [](Owned& s) {
        s.init_fs(2, 1);
        s.add_fs_from_copy0(3);
    };
    const auto two_groups = [](Owned& s) {
        s.init_fs(2, 1);
        s.add_fs_from_copy0(3);
        s.init_fs(8, 5, true);
    };
    // After use-new: the new group (master key 8, copy 0 under file key 5)
    // is current, and the previous one (master key 2) is in kyv/old.
    const auto switched = [](const Owned& s, const fs::path& current, const fs::path& old, const fs::path& emptied) {
        const std::string key5 = fs::canonical(s.keys / "file-5").string();
        EXPECT_NE(read_file(current / "kyv.toml").find(key5), std::string::npos) << current;
        EXPECT_TRUE(is_regular_file_itself(current / "0.key"));
        EXPECT_FALSE(fs::exists(current / "1.key"));
        EXPECT_EQ(read_file(old / "kyv.toml").find(key5), std::string::npos) << old;
        EXPECT_TRUE(is_regular_file_itself(old / "0.key"));
        EXPECT_TRUE(is_regular_file_itself(old / "1.key"));
        EXPECT_FALSE(fs::exists(emptied / "kyv.toml"));
        EXPECT_FALSE(fs::exists(emptied / "0.key"));
    };
    const std::vector<FollowedLinkCase> cases{
        {"kyv, init",
         [](Owned&) {},
         "kyv",
         {"init", "-m", "fs", "-k", "{key}", "{master}"},
         "kyv_mgr: Initialized with key #0\n",
         [](Owned& s, const fs::path& target) {
             EXPECT_TRUE(is_regular_file_itself(target / "kyv.toml"));
             EXPECT_TRUE(is_regular_file_itself(target / "0.key"));
             expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
         }},
        {"kyv, verify",
         two_copies,
         "kyv",
         {"verify"},
         fs_report({{0, "PASS"}, {1, "PASS"}}),
         [](Owned&, const fs::path&) {}},
        {"kyv, add",
         one_copy,
         "kyv",
         {"add", "-n", "0", "-m", "fs", "-k", "{key}"},
         "kyv_mgr: Added key #1\n",
         [](Owned& s, const fs::path& target) {
             EXPECT_TRUE(is_regular_file_itself(target / "1.key"));
             expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
         }},
        {"kyv, del",
         two_copies,
         "kyv",
         {"del", "-n", "1"},
         "kyv_mgr: Deleted key #1\n",
         [](Owned& s, const fs::path& target) {
             EXPECT_FALSE(fs::exists(target / "1.key"));
             EXPECT_TRUE(is_regular_file_itself(target / "0.key"));
             expect_ok(s.run({"verify"}), fs_report({{0, "PASS"}}));
         }},
        {"kyv, use-new",
         two_groups,
         "kyv",
         {"use-new"},
         "",
         [&](Owned& s, const fs::path& target) { switched(s, target, target / "old", target / "new"); }},
        {"kyv/new, init --new",
         one_copy,
         "kyv/new",
         {"--new", "init", "-m", "fs", "-k", "{key}", "{master}"},
         "kyv_mgr: Initialized new group with key #0\n",
         [](Owned& s, const fs::path& target) {
             EXPECT_TRUE(is_regular_file_itself(target / "kyv.toml"));
             EXPECT_TRUE(is_regular_file_itself(target / "0.key"));
             expect_ok(s.run({"--new", "verify"}), fs_report({{0, "PASS"}}));
         }},
        // With the temporary file of a save that was killed there, which the
        // run tidies away.
        {"kyv/new, use-new",
         [&](Owned& s) {
             two_groups(s);
             write_file(s.kyv_new() / ".kyv.toml.tmp-4242-0", "[options");
         },
         "kyv/new",
         {"use-new"},
         "",
         [&](Owned& s, const fs::path& target) {
             switched(s, s.kyv(), s.kyv_old(), target);
             EXPECT_TRUE(fs::is_empty(target));
         }},
        {"kyv/old, use-new",
         [&](Owned& s) {
             two_groups(s);
             fs::create_directory(s.kyv_old());
         },
         "kyv/old",
         {"use-new"},
         "",
         [&](Owned& s, const fs::path& target) { switched(s, s.kyv(), target, s.kyv_new()); }},
        // Its owner could have moved those files itself.
        {"kyv/new, the owner's link to a directory of its own, use-new",
         two_groups,
         "kyv/new",
         {"use-new"},
         "",
         [&](Owned& s, const fs::path& target) { switched(s, s.kyv(), s.kyv_old(), target); },
         true},
    };
    const passwd* user = cluster_user();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owned s;
        c.setup(s);
        const fs::path link = s.data / c.link;
        const fs::path target = volume_dir(s, link.filename().string());
        fs::create_directories(target.parent_path());
        if (fs::exists(link)) {
            fs::rename(link, target);
        } else {
            fs::create_directory(target);
        }
        const uid_t owner = c.by_owner ? user->pw_uid : 0;
        ASSERT_EQ(::lchown(target.c_str(), owner, c.by_owner ? user->pw_gid : 0), 0);
        fs::permissions(target, fs::perms(0755));
        s.give_data_dir();
        if (c.by_owner) {
            s.plant("ln -s \"" + target.string() + "\" " + c.link);
        } else {
            fs::create_directory_symlink(target, link);
        }
        std::vector<std::string> args = c.command;
        for (auto& arg : args) {
            if (arg == "{key}") {
                arg = s.key_file("k3", key_bytes(3));
            } else if (arg == "{master}") {
                arg = s.key_file("m", key_bytes(2));
            }
        }
        expect_ok(s.run(args, bounded()), c.out);
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), target);
        struct stat status {};
        ASSERT_EQ(::lstat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, owner);
        // What lies below both, the link aside, is the data directory owner's.
        for (const fs::path& top : {target, s.kyv()}) {
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                struct stat entry_status {};
                ASSERT_EQ(::lstat(entry.path().c_str(), &entry_status), 0);
                EXPECT_TRUE(entry.path() == link || entry_status.st_uid == user->pw_uid) << entry.path();
            }
        }
        c.check(s, target);
        s.expect_outside_untouched();
    }
}

// --------------------------------------------------------- FIFOs and others

// A FIFO where a run reads or writes never holds it: what it reads is
// refused with a text that names the FIFO, what it writes replaces it.
struct FifoCase {
    const char* name;
    std::function<void(Owned&)> setup;
    std::string fifo;  // relative to the data directory
    std::vector<std::string> command;
    bool replaced;
    int status;
    std::function<std::string(Owned&)> out;
    std::function<std::string(Owned&)> err;
};

std::string fifo_text(const fs::path& path) { return path.string() + " is a FIFO, not a regular file"; }

TEST(KyvMgrPlanted, AFifoNeverHoldsARun) {
    REQUIRE_PLANTING();
    const auto two_copies = [](Owned& s) {
        s.init_fs(2, 1);
        s.add_fs_from_copy0(3);
    };
    const auto none = [](Owned&) { return std::string(); };
    const auto read_key_failure = [](Owned& s) {
        const std::string cause = "Cannot read key: " + fifo_text(s.kyv() / "1.key");
        return "Cannot read previous key\nCaused by:\n  -> " + cause + "\n  -> " + cause + "\n  -> " +
               fifo_text(s.kyv() / "1.key") + "\n";
    };
    const auto config_failure = [](Owned& s) {
        const fs::path config = s.kyv() / "kyv.toml";
        return "Cannot open config\nCaused by:\n  -> Cannot open config \"" + config.string() +
               "\": " + fifo_text(config) + "\n  -> " + fifo_text(config) + "\n";
    };
    const std::vector<FifoCase> cases{
        {"the next key file, add",
         [](Owned& s) { s.init_fs(2, 1); },
         "kyv/1.key",
         {"add", "-n", "0", "-m", "fs", "-k", "{key3}"},
         true,
         0,
         [](Owned&) { return std::string("kyv_mgr: Added key #1\n"); },
         none},
        {"a listed key file, verify",
         two_copies,
         "kyv/1.key",
         {"verify"},
         false,
         0,
         [](Owned& s) {
             return "Found 2 fs keys, checking:\n" + report_line(0, "PASS") + report_line(1, "FAIL") +
                    "    Cannot read key: " + fifo_text(s.kyv() / "1.key") + "\nFound 0 pkcs11 keys\n";
         },
         none},
        {"a listed key file, add -n 1",
         two_copies,
         "kyv/1.key",
         {"add", "-n", "1", "-m", "fs", "-k", "{key3}"},
         false,
         1,
         none,
         read_key_failure},
        {"kyv.toml, verify", two_copies, "kyv/kyv.toml", {"verify"}, false, 1, none, config_failure},
        {"kyv.toml, add",
         two_copies,
         "kyv/kyv.toml",
         {"add", "-n", "0", "-m", "fs", "-k", "{key3}"},
         false,
         1,
         none,
         config_failure},
        {"kyv/old/0.key, use-new",
         [](Owned& s) {
             s.init_fs(2, 1);
             s.init_fs(8, 5, true);
             fs::create_directories(s.kyv_old());
         },
         "kyv/old/0.key",
         {"use-new"},
         true,
         0,
         none,
         none},
        {"the pending marker of init",
         [](Owned& s) { fs::create_directories(s.kyv()); },
         "kyv/.kyv-init.pending",
         {"init", "-m", "fs", "-k", "{key3}", "{master}"},
         false,
         1,
         none,
         [](Owned& s) {
             const fs::path marker = s.kyv() / ".kyv-init.pending";
             return "Cannot write " + marker.string() + "\nCaused by:\n  -> " + fifo_text(marker) + "\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owned s;
        c.setup(s);
        s.give_data_dir();
        s.plant("rm -f " + c.fifo + " && mkfifo " + c.fifo);
        std::vector<std::string> args = c.command;
        for (auto& arg : args) {
            if (arg == "{key3}") {
                arg = s.key_file("k3", key_bytes(3));
            } else if (arg == "{master}") {
                arg = s.key_file("m", key_bytes(2));
            }
        }
        const auto r = s.run(args, bounded());
        EXPECT_FALSE(r.timed_out) << "the run waited on the FIFO";
        if (r.timed_out) {
            continue;
        }
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out(s));
        EXPECT_EQ(r.err, c.err(s));
        if (c.replaced) {
            EXPECT_TRUE(is_regular_file_itself(s.data / c.fifo));
        } else {
            EXPECT_TRUE(fs::is_fifo(s.data / c.fifo));
        }
    }
}

// The file key named on the command line is the administrator's, but a FIFO
// there must not hold the run either.
TEST(KyvMgrPlanted, AFifoAsTheFileKeyIsRefused) {
    Scratch s;
    const fs::path fifo = s.keys / "key.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto r = s.run({"init", "-m", "fs", "-k", fifo.string(), s.key_file("m", key_bytes(2))}, bounded());
    ASSERT_FALSE(r.timed_out);
    expect_error_prefix(r, "Cannot add key\nCaused by:\n  -> Error for key with index 0: Cannot read key from file " +
                               fifo.string() + ": " + fifo_text(fifo) + "\n");
    EXPECT_FALSE(fs::exists(s.kyv()));
}

// ------------------------------------------------------------- endless keys

// No key text is longer than a few hundred bytes: an endless input (a
// device, standard input that never ends, a file the cluster's user names in
// kyv.toml) is refused at a small bound instead of filling the memory.
TEST(KyvMgrPlanted, KeyTextHasABound) {
    Scratch s(std::nullopt);
    const std::string key = s.key_file("k", key_bytes(1));
    const std::string long_text = s.key_file("long.b64", std::string(4097, 'A'));
    const std::string device = "/dev/zero is longer than 4096 bytes";
    const std::vector<std::tuple<const char*, std::vector<std::string>, std::string>> cases{
        {"a device",
         {"--new", "init", "-m", "fs", "-k", key, "--master-key-format", "base64", "/dev/zero"},
         "Cannot add key\nCaused by:\n  -> Cannot read from file master key: " + device +
             "\n  -> Cannot read from file master key: " + device + "\n  -> " + device + "\n"},
        {"a long file",
         {"--new", "init", "-m", "fs", "-k", key, "--master-key-format", "armored", long_text},
         "Cannot add key\nCaused by:\n  -> Cannot read from file master key: " + long_text +
             " is longer than 4096 bytes\n  -> Cannot read from file master key: " + long_text +
             " is longer than 4096 bytes\n  -> " + long_text + " is longer than 4096 bytes\n"},
    };
    for (const auto& [name, args, err] : cases) {
        SCOPED_TRACE(name);
        const auto r = s.run(args, bounded());
        EXPECT_FALSE(r.timed_out);
        expect_error(r, err);
    }
    // Standard input that never ends.
    const auto r = testing_support::run_process(
        "/bin/sh",
        {"-c", "LANG=C exec \"$0\" -d \"$1\" --new init -m fs -k \"$2\" --master-key-format base64 </dev/zero",
         kyv_mgr_path, s.data.string(), key},
        bounded());
    ASSERT_FALSE(r.timed_out);
    const std::string cause = "Cannot read master key from stdin: standard input is longer than 4096 bytes";
    expect_error(r, "Cannot add key\nCaused by:\n  -> " + cause + "\n  -> " + cause +
                        "\n  -> standard input is longer than 4096 bytes\n");
    EXPECT_FALSE(fs::exists(s.kyv()));
}

// A file key that kyv.toml names, which the cluster's user writes, is read
// only from a regular file and only to the bound: a device, a FIFO that
// would hold the run, an endless file are refused.
TEST(KyvMgrPlanted, AFileKeyThatKyvTomlNamesIsABoundedRegularFile) {
    REQUIRE_PLANTING();
    Owned s;
    s.init_fs(2, 1);
    s.give_data_dir();
    s.plant("head -c 1048576 /dev/zero | tr '\\0' A >endless.b64 && mkfifo key.fifo");
    const fs::path endless = s.data / "endless.b64";
    const fs::path fifo = s.data / "key.fifo";
    for (const auto& [path, cause] : std::vector<std::pair<std::string, std::string>>{
             {"/dev/zero", "/dev/zero is a character device, not a regular file"},
             {fifo.string(), fifo_text(fifo)},
             {endless.string(), endless.string() + " is longer than 4096 bytes"}}) {
        SCOPED_TRACE(path);
        s.plant(
            "printf '[options]\\n\\n[[keys]]\\nindex = 0\\nmode = \"fs\"\\npath = \"%s\"\\nformat = \"base64\"\\n' '" +
            path + "' >kyv/kyv.toml");
        const auto r = s.run({"verify"}, bounded());
        ASSERT_FALSE(r.timed_out);
        expect_ok(r, "Found 1 fs keys, checking:\n" + report_line(0, "FAIL") +
                         "    Error for key with index 0: Cannot read key from file " + path + ": " + cause +
                         "\nFound 0 pkcs11 keys\n");
    }
}

// ------------------------------------------------------------------- owners

void expect_owned_by_cluster_user(const fs::path& top) {
    const passwd* user = cluster_user();
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user->pw_uid) << entry.path();
        EXPECT_EQ(st.st_gid, user->pw_gid) << entry.path();
    }
}

// What a root run creates in the data directory belongs to its owner, so
// that the server and the owner's own runs can use and change it.
TEST(KyvMgrPlanted, WhatRootCreatesBelongsToTheDataDirectorysOwner) {
    REQUIRE_PLANTING();
    Owned s;
    s.init_fs(2, 1);
    s.add_fs_from_copy0(3);
    s.init_fs(8, 5, true);
    s.add_fs_from_copy0(6, true);
    expect_ok(s.run({"use-new"}), "");
    expect_owned_by_cluster_user(s.kyv());
    // The owner's own runs go on with the groups root made.
    const std::string key = s.key_file("k7", key_bytes(7));
    const std::string kyv_mgr_bin = kyv_mgr_path;
    expect_ok(as_cluster_user({kyv_mgr_bin, "-d", s.data.string(), "add", "-n", "0", "-m", "fs", "-k", key}),
              "kyv_mgr: Added key #2\n");
    expect_ok(as_cluster_user({kyv_mgr_bin, "-d", s.data.string(), "verify"}),
              fs_report({{0, "PASS"}, {1, "PASS"}, {2, "PASS"}}));
    expect_ok(as_cluster_user({kyv_mgr_bin, "-d", s.data.string(), "--new", "init", "-m", "fs", "-k", key,
                               s.key_file("m11", key_bytes(11))}),
              "kyv_mgr: Initialized new group with key #0\n");
}

// ------------------------------------------- files linked from elsewhere

// A file of root's linked into the group (here by root, as a system with
// protected_hardlinks=0 would let the cluster's user do) is neither replaced
// nor read: its replacement would take its owner and mode (set-user-ID root
// for a program), and its content would be taken for a key. The run stops,
// naming it, and the file stays as it was.
TEST(KyvMgrPlanted, AFileLinkedFromElsewhereIsNotUsed) {
    REQUIRE_PLANTING();
    struct Case {
        const char* name;
        // The group's state before the link, and the command.
        std::function<void(Owned&)> setup;
        std::string link;
        std::function<std::vector<std::string>(Owned&)> command;
        mode_t mode;
    };
    const auto add = [](Owned& s) {
        return std::vector<std::string>{"add", "-n", "0", "-m", "fs", "-k", s.key_file("k3", key_bytes(3))};
    };
    const std::vector<Case> cases{
        {"a secret of root's at the next key file", [](Owned& s) { s.init_fs(2, 1); }, "kyv/1.key", add, 0600},
        {"a set-user-ID program of root's at the next key file",
         [](Owned& s) {
             s.init_fs(2, 1);
             s.add_fs_from_copy0(4);
         },
         "kyv/2.key", add, 04755},
        {"a secret of root's at kyv.toml", [](Owned& s) { s.init_fs(2, 1); }, "kyv/kyv.toml",
         [](Owned&) { return std::vector<std::string>{"verify"}; }, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owned s;
        c.setup(s);
        const std::vector<std::string> args = c.command(s);
        s.give_data_dir();
        ASSERT_EQ(::chmod(s.victim.c_str(), c.mode), 0);
        fs::remove(s.data / c.link);
        ASSERT_EQ(::link(s.victim.c_str(), (s.data / c.link).c_str()), 0);
        const auto r = s.run(args, bounded());
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find((s.data / c.link).string() + " has 2 links, and a run as root uses only files with one"),
                  std::string::npos)
            << r.err;
        struct stat victim {};
        ASSERT_EQ(::stat(s.victim.c_str(), &victim), 0);
        EXPECT_EQ(victim.st_nlink, 2U);
        EXPECT_EQ(victim.st_uid, 0U);
        EXPECT_EQ(victim.st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(s.victim), "root's own file\n");
    }
}

// A key file of root's (as an earlier root run made them) that a root run
// replaces is given to the data directory's owner, so that the server can
// read it.
TEST(KyvMgrPlanted, AReplacedKeyFileOfRootsGoesToTheDataDirectorysOwner) {
    REQUIRE_PLANTING();
    Owned s;
    s.init_fs(2, 1);
    s.give_data_dir();
    write_file(s.kyv() / "1.key", "left by an earlier run\n");
    ASSERT_EQ(::chmod((s.kyv() / "1.key").c_str(), 0600), 0);
    expect_ok(s.run({"add", "-n", "0", "-m", "fs", "-k", s.key_file("k3", key_bytes(3))}), "kyv_mgr: Added key #1\n");
    expect_owned_by_cluster_user(s.kyv());
    expect_ok(as_cluster_user({kyv_mgr_path, "-d", s.data.string(), "verify"}), fs_report({{0, "PASS"}, {1, "PASS"}}));
}

// The data directory's parent may belong to its owner (as
// /var/lib/postgresql/15 does): a link that the owner put at the data
// directory's name, leading to a directory of root's, is not followed; a
// link that root made to the owner's data directory is.
TEST(KyvMgrPlanted, TheDataDirectoryIsReachedOnlyThroughSafeLinks) {
    REQUIRE_PLANTING();
    Owned s;
    s.init_fs(2, 1);
    s.give_data_dir();
    const passwd* user = cluster_user();
    ASSERT_EQ(::chown(s.root.path().c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path alias = s.outside / "alias";
    fs::create_directory_symlink(s.data, alias);
    expect_ok(kyv_mgr({"-d", alias.string(), "verify"}, bounded()), fs_report({{0, "PASS"}}));

    const auto r = as_cluster_user({"/bin/sh", "-ec", "cd \"$0\" && mv data data.away && ln -s \"$1\" data",
                                    s.root.path().string(), s.elsewhere.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto refused =
        s.run({"init", "-m", "fs", "-k", s.key_file("k5", key_bytes(5)), s.key_file("m", key_bytes(6))}, bounded());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Cannot lock data directory"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("a symbolic link whose owner does not own the directory it leads to, which is not "
                               "followed"),
              std::string::npos)
        << refused.err;
    s.expect_outside_untouched();
}

// A failure names the file or directory it is about, also where an earlier
// root run left a group directory of root's.
TEST(KyvMgrPlanted, FailuresNameTheirPaths) {
    REQUIRE_PLANTING();
    for (const auto& [mode, err] : std::vector<std::pair<fs::perms, std::function<std::string(const Owned&)>>>{
             {fs::perms(0755),
              [](const Owned& s) {
                  return "Cannot write " + (s.kyv() / ".kyv-init.pending").string() +
                         "\nCaused by:\n  -> Permission denied\n";
              }},
             {fs::perms(0700), [](const Owned& s) {
                  return "Cannot open key group directory " + s.kyv().string() +
                         "\nCaused by:\n  -> Permission denied\n";
              }}}) {
        Owned s;
        fs::create_directories(s.kyv());
        fs::permissions(s.kyv(), mode);
        const std::string kyv_mgr_bin = kyv_mgr_path;
        expect_error(as_cluster_user({kyv_mgr_bin, "-d", s.data.string(), "init", "-m", "fs", "-k",
                                      s.key_file("k", key_bytes(1)), s.key_file("m", key_bytes(2))}),
                     err(s));
    }
}

// ------------------------------------------------------------ token modules

// The module that kyv.toml names is loaded (and its constructor run) only
// when root owns it and every directory above it and nobody else may write
// them. A link that the cluster's user plants is judged by where it leads,
// since that is the file loaded: whoever could plant the link could write
// that path into kyv.toml just as well. The module is a copy of a shared
// object whose constructor writes a marker file.
struct ModuleCase {
    const char* name;
    // Places the module; returns the path that kyv.toml names.
    std::function<fs::path(const Owned&)> place;
    // The path at fault and why; none when the module is loaded.
    std::function<std::optional<std::string>(const Owned&)> refusal;
};

// A token copy 1 beside the file-key copy 0 of a group made by init_fs,
// with `module` as the group's module, as the owner can write them.
void add_token_copy(const Owned& s, const fs::path& module) {
    s.plant(
        "cat >>kyv/kyv.toml <<EOF\n\n[[keys]]\nindex = 1\nmode = \"pkcs11\"\ntoken_serial_number = "
        "\"TK0042\"\nkey_id = \"key1\"\nEOF\nsed -i '1a pkcs11_module_path = \"" +
        module.string() + "\"' kyv/kyv.toml\nprintf '\\001\\002\\000\\000%032d' 0 >kyv/1.key");
}

std::string module_failure(const fs::path& module) {
    return "Error for key with index 1: Could not create PKCS11 context: Could not load cryptoki with module \"" +
           module.string() + "\": ";
}

TEST(KyvMgrPlanted, ATokenModuleThatTheClusterUserCouldHavePlacedIsNotLoaded) {
    REQUIRE_PLANTING();
    const std::string uid = std::to_string(cluster_user()->pw_uid);
    const std::vector<ModuleCase> cases{
        {"a module that the cluster's user copied into the data directory",
         [](const Owned& s) {
             s.plant("cp \"" + (s.root / "marker.so").string() + "\" kyv/token.so");
             return s.kyv() / "token.so";
         },
         [&](const Owned& s) { return fs::canonical(s.data).string() + " is owned by uid " + uid + ", not by root"; }},
        {"a link that the cluster's user planted, to a module in a directory of root's that its group may write",
         [](const Owned& s) {
             fs::create_directory(s.outside / "shared");
             fs::permissions(s.outside / "shared", fs::perms(0775));
             fs::copy_file(s.root / "marker.so", s.outside / "shared" / "token.so");
             s.plant("ln -s \"" + (s.outside / "shared" / "token.so").string() + "\" kyv/token.so");
             return s.kyv() / "token.so";
         },
         [](const Owned& s) {
             return fs::canonical(s.outside / "shared").string() + " is writable by group or others";
         }},
        {"a link that the cluster's user planted, to a module of root's in a directory of root's",
         [](const Owned& s) {
             fs::copy_file(s.root / "marker.so", s.outside / "token.so");
             s.plant("ln -s \"" + (s.outside / "token.so").string() + "\" kyv/token.so");
             return s.kyv() / "token.so";
         },
         [](const Owned&) { return std::nullopt; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owned s;
        s.init_fs(2, 1);
        fs::copy_file(testing_support::marker_module_path(), s.root / "marker.so");
        fs::permissions(s.root / "marker.so", fs::perms(0644));
        s.give_data_dir();
        const fs::path module = c.place(s);
        add_token_copy(s, module);
        const fs::path marker = s.root / "marker";
        ProcessOptions options = bounded();
        options.env = {{testing_support::kMarkerFileVariable, marker.string()}};
        const std::string head = module_failure(module);
        const auto refusal = c.refusal(s);

        const auto verify = s.run({"verify"}, options);
        EXPECT_EQ(verify.exit_code, 0) << verify.err;
        const std::string report =
            "Found 1 fs keys, checking:\n" + report_line(0, "PASS") + "Found 1 pkcs11 keys, checking:\n";
        if (refusal) {
            EXPECT_EQ(verify.out, report + report_line(1, "FAIL") + "    " + head + *refusal + "\n");
            EXPECT_FALSE(fs::exists(marker)) << "the module ran";
        } else {
            // Loaded, and then found to be no PKCS#11 module.
            EXPECT_EQ(verify.out.rfind(report + report_line(1, "FAIL") + "    " + head, 0), 0U) << verify.out;
            EXPECT_NE(verify.out.find("undefined symbol: C_GetFunctionList"), std::string::npos) << verify.out;
            EXPECT_TRUE(fs::exists(marker));
        }

        // A copy made from the token copy loads the module the same way.
        const std::string config_before = s.config();
        const auto add = s.run({"add", "-n", "1", "-m", "fs", "-k", s.key_file("k3", key_bytes(3))}, options);
        EXPECT_EQ(add.exit_code, 1);
        EXPECT_EQ(add.err.rfind("Cannot read previous key\nCaused by:\n  -> " + head, 0), 0U) << add.err;
        if (refusal) {
            EXPECT_NE(add.err.find(head + *refusal + "\n"), std::string::npos) << add.err;
            EXPECT_FALSE(fs::exists(marker)) << "the module ran";
        }
        EXPECT_EQ(s.config(), config_before);
        EXPECT_FALSE(fs::exists(s.kyv() / "2.key"));
    }
}

// For a run that is not root's the same rule holds with the running user in
// root's place: the cluster's user's own run loads a module of its own, and
// refuses one in a directory of another user.
TEST(KyvMgrPlanted, AUsersOwnRunTrustsThatUsersModulesOnly) {
    REQUIRE_PLANTING();
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs the nobody user to own a directory";
    }
    // Copied: the next lookup reuses the record.
    const passwd other = *nobody;
    const std::string uid = std::to_string(cluster_user()->pw_uid);
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "a module of the cluster's user" : "a module in a directory of another user");
        Owned s;
        s.init_fs(2, 1);
        const fs::path dir = s.root / "modules";
        fs::create_directory(dir);
        fs::copy_file(testing_support::marker_module_path(), dir / "token.so");
        fs::permissions(dir / "token.so", fs::perms(0644));
        const fs::path marker = dir / "marker";
        if (own) {
            ASSERT_EQ(::chown(dir.c_str(), cluster_user()->pw_uid, cluster_user()->pw_gid), 0);
            ASSERT_EQ(::chown((dir / "token.so").c_str(), cluster_user()->pw_uid, cluster_user()->pw_gid), 0);
        } else {
            ASSERT_EQ(::chown(dir.c_str(), other.pw_uid, other.pw_gid), 0);
            // The marker, should the module run, still has a place to go.
            fs::permissions(dir, fs::perms(01777));
        }
        s.give_data_dir();
        add_token_copy(s, dir / "token.so");
        const auto r =
            as_cluster_user({"/usr/bin/env", std::string(testing_support::kMarkerFileVariable) + "=" + marker.string(),
                             kyv_mgr_path, "-d", s.data.string(), "verify"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string head = "Found 1 fs keys, checking:\n" + report_line(0, "PASS") +
                                 "Found 1 pkcs11 keys, checking:\n" + report_line(1, "FAIL") + "    " +
                                 module_failure(dir / "token.so");
        if (own) {
            EXPECT_EQ(r.out.rfind(head, 0), 0U) << r.out;
            EXPECT_NE(r.out.find("undefined symbol: C_GetFunctionList"), std::string::npos) << r.out;
            EXPECT_TRUE(fs::exists(marker));
        } else {
            EXPECT_EQ(r.out, head + fs::canonical(dir).string() + " is owned by uid " + std::to_string(other.pw_uid) +
                                 ", not by root or uid " + uid + "\n");
            EXPECT_FALSE(fs::exists(marker)) << "the module ran";
        }
    }
}

// A bare module name is looked for in LD_LIBRARY_PATH only by a run that is
// not root's: root's runs take modules from the system's directories alone,
// whatever environment they inherit.
TEST(KyvMgrPlanted, LdLibraryPathIsSearchedOnlyInARunThatIsNotRoots) {
    REQUIRE_PLANTING();
    Owned s;
    s.init_fs(2, 1);
    // A directory of root's that both runs trust, holding the marker module.
    const fs::path dir = s.root / "modules";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0755));
    const std::string name = "kyv-marker-module.so";
    fs::copy_file(testing_support::marker_module_path(), dir / name);
    fs::permissions(dir / name, fs::perms(0644));
    s.give_data_dir();
    add_token_copy(s, name);
    // Where the module, should it run, leaves its marker: the data directory
    // that both runs may write.
    const fs::path marker = s.data / "marker";
    const std::string head = "Found 1 fs keys, checking:\n" + report_line(0, "PASS") +
                             "Found 1 pkcs11 keys, checking:\n" + report_line(1, "FAIL") + "    " +
                             module_failure(name);

    ProcessOptions options = bounded();
    options.env = {{"LD_LIBRARY_PATH", dir.string()}, {testing_support::kMarkerFileVariable, marker.string()}};
    const auto root_run = s.run({"verify"}, options);
    EXPECT_EQ(root_run.exit_code, 0) << root_run.err;
    EXPECT_EQ(root_run.out,
              head + name + " is in none of the loader's library directories; give the module's absolute path\n");
    EXPECT_FALSE(fs::exists(marker)) << "root's run loaded the module";

    const auto user_run = as_cluster_user({"/usr/bin/env", "LD_LIBRARY_PATH=" + dir.string(),
                                           std::string(testing_support::kMarkerFileVariable) + "=" + marker.string(),
                                           kyv_mgr_path, "-d", s.data.string(), "verify"});
    EXPECT_EQ(user_run.exit_code, 0) << user_run.err;
    // Loaded by its path in that directory, and then found to be no PKCS#11 module.
    EXPECT_EQ(
        user_run.out.rfind(head + (fs::canonical(dir) / name).string() + ": undefined symbol: C_GetFunctionList", 0),
        0U)
        << user_run.out;
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
