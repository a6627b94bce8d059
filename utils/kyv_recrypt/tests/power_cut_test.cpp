// kyv_recrypt and power cuts: the program runs with a preloaded shim
// (flush_shim.cpp) that logs what each of its flushes covered and can fail a
// flush or kill the process just before one; a model then builds the disk
// that a power failure would leave, and the next run must find every file
// under the new key exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "process_support.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace recrypt_test;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A shut-down cluster with key groups and one database (OID 16384): an
// encrypted table (16385) of four files (a first segment with a page without
// LSN, a second segment, a free-space map, and a large segment "16385.4",
// which the flusher's threads flush while the next files are made), an
// unencrypted table (16386) and one lobref value.
struct PowerCutCluster {
    TempDir root{"kyv-recrypt-power-cut-"};
    fs::path data = root / "data";
    fs::path keys = root / "keys";
    fs::path base = data / "base" / "16384";
    fs::path storage = root / "lobrefs";
    fs::path lobref_file = fs::path(lobref_stem(storage, 16384, lobref_id).string() + ".0");
    fs::path journal = data / "kyv" / "kyv_recrypt.journal";
    std::map<fs::path, std::string> before;
    ReferencePlugin reference;

    PowerCutCluster() {
        write_control_file(data, shut_down);
        make_key_groups(data, keys, 1, 2);
        put(base / "16385", pages(2, 1) + pages(1, 2, true));
        put(base / "16385.1", pages(1, 3));
        put(base / "16385_fsm", pages(1, 4));
        put(base / "16385.4", pages(40, 8));
        put(base / "16386", pages(1, 5));
        put(lobref_file, std::string(20000, 'L'));
        write_file(data / "kyv" / "kyv_recrypt.toml",
                   "lobref_storage_path = \"" + storage.string() + "\"\n[[database]]\noid = 16384\nname = \"db\"\n" +
                       "lobrefs = [\"" + lobref_id + "\"]\n[[database.file]]\noid = 16385\npath = \"" +
                       (base / "16385").string() + "\"\n");
    }

    void put(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        write_file(path, content);
        before[path] = content;
    }

    ProcessResult recrypt(ProcessOptions options = {}) const {
        return run_recrypt({"--data-dir", data.string(), "recrypt", "-y"}, std::move(options));
    }

    // Every file as it was, no journal, no copies.
    void reset() const {
        for (const auto& [path, content] : before) {
            write_file(path, content);
        }
        for (const fs::path& dir : {base, lobref_file.parent_path(), data / "kyv"}) {
            for (const std::string& name : leftovers(dir)) {
                fs::remove(dir / name);
            }
        }
        fs::remove(journal);
    }

    // Whether the journal records that the run is complete.
    bool complete() const { return fs::exists(journal) && read_file(journal).ends_with("\ncomplete\n"); }

    // What each recorded file holds: "new key", "old key" (never rewritten,
    // or rewritten twice) or "other" (such as a copy whose content was lost).
    std::map<fs::path, std::string> states() const {
        std::map<fs::path, std::string> states;
        for (const auto& [path, content] : before) {
            std::string rewritten = content;
            if (path == lobref_file) {
                rewritten = reference.lobref_file(content, uuid_bytes(lobref_id), key_bytes(1), key_bytes(2));
            } else if (path.filename().string().starts_with("16385")) {
                const std::string name = path.filename().string();
                const std::size_t dot = name.find('.');
                const std::uint64_t segment = dot == std::string::npos ? 0 : std::stoull(name.substr(dot + 1));
                rewritten = reference.data_file(content, 16385, segment * 131072, key_bytes(1), key_bytes(2));
            } else {
                continue;
            }
            const std::string now = read_file(path);
            states[path] = now == rewritten ? "new key" : now == content ? "old key" : "other";
        }
        return states;
    }

    // What is wrong after `run`, which followed runs that had completed when
    // `complete` (empty when nothing is): it finishes (or finds the run
    // complete), every recorded file is under the new key once, the table
    // that is not recorded is as it was, and no copy or new journal is left.
    std::string problems_after(const ProcessResult& run, bool complete) const {
        std::ostringstream problems;
        if (complete ? run.exit_code != 1 || run.out.find("Database was already reencrypted") == std::string::npos
                     : run.exit_code != 0) {
            problems << "the run ended with " << run.exit_code << " (signal " << run.signal << "): " << run.out;
        }
        for (const auto& [path, state] : states()) {
            if (state != "new key") {
                problems << path.lexically_relative(root.path()).string() << " is under the " << state << "; ";
            }
        }
        if (read_file(base / "16386") != before.at(base / "16386")) {
            problems << "the table that is not recorded changed; ";
        }
        for (const fs::path& dir : {base, lobref_file.parent_path(), data / "kyv"}) {
            for (const std::string& name : leftovers(dir)) {
                problems << (dir / name).lexically_relative(root.path()).string() << " is left; ";
            }
        }
        return problems.str();
    }

    // After the power came back: the next run finishes (or finds the run
    // complete), and every file is under the new key once.
    void expect_finished_once(const std::string& step) const {
        const bool was_complete = complete();
        EXPECT_EQ(problems_after(recrypt(), was_complete), "") << step;
    }
};

// ------------------------------------------------------------------ the disk

// The disk of a machine that loses power, as far as a program may count on
// it. After a cut:
//   - a directory holds the entries that the last successful fsync of it by a
//     run saw, or those it held when the model was made (which count as
//     flushed): a rename, creation or removal in it that no later flush of
//     the directory covered is undone;
//   - a file holds what the last successful flush of it covered, or what it
//     held when the model was made; a file never flushed keeps its length,
//     but not its content (it reads as zeros);
//   - a file that is still on the disk keeps its inode: it is moved to the
//     names that came back, and its content is written in place (the journal
//     knows copies by inode number); a file whose last name went (a copy was
//     renamed over it) is made anew where its name comes back (root's, with
//     the default mode: nothing here depends on either);
//   - directories are neither made nor removed by the runs: they stay.
// This is less than a journalling file system keeps (one flush there makes
// every earlier change of names durable), and as much as the program may rely
// on: what a flush of the file, or of the directory that names it, covered.
// Files are told apart by device, inode number and birth time, so that an
// inode number used again is another file.
class PowerCutDisk {
public:
    explicit PowerCutDisk(const PowerCutCluster& cluster)
        : cluster_(cluster), roots_{cluster.data, cluster.storage}, work_(cluster.root / "disk") {
        fs::remove_all(work_);
        fs::create_directories(work_ / "stash");
        fs::create_directories(work_ / "hold");
        take_as_flushed();
    }

    // A run with the flush shim preloaded, `fault` as its KYV_FLUSH_FAULT
    // (none when empty); its flushes count as durable afterwards.
    ProcessResult run(const std::string& fault) {
        const fs::path log = work_ / "flushes.log";
        fs::remove(log);
        ProcessOptions options;
        options.env = {{"LD_PRELOAD", KYV_LIB_DIR "/libkyv_flush_shim.so"},
                       {"KYV_FLUSH_LOG", log.string()},
                       {"KYV_FLUSH_STASH", (work_ / "stash").string()},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
        if (!fault.empty()) {
            options.env.emplace_back("KYV_FLUSH_FAULT", fault);
        }
        auto result = cluster_.recrypt(options);
        faulted_ = false;
        last_journal_flushes_ = 0;
        std::istringstream lines(fs::exists(log) ? read_file(log) : std::string());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("fault ")) {
                faulted_ = true;
                continue;
            }
            std::istringstream fields(line);
            std::string call;
            std::string type;
            Id id;
            std::uint64_t size = 0;
            if (!(fields >> call >> type >> id.dev >> id.ino >> id.birth >> size) ||
                (call != "fsync" && call != "fdatasync") || (type != "f" && type != "d")) {
                throw std::runtime_error("flush log: " + line);
            }
            last_journal_flushes_ += call == "fdatasync" ? 1 : 0;
            if (type == "f") {
                std::string stashed;
                fields >> stashed;
                contents_[id] = work_ / "stash" / stashed;
                continue;
            }
            Listing listing;
            for (std::string entry; fields >> entry;) {
                listing.insert(parse_entry(entry, line));
            }
            listings_[id] = std::move(listing);
        }
        return result;
    }

    // Whether the fault of the last run happened (it made enough flushes).
    bool faulted() const { return faulted_; }
    // The flushes of the last run made by fdatasync (the journal's lines).
    int last_journal_flushes() const { return last_journal_flushes_; }

    // The power fails, and comes back: the disk holds what was durable, which
    // is all durable from then on. Returns what the cut changed, one text
    // for each name undone or content lost.
    std::vector<std::string> cut() {
        // Every file now on the disk moved aside, by identity; the directories
        // by identity.
        std::map<Id, fs::path> held;
        std::map<Id, fs::path> dirs;
        const std::map<fs::path, Id> names_before = names();
        for (const fs::path& root : roots_) {
            dirs[node_at(root).id] = root;
            for (const Node& node : below(root)) {
                if (node.type == 'd') {
                    dirs[node.id] = node.path;
                } else if (held.contains(node.id)) {
                    fs::remove(node.path);
                } else {
                    const fs::path aside = work_ / "hold" / std::to_string(held.size());
                    fs::rename(node.path, aside);
                    held[node.id] = aside;
                }
            }
        }

        std::vector<std::string> changes;
        std::map<Id, fs::path> placed;
        std::set<Id> rebuilt;
        const auto place = [&](const fs::path& path, const Entry& entry) {
            if (const auto other = placed.find(entry.id); other != placed.end()) {
                fs::create_hard_link(other->second, path);
                return;
            }
            placed[entry.id] = path;
            const auto kept = held.find(entry.id);
            const bool still_there = kept != held.end();
            std::string now;
            if (still_there) {
                fs::rename(kept->second, path);
                held.erase(kept);
                now = read_file(path);
            }
            const auto flushed = contents_.find(entry.id);
            const std::string content = flushed != contents_.end()
                                            ? read_file(flushed->second)
                                            : std::string(still_there ? now.size() : entry.size, '\0');
            // In place when the file is still there: its inode stays.
            if (!still_there || content != now) {
                write_file(path, content);
            }
            if (still_there && content != now) {
                changes.push_back(text(path) + ": content lost");
            }
        };
        const std::function<void(const fs::path&, const Id&)> rebuild = [&](const fs::path& dir, const Id& id) {
            rebuilt.insert(id);
            const auto listing = listings_.find(id);
            if (listing == listings_.end()) {
                throw std::runtime_error("power cut: no flushed listing of " + dir.string());
            }
            for (const auto& [name, entry] : listing->second) {
                const fs::path path = dir / name;
                if (entry.type == 'd') {
                    const auto now = dirs.find(entry.id);
                    if (now == dirs.end() || now->second != path) {
                        throw std::runtime_error("power cut: directory made, moved or removed: " + path.string());
                    }
                    rebuild(path, entry.id);
                } else if (entry.type == 'f') {
                    place(path, entry);
                } else {
                    throw std::runtime_error("power cut: neither a file nor a directory: " + path.string());
                }
            }
        };
        for (const fs::path& root : roots_) {
            rebuild(root, node_at(root).id);
        }
        for (const auto& [id, path] : dirs) {
            if (!rebuilt.contains(id)) {
                throw std::runtime_error("power cut: directory made, moved or removed: " + path.string());
            }
        }
        // What no durable name leads to is gone.
        for (const auto& [id, path] : held) {
            fs::remove(path);
        }

        const std::map<fs::path, Id> names_after = names();
        for (const auto& [path, id] : names_before) {
            const auto after = names_after.find(path);
            if (after == names_after.end()) {
                changes.push_back(text(path) + ": gone");
            } else if (after->second != id) {
                changes.push_back(text(path) + ": an earlier file");
            }
        }
        for (const auto& [path, id] : names_after) {
            if (!names_before.contains(path)) {
                changes.push_back(text(path) + ": back");
            }
        }
        take_as_flushed();
        return changes;
    }

private:
    struct Id {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::uint64_t birth = 0;
        auto operator<=>(const Id&) const = default;
    };
    // A directory's entry: its file's identity, type ("f", "d" or "o") and length.
    struct Entry {
        Id id;
        char type = 'o';
        std::uint64_t size = 0;
    };
    using Listing = std::map<std::string, Entry>;
    struct Node {
        fs::path path;
        Id id;
        char type = 'o';
        std::uint64_t size = 0;
    };

    static Node node_at(const fs::path& path) {
        struct statx status {};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
            throw std::runtime_error("statx " + path.string());
        }
        const Id id{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                    (status.stx_mask & STATX_BTIME) != 0
                        ? static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000U + status.stx_btime.tv_nsec
                        : 0};
        const char type = S_ISDIR(status.stx_mode) ? 'd' : S_ISREG(status.stx_mode) ? 'f' : 'o';
        return Node{path, id, type, status.stx_size};
    }

    // Everything below `dir`, each directory before its entries; nothing but
    // files and directories.
    static std::vector<Node> below(const fs::path& dir) {
        std::vector<Node> nodes;
        for (const auto& entry : fs::directory_iterator(dir)) {
            nodes.push_back(node_at(entry.path()));
            if (nodes.back().type == 'o') {
                throw std::runtime_error("power cut: neither a file nor a directory: " + entry.path().string());
            }
            if (nodes.back().type == 'd') {
                auto inner = below(entry.path());
                nodes.insert(nodes.end(), inner.begin(), inner.end());
            }
        }
        return nodes;
    }

    // The files on the disk now by their names.
    std::map<fs::path, Id> names() const {
        std::map<fs::path, Id> names;
        for (const fs::path& root : roots_) {
            for (const Node& node : below(root)) {
                if (node.type == 'f') {
                    names[node.path] = node.id;
                }
            }
        }
        return names;
    }

    // Everything on the disk now counts as flushed: each directory's
    // entries, and each file's content (kept in the stash).
    void take_as_flushed() {
        listings_.clear();
        contents_.clear();
        for (const fs::path& root : roots_) {
            std::map<fs::path, Listing> listings{{root, {}}};
            for (const Node& node : below(root)) {
                listings[node.path.parent_path()].emplace(node.path.filename().string(),
                                                          Entry{node.id, node.type, node.size});
                if (node.type == 'd') {
                    listings.try_emplace(node.path);
                } else {
                    const fs::path stashed = work_ / "stash" / ("disk-" + std::to_string(++stashed_));
                    fs::copy_file(node.path, stashed);
                    contents_[node.id] = stashed;
                }
            }
            for (auto& [dir, listing] : listings) {
                listings_[node_at(dir).id] = std::move(listing);
            }
        }
    }

    // "<hex name>:<type>:<device>:<inode>:<birth>:<size>" of a flush log line.
    static std::pair<std::string, Entry> parse_entry(const std::string& text, const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream parts(text);
        for (std::string field; std::getline(parts, field, ':');) {
            fields.push_back(field);
        }
        if (fields.size() != 6 || fields[0].size() % 2 != 0 || fields[1].size() != 1) {
            throw std::runtime_error("flush log: " + line);
        }
        std::string name;
        for (std::size_t i = 0; i < fields[0].size(); i += 2) {
            name += static_cast<char>(std::stoi(fields[0].substr(i, 2), nullptr, 16));
        }
        return {name, Entry{Id{std::stoull(fields[2]), std::stoull(fields[3]), std::stoull(fields[4])}, fields[1][0],
                            std::stoull(fields[5])}};
    }

    std::string text(const fs::path& path) const { return path.lexically_relative(cluster_.root.path()).string(); }

    const PowerCutCluster& cluster_;
    std::vector<fs::path> roots_;
    // The stash of flushed contents, the files held aside during a cut, the flush log.
    fs::path work_;
    // The last flushed entries of each directory, and content of each file.
    std::map<Id, Listing> listings_;
    std::map<Id, fs::path> contents_;
    // The contents stashed by take_as_flushed.
    int stashed_ = 0;
    bool faulted_ = false;
    int last_journal_flushes_ = 0;
};

// ------------------------------------------------------------------ tests

// A first run fails to flush its journal (EIO at its first fdatasync) after
// it wrote the lines of a batch; the run that continues it is killed at its
// first fdatasync, and the power fails. Only what the two runs flushed is on
// disk; the next run must know every file that was put in place.
TEST(KyvRecryptPowerCut, ContinuationOfAFailedRunKilledBeforeItsFirstJournalFlush) {
    PowerCutCluster cluster;
    PowerCutDisk disk(cluster);
    const auto failed = disk.run("eio:fdatasync:1");
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_NE(failed.out.find("Could not write journal"), std::string::npos) << failed.out;
    const auto killed = disk.run("kill:fdatasync:1");
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
    disk.cut();
    cluster.expect_finished_once("eio, then killed, then power cut");
}

// The flush of the last line, which records that the run is complete, fails:
// the run says that every file was rewritten and only that record is missing,
// and the runs after it agree: the next finds the run complete, and after a
// power cut that lost the line, the next finishes it without rewriting a file.
TEST(KyvRecryptPowerCut, FailedRecordOfCompletionIsReportedAsSuch) {
    PowerCutCluster cluster;
    int journal_flushes = 0;
    {
        PowerCutDisk disk(cluster);
        ASSERT_EQ(disk.run("").exit_code, 0);
        journal_flushes = disk.last_journal_flushes();
    }
    cluster.reset();
    PowerCutDisk disk(cluster);
    const auto failed = disk.run("eio:fdatasync:" + std::to_string(journal_flushes));
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, start_warning + error_line("Reencrypt database: Every file was reencrypted, but journal \"" +
                                                     cluster.journal.string() +
                                                     "\" could not record that the reencryption is complete: "
                                                     "Input/output error (os error 5)"));
    cluster.expect_finished_once("complete line in the page cache");
    disk.cut();
    cluster.expect_finished_once("complete line lost");
}

// A sweep over the flushes of a run: the fault at each in turn, the power cut
// after it (or after a run without fault that continues it), and the next run.
struct Sweep {
    std::string name;
    // A run before the one whose flushes are enumerated, and its fault (none
    // when empty).
    std::string before;
    // The fault at the n-th flush of the enumerated run (n appended).
    std::string fault;
    // Whether a run without fault continues the enumerated one to its end
    // before the power fails.
    bool continued;
};

void PrintTo(const Sweep& sweep, std::ostream* out) { *out << sweep.name; }

class KyvRecryptPowerCutSweep : public ::testing::TestWithParam<Sweep> {};

// The power fails after the fault at each flush in turn, and after the run
// without fault: the next run always finishes with every file under the new
// key exactly once. Every state is tried; the states that lose data are
// listed together.
TEST_P(KyvRecryptPowerCutSweep, NextRunFindsEveryFileUnderTheNewKeyOnce) {
    const Sweep& sweep = GetParam();
    PowerCutCluster cluster;
    std::vector<std::string> losses;
    int states = 0;
    int names_undone = 0;
    for (int n = 1;; ++n) {
        const std::string step =
            (sweep.before.empty() ? "" : sweep.before + ", then ") + sweep.fault + std::to_string(n);
        cluster.reset();
        PowerCutDisk disk(cluster);
        if (!sweep.before.empty()) {
            const auto first = disk.run(sweep.before);
            ASSERT_EQ(first.exit_code, 1) << step << first.out;
        }
        const auto run = disk.run(sweep.fault + std::to_string(n));
        // A run that ended before its n-th flush: every point was tried.
        const bool reached = disk.faulted();
        if (sweep.fault.starts_with("kill") && reached) {
            ASSERT_EQ(run.signal, SIGKILL) << step << run.out;
        }
        std::string problems;
        if (sweep.continued) {
            const bool complete = cluster.complete();
            problems = cluster.problems_after(disk.run(""), complete);
            if (!problems.empty()) {
                problems = "the continuation: " + problems;
            }
        }
        const std::vector<std::string> changes = disk.cut();
        names_undone += std::any_of(changes.begin(), changes.end(),
                                    [](const std::string& change) { return !change.ends_with("content lost"); })
                            ? 1
                            : 0;
        if (problems.empty()) {
            const bool complete = cluster.complete();
            problems = cluster.problems_after(cluster.recrypt(), complete);
        }
        ++states;
        if (!problems.empty()) {
            std::string cut;
            for (const std::string& change : changes) {
                cut += (cut.empty() ? "" : ", ") + change;
            }
            losses.push_back(step + ": " + problems + "(the cut: " + cut + ")");
        }
        if (!reached) {
            break;
        }
    }
    EXPECT_GT(states, 10);
    // A cut in the middle of a run undoes names somewhere, else the sweep
    // would not try what it is for. (After a continuation that ran to its
    // end, there may be nothing left to undo.)
    if (!sweep.continued) {
        EXPECT_GT(names_undone, 0);
    }
    std::string listed;
    for (const std::string& loss : losses) {
        listed += loss + "\n";
    }
    EXPECT_TRUE(losses.empty()) << losses.size() << " of " << states << " states:\n" << listed;
}

const Sweep sweeps[] = {
    // The power fails just before each flush of a run, and after a failed
    // flush at each point.
    {.name = "Killed", .before = "", .fault = "kill:any:", .continued = false},
    {.name = "Failed", .before = "", .fault = "eio:any:", .continued = false},
    // After a first run whose journal flush failed, the power fails just
    // before each flush of the run that continues it.
    {.name = "ContinuationOfAFailedJournalFlushKilled",
     .before = "eio:fdatasync:1",
     .fault = "kill:any:",
     .continued = false},
    // A run fails at each flush, or is killed just before it; a run without
    // fault continues it to its end, and then the power fails: whatever the
    // continuation relied on of the first run's work must have been flushed
    // by one of the two.
    {.name = "FailedThenContinued", .before = "", .fault = "eio:any:", .continued = true},
    {.name = "KilledThenContinued", .before = "", .fault = "kill:any:", .continued = true},
};

INSTANTIATE_TEST_SUITE_P(Runs, KyvRecryptPowerCutSweep, ::testing::ValuesIn(sweeps),
                         [](const ::testing::TestParamInfo<Sweep>& sweep_info) { return sweep_info.param.name; });

}  // namespace
