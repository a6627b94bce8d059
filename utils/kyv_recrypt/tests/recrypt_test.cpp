// The data pass and the lobref pass of a re-encryption run, with a stand-in
// re-encryptor whose every call is recorded: which files are rewritten with
// which arguments, what is left alone, and what happens on each failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fake_reencryptor.hpp"
#include "journal.hpp"
#include "logger.hpp"
#include "recrypt.hpp"
#include "testing/temp_dir.hpp"

namespace {

// What a failed file's message tells the operator to do.
const std::string file_way_out =
    " Restore the file from a backup, or remove it if it does not belong to the cluster; then run \"kyv_recrypt recrypt\" again";

namespace fs = std::filesystem;
using namespace kyv_recrypt;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Size of a data page and of a full lobref chunk. 131072 pages of this size make 1 GiB (131072 ×
// 8192 = 1073741824), which is why segment N of a relation is expected to start at block N ×
// 131072.
constexpr std::size_t page = 8192;

Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

// `pages` pages; each has a non-zero LSN unless it is listed in `zero_lsn`.
std::string data_file(std::size_t pages, unsigned seed, std::vector<std::size_t> zero_lsn = {}) {
    // Every byte is (i·13 + seed·101) mod 253 + 1, so it lies in 1..253 and is never zero; seed 1
    // gives 102 at byte 0. Each page's first eight bytes are therefore non-zero until zero_lsn
    // clears them, and different seeds give different contents.
    std::string content(pages * page, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 13 + seed * 101) % 253 + 1);
    }
    // Clears the first eight bytes of each listed page; for p = 1 that is bytes 8192..8199.
    for (const std::size_t p : zero_lsn) {
        std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(p * page), 8, '\0');
    }
    return content;
}

// Copies a byte span into a string so that UUID bytes can be compared with EXPECT_EQ and printed
// on failure.
std::string bytes_of(std::span<const std::uint8_t> data) { return std::string(data.begin(), data.end()); }

// The content a data file has after the stand-in rewrote it.
std::string rewritten_file(std::string content, std::uint32_t node, std::uint64_t first_block) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(content.data());
    // Page p is transformed with block number first_block + p, so the expected content follows the
    // block numbering a run must use; a segment's first_block is its index × 131072.
    for (std::size_t p = 0; p * page < content.size(); ++p) {
        fake::transform_page(std::span(bytes + p * page, page), node, first_block + p);
    }
    return content;
}

// Expected content of a lobref value file after the fake rewrote it: consecutive chunks of up to
// 8192 bytes, each with the value's UUID bytes and its byte offset. A 20000-byte file gives chunks
// at 0, 8192 and 16384, the last one 3616 bytes long.
std::string rewritten_lobref(std::string content, const Uuid& id) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(content.data());
    for (std::size_t at = 0; at < content.size(); at += page) {
        fake::transform_chunk(std::span(bytes + at, std::min(page, content.size() - at)), id.bytes(), at);
    }
    return content;
}

// A 32-byte master key with every byte equal to fill; master(1) and master(2) are the two keys
// that every journal in these tests is opened with.
kyv_cfg::MasterKey master(std::uint8_t fill) {
    return kyv_cfg::MasterKey::create(std::vector<std::uint8_t>(32, fill)).value();
}

// Fixture: a temporary data directory with the database directory base/5, plus a record of what
// each file held before the run, so untouched files can be checked byte for byte.
class RecryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Debug level, so that the per-file "Reencrypting file" lines reach the captured output
        // whose lines the tests count.
        log::install(log::Level::Debug);
        // The journal lives under data/kyv (one test removes data/kyv/kyv_recrypt.journal by that
        // path), so that directory must exist before any journal is opened.
        fs::create_directories(data / "kyv");
        fs::create_directories(base);
    }

    // Writes a file and remembers its content.
    void put(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        write_file(path, content);
        // The last content put for a path wins, so a test that restores a file with put also
        // resets what unchanged compares against.
        before[path] = content;
    }

    // The journal of a run over `databases`.
    journal::Journal open_journal(const std::vector<DbInfo>& databases,
                                  const std::optional<fs::path>& storage = std::nullopt) {
        // A journal file left in data by an earlier run is picked up again by this call (see
        // journal.resumed()), which the tests use to continue stopped runs.
        auto journal = journal::Journal::open(data, storage, journal::KeyCheck::of(master(1), master(2)),
                                              recorded_files(databases));
        EXPECT_TRUE(journal.has_value()) << journal.error().message();
        return std::move(journal).value();
    }

    // Runs both passes with a fresh stand-in and a journal, re-encrypting on
    // `threads` threads; the log lines are kept.
    support::Result<void, recrypt::Error> run(const std::vector<DbInfo>& databases,
                                              const std::optional<fs::path>& storage = std::nullopt,
                                              std::size_t threads = rewrite::default_cipher_threads()) {
        // A new fake for each run; fake::state().calls then holds only this run's calls, as the
        // resuming test relies on when it expects one call after a run that made many.
        auto reencryptor = fake::make();
        auto journal = open_journal(databases, storage);
        ::testing::internal::CaptureStdout();
        auto result = recrypt_databases(reencryptor, databases, storage, journal, threads);
        // Output is captured only around recrypt_databases, so log_text holds just this run's
        // lines.
        log_text = ::testing::internal::GetCapturedStdout();
        return result;
    }

    // before.at throws for a path that was never put, so only files written through put can be
    // checked.
    bool unchanged(const fs::path& path) const { return read_file(path) == before.at(path); }

    TempDir root{"kyv-recrypt-run-"};
    fs::path data = root / "data";
    // The directory of database 5; the relation files of most tests live here.
    fs::path base = data / "base" / "5";
    // Content of every file as written by put, keyed by path; expected rewritten contents are
    // derived from it.
    std::map<fs::path, std::string> before;
    std::string log_text;
};

// Builds the record of one database named "db", the name that appears in the expected StaleRecord
// and RecordOutside messages; lobrefs are the UUIDs of its lobref values.
DbInfo database(std::uint32_t oid, std::vector<DbFile> files, std::set<Uuid> lobrefs = {}) {
    DbInfo info = DbInfo::create(oid, "db");
    for (auto& file : files) {
        info.add(std::move(file));
    }
    info.lobrefs = std::move(lobrefs);
    return info;
}

// ------------------------------------------------------------------ names

TEST(DataFileNames, Matching) {
    struct Case {
        const char* name;
        std::optional<DataFileName> match;
    };
    // A name is a file node, optionally followed by _vm or _fsm and by one .N segment, and a
    // leading + on either number is accepted. _init forks, a trailing dot, two segment numbers,
    // two fork suffixes and 4294967296 (one above the uint32 maximum) do not match.
    const std::vector<Case> cases{
        {"16385", DataFileName{16385, 0}},
        {"16385.1", DataFileName{16385, 1}},
        {"16385_vm", DataFileName{16385, 0}},
        {"16385_fsm.3", DataFileName{16385, 3}},
        {"+16385.+2", DataFileName{16385, 2}},
        {"4294967295", DataFileName{4294967295U, 0}},
        {"16385_init", std::nullopt},
        {"16385.", std::nullopt},
        {"16385.1.2", std::nullopt},
        {"4294967296", std::nullopt},
        {"pg_filenode.map", std::nullopt},
        {"PG_VERSION", std::nullopt},
        {"16385_vm_fsm", std::nullopt},
        {".16385.kyv_recrypt", std::nullopt},
        {"", std::nullopt},
        {"16385_fsm_vm", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_data_file_name(c.name), c.match) << c.name;
    }
}

TEST(DataFileNames, GroupsFollowTheRecordAndTheCurrentFileNode) {
    // The file node comes from the last component of the recorded path, not from the OID: OID
    // 16390 recorded as .../16399 is grouped as 16399. A non-numeric name falls back to the OID
    // (20001), "bare" with no directory yields no entry, and database 7 gets its own group for
    // /d/base/5 instead of being merged into database 5's.
    const std::vector<DbInfo> databases{
        database(5, {DbFile{16385, "/d/base/5/16385"}, DbFile{16390, "/d/base/5/16399"}, DbFile{7, "bare"}}),
        database(6, {DbFile{20000, "/d/base/6/20000"}, DbFile{20001, "/d/base/6/odd-name"}}),
        database(7, {DbFile{16386, "/d/base/5/16386"}})};
    EXPECT_EQ(
        group_data_files(databases),
        (std::vector<ScanGroup>{{"/d/base/5", {16385, 16399}}, {"/d/base/6", {20000, 20001}}, {"/d/base/5", {16386}}}));
}

// ------------------------------------------------------------------ data pass

TEST_F(RecryptTest, SegmentsAndForksOfRecordedNodesAreRewrittenWithTheirBlockNumbers) {
    // 16385 has 3 pages, page 1 with a zero LSN; 16385.2 is segment 2; the _vm and _fsm forks
    // count blocks from 0; 16385.3 is empty.
    put(base / "16385", data_file(3, 1, {1}));
    put(base / "16385.2", data_file(2, 2));
    put(base / "16385_vm", data_file(1, 3));
    put(base / "16385_fsm", data_file(2, 4));
    put(base / "16385.3", "");
    // Names that are not data files of node 16385: an _init fork, another node, the server's map
    // and version files, and malformed segment suffixes.
    for (const char* untouched : {"16385_init", "16386", "pg_filenode.map", "PG_VERSION", "16385.", "16385.1.2"}) {
        put(base / untouched, data_file(1, 9));
    }
    ASSERT_TRUE(run({database(5, {DbFile{16385, base / "16385"}})}).has_value()) << log_text;

    EXPECT_EQ(read_file(base / "16385"), rewritten_file(before[base / "16385"], 16385, 0));
    // Segment 2 starts at block 2 × 131072 = 262144.
    EXPECT_EQ(read_file(base / "16385.2"), rewritten_file(before[base / "16385.2"], 16385, 262144));
    // Forks are not segments, so their blocks start at 0.
    EXPECT_EQ(read_file(base / "16385_vm"), rewritten_file(before[base / "16385_vm"], 16385, 0));
    EXPECT_EQ(read_file(base / "16385_fsm"), rewritten_file(before[base / "16385_fsm"], 16385, 0));
    // The page with a zero LSN is the same after the rewrite.
    EXPECT_EQ(read_file(base / "16385").substr(page, page), before[base / "16385"].substr(page, page));
    // The empty segment 16385.3 is among the untouched files: it has no page to rewrite.
    for (const char* untouched :
         {"16385.3", "16385_init", "16386", "pg_filenode.map", "PG_VERSION", "16385.", "16385.1.2"}) {
        EXPECT_TRUE(unchanged(base / untouched)) << untouched;
    }
    // Every recorded call is a page call for node 16385, and their count is the page total of the
    // four non-empty files, 3 + 2 + 1 + 2 = 8, the zero-LSN page included.
    std::size_t calls = 0;
    for (const auto& call : fake::state().calls) {
        EXPECT_TRUE(call.page);
        EXPECT_EQ(call.file, 16385U);
        ++calls;
    }
    EXPECT_EQ(calls, 3U + 2U + 1U + 2U);
    // One debug line per rewritten file, nothing else.
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 5) << log_text;
    // \x1b[35m and \x1b[0m are the ANSI colour codes the logger puts around the level name.
    EXPECT_NE(log_text.find("[\x1b[35mDEBUG\x1b[0m] Reencrypting file " + (base / "16385.2").string() + "\n"),
              std::string::npos);
}

TEST_F(RecryptTest, RelationRewrittenByTheServerIsFoundByItsCurrentFileNode) {
    // The record holds OID 16384 with path .../16390, so 16390 is the current file node: it and
    // its fork are rewritten with node 16390, while the file named after the OID stays as it was.
    put(base / "16390", data_file(1, 1));
    put(base / "16390_fsm", data_file(1, 2));
    put(base / "16384", data_file(1, 3));
    ASSERT_TRUE(run({database(5, {DbFile{16384, base / "16390"}})}).has_value());
    EXPECT_EQ(read_file(base / "16390"), rewritten_file(before[base / "16390"], 16390, 0));
    EXPECT_EQ(read_file(base / "16390_fsm"), rewritten_file(before[base / "16390_fsm"], 16390, 0));
    EXPECT_TRUE(unchanged(base / "16384"));
}

TEST_F(RecryptTest, FileRecordedTwiceIsRewrittenOnce) {
    put(base / "16385", data_file(2, 1));
    put(data / "global" / "1262", data_file(1, 2));
    // A shared relation reported by two databases, and a directory that comes back.
    const std::vector<DbInfo> databases{
        database(5, {DbFile{16385, base / "16385"}, DbFile{1262, data / "global" / "1262"}}),
        database(6, {DbFile{1262, data / "global" / "1262"}}), database(7, {DbFile{16385, base / "16385"}})};
    ASSERT_TRUE(run(databases).has_value());
    EXPECT_EQ(read_file(base / "16385"), rewritten_file(before[base / "16385"], 16385, 0));
    EXPECT_EQ(read_file(data / "global" / "1262"), rewritten_file(before[data / "global" / "1262"], 1262, 0));
    // Three calls, two pages of 16385 and one of global/1262, though each path is recorded twice.
    EXPECT_EQ(fake::state().calls.size(), 3U);
}

TEST_F(RecryptTest, FilesThatCannotBeRewrittenAreLoggedKeptAndFailTheRun) {
    put(base / "16385", data_file(1, 1));
    // .1 is 100 bytes, not a multiple of 16; .2 is one page plus 16 bytes, a multiple of 16 but
    // not of a page, and fails with a plain message; .3 is good; .4 is a directory. The failures
    // are counted and logged while the good files are still rewritten.
    put(base / "16385.1", std::string(100, 'x'));
    put(base / "16385.2", data_file(1, 2) + std::string(16, 'y'));
    put(base / "16385.3", data_file(1, 3));
    fs::create_directory(base / "16385.4");
    const auto result = run({database(5, {DbFile{16385, base / "16385"}})});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::DataFilesFailed);
    // The number in the message is the count of failed files, here three.
    EXPECT_EQ(
        result.error().message(),
        "Could not reencrypt data files: 3. "
        "Each is named above with what to do about it; then run \"kyv_recrypt recrypt\" again. Do not start the server before a run ends without errors");

    EXPECT_EQ(read_file(base / "16385"), rewritten_file(before[base / "16385"], 16385, 0));
    // Segment 3 starts at block 3 × 131072 = 393216.
    EXPECT_EQ(read_file(base / "16385.3"), rewritten_file(before[base / "16385.3"], 16385, 3 * 131072));
    EXPECT_TRUE(unchanged(base / "16385.1"));
    EXPECT_TRUE(unchanged(base / "16385.2"));
    const std::string p1 = (base / "16385.1").string();
    const std::string p2 = (base / "16385.2").string();
    const std::string p4 = (base / "16385.4").string();
    // Each failure's log line names the file, gives the cause and ends with the same advice,
    // file_way_out.
    EXPECT_NE(log_text.find("[\x1b[31mERROR\x1b[0m] Could not reencrypt file " + p1 + ": File " + p1 +
                            " has size 100 that is not divisible by 16." + file_way_out + "\n"),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("[\x1b[31mERROR\x1b[0m] Could not reencrypt file " + p2 + ": Could not reencrypt file " +
                            p2 + "." + file_way_out + "\n"),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("[\x1b[31mERROR\x1b[0m] Could not reencrypt file " + p4 + ": Could not read file " + p4 +
                            ": Is a directory (os error 21)." + file_way_out + "\n"),
              std::string::npos)
        << log_text;
}

TEST_F(RecryptTest, PlugInFailureInTheMiddleOfAFileLeavesTheWholeFileAsItWas) {
    // 16385 has four pages, and the fake is set to fail at its block 2, the third page.
    put(base / "16385", data_file(4, 1));
    put(base / "16386", data_file(1, 2));
    auto reencryptor = fake::make();
    fake::state().fail_page = {16385, 2};
    const std::vector<DbInfo> databases{database(5, {DbFile{16385, base / "16385"}, DbFile{16386, base / "16386"}})};
    auto journal = open_journal(databases);
    ::testing::internal::CaptureStdout();
    const auto result = recrypt_databases(reencryptor, databases, std::nullopt, journal);
    log_text = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::DataFilesFailed);
    // No page rewritten before the failure reaches the file and no temporary file is left beside
    // it; the journal marks only the file that completed.
    EXPECT_TRUE(unchanged(base / "16385"));
    EXPECT_EQ(read_file(base / "16386"), rewritten_file(before[base / "16386"], 16386, 0));
    EXPECT_EQ(fs::exists(journal::temp_path(base / "16385")), false);
    EXPECT_FALSE(journal.is_done(journal::FileKey{journal::Base::DataDir, "base/5/16385"}));
    EXPECT_TRUE(journal.is_done(journal::FileKey{journal::Base::DataDir, "base/5/16386"}));
}

// Several batches of files, some of which cannot be rewritten, give on any
// number of threads what they give on one: the same files rewritten, and the
// same lines in the same order.
TEST_F(RecryptTest, AnyNumberOfThreadsGivesWhatOneThreadGives) {
    constexpr std::uint32_t first_node = 16400;
    constexpr std::uint32_t nodes = 45;
    // Segment 2 of node 16420, 100 bytes long, so it fails on its size.
    const fs::path odd = base / (std::to_string(first_node + 20) + ".2");
    // Rebuilds the tree for each thread count: removes data, forgets before and calls SetUp to
    // re-create the directories, then writes for each of the 45 nodes a base file of 1 + n mod 3
    // pages, a one-page _fsm fork and a two-page segment 1.
    auto make_tree = [&] {
        fs::remove_all(data);
        before.clear();
        SetUp();
        std::vector<DbFile> files;
        for (std::uint32_t n = first_node; n < first_node + nodes; ++n) {
            const fs::path file = base / std::to_string(n);
            put(file, data_file(1 + n % 3, n));
            put(file.string() + "_fsm", data_file(1, n + 1));
            put(file.string() + ".1", data_file(2, n + 2));
            files.push_back(DbFile{n, file});
        }
        put(odd, std::string(100, 'x'));
        return files;
    };
    std::string one_thread_log;
    // The one-thread run comes first, and its log is the reference for the other counts.
    for (const std::size_t threads : {1U, 2U, 3U, 4U, 8U}) {
        SCOPED_TRACE(threads);
        auto files = make_tree();
        auto reencryptor = fake::make();
        // The second page of the 31st relation's first file.
        fake::state().fail_page = {first_node + 30, 1};
        const std::vector<DbInfo> databases{database(5, std::move(files))};
        auto journal = open_journal(databases);
        ::testing::internal::CaptureStdout();
        const auto result = recrypt_databases(reencryptor, databases, std::nullopt, journal, threads);
        log_text = ::testing::internal::GetCapturedStdout();

        ASSERT_FALSE(result.has_value());
        // Two failed files: the base file of node 16430 and the 100-byte segment odd.
        EXPECT_EQ(
            result.error().message(),
            "Could not reencrypt data files: 2. "
            "Each is named above with what to do about it; then run \"kyv_recrypt recrypt\" again. Do not start the server before a run ends without errors");
        for (std::uint32_t n = first_node; n < first_node + nodes; ++n) {
            const fs::path file = base / std::to_string(n);
            if (n == first_node + 30) {
                EXPECT_TRUE(unchanged(file)) << file;
            } else {
                EXPECT_EQ(read_file(file), rewritten_file(before[file], n, 0)) << file;
            }
            EXPECT_EQ(read_file(file.string() + "_fsm"), rewritten_file(before[file.string() + "_fsm"], n, 0));
            // Segment 1 starts at block 131072.
            EXPECT_EQ(read_file(file.string() + ".1"), rewritten_file(before[file.string() + ".1"], n, 131072));
        }
        EXPECT_TRUE(unchanged(odd));
        // One debug line per file, and one error line for each that failed.
        EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), nodes * 3 + 1 + 2) << log_text;
        if (threads == 1) {
            one_thread_log = log_text;
        } else {
            // Equal logs mean the lines come out in the same order whatever the thread count.
            EXPECT_EQ(log_text, one_thread_log);
        }
    }
}

TEST_F(RecryptTest, UnreadableDirectoryStopsTheRunBeforeAnyFileIsTouched) {
    put(base / "16385", data_file(1, 1));
    // base/99 does not exist; reading it fails before any file of base/5 is rewritten, so no call
    // reaches the fake.
    const fs::path missing = data / "base" / "99";
    const auto result = run({database(5, {DbFile{16385, base / "16385"}}), database(99, {DbFile{1, missing / "1"}})});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::ReadDir);
    EXPECT_EQ(result.error().message(),
              "Could not read directory " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(unchanged(base / "16385"));
    EXPECT_TRUE(fake::state().calls.empty());
}

// A relation that the server rewrote (or dropped) after it was recorded has
// no file of its recorded number any more: its new files would be left under
// the current key. A first run stops before anything is written; a run that
// continues another (whose first run found the file) passes over it with a
// warning, since stopping would leave the data half under each key.
TEST_F(RecryptTest, RelationWithoutAFileOfItsNumberStopsTheRunBeforeAnyFileIsTouched) {
    put(base / "16385", data_file(1, 1));
    put(base / "16391", data_file(1, 2));  // the relation's new file node
    put(base / "16390_fsm", data_file(1, 3));
    // Two stale entries: 16389, whose recorded file is absent, and OID 16392 recorded with a
    // non-numeric name, which is looked up by the OID and is absent too.
    for (const auto& [stale, recorded] : std::vector<std::pair<DbFile, fs::path>>{
             {DbFile{16389, base / "16389"}, base / "16389"},
             // A recorded path that does not end in a number goes by the OID.
             {DbFile{16392, base / "odd-name"}, base / "odd-name"},
         }) {
        // A first run: no run to continue.
        fs::remove(journal::Journal::file_path(data));
        const auto result = run({database(5, {DbFile{16385, base / "16385"}, stale})});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::StaleRecord);
        EXPECT_EQ(result.error().message(),
                  "Relation " + std::to_string(stale.oid) + " of database \"db\" has no file " + recorded.string() +
                      ": the server rewrote or dropped it after \"kyv_recrypt add\" recorded it. Start the server, "
                      "run \"kyv_recrypt add\" for database \"db\" again, stop the server and run \"kyv_recrypt "
                      "recrypt\" again");
        for (const auto& [path, content] : before) {
            EXPECT_TRUE(unchanged(path)) << path;
        }
        EXPECT_TRUE(fake::state().calls.empty());
        // The journal of a run that was stopped before it rewrote a file.
        const auto continued = run({database(5, {DbFile{16385, base / "16385"}, stale})});
        // The second run continues the journal left by the stopped first run, so it passes over
        // the stale entry with a warning and rewrites 16385.
        EXPECT_TRUE(continued.has_value()) << continued.error().message();
        EXPECT_NE(
            log_text.find("WARN\x1b[0m] Relation " + std::to_string(stale.oid) + " of database \"db\" has no file " +
                          recorded.string() + " any more; it is passed over\n"),
            std::string::npos)
            << log_text;
        EXPECT_EQ(read_file(base / "16385"), rewritten_file(before[base / "16385"], 16385, 0));
        // Restores 16385 and its before entry, so the next case starts from unwritten data.
        put(base / "16385", before[base / "16385"]);
    }
    // Any file of the number will do, a fork or a segment.
    fs::remove(journal::Journal::file_path(data));
    // 16390 has only its _fsm fork, and that is enough for the record to count as current.
    EXPECT_TRUE(run({database(5, {DbFile{16385, base / "16385"}, DbFile{16390, base / "16390"}})}).has_value());
}

// The record is the data directory owner's to write: only relation files of
// the data directory and its tablespaces, in the directories where the
// server keeps them, may be named; anything else stops the run before a file
// is touched, naming the entry.
TEST_F(RecryptTest, RecordNamingAnythingButARelationFileOfTheDataDirectoryIsRefused) {
    put(base / "16385", data_file(1, 1));
    const fs::path storage = root / "lob";
    struct Case {
        fs::path path;
        bool allowed;
    };
    const std::vector<Case> cases{
        {data / "base/5/16390", true},
        {data / "global/1262", true},
        {data / "pg_tblspc/16400/PG_15_202209061/5/16391", true},
        {data / "./base/5/16392", true},
        {root / "outside/16393", false},
        {data / "base/../../outside/16394", false},
        {data / "kyv/16395", false},
        {data / "base/16396", false},
        {data / "base/5/sub/16397", false},
        {data / "base/x/16398", false},
        {data / "pg_tblspc/16400/16399", false},
        {data / "pg_tblspc/16400/PG_15/5/sub/16400", false},
        {storage / "16384/16401", false},
    };
    for (const Case& c : cases) {
        // Every file exists before any run, so a refusal comes from where the path points, not
        // from a missing file.
        put(c.path, data_file(1, 2));
    }
    for (const Case& c : cases) {
        // Each a first run.
        fs::remove(journal::Journal::file_path(data));
        // OID 7 with the case's path is recorded beside the valid 16385.
        const auto result = run({database(5, {DbFile{16385, base / "16385"}, DbFile{7, c.path}})});
        if (c.allowed) {
            // An allowed case runs to the end, rewriting that file as well.
            EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error().message();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::RecordOutside) << c.path;
        EXPECT_EQ(result.error().message(), "Relation 7 of database \"db\" is recorded with file " + c.path.string() +
                                                ", which is not a relation file of the data directory or of its "
                                                "tablespaces");
        EXPECT_TRUE(fake::state().calls.empty());
        EXPECT_TRUE(unchanged(c.path));
    }
}

// A run that continues another does not ask for a file that the journal
// records as rewritten.
TEST_F(RecryptTest, FileThatTheJournalRecordsNeedNotBeThereAnyMore) {
    put(base / "16385", data_file(1, 1));
    put(base / "16386", data_file(1, 2));
    const std::vector<DbInfo> databases{database(5, {DbFile{16385, base / "16385"}, DbFile{16386, base / "16386"}})};
    // The first run rewrites both files, and its journal records them as done.
    ASSERT_TRUE(run(databases).has_value());
    fs::remove(base / "16386");
    EXPECT_TRUE(run(databases).has_value()) << log_text;
    // Not so in a new run.
    fs::remove(data / "kyv" / "kyv_recrypt.journal");
    // With the journal file removed the run is new, and the missing 16386 is a stale record.
    EXPECT_EQ(run(databases).error().kind(), recrypt::Error::Kind::StaleRecord);
}

// ------------------------------------------------------------------ lobref pass

class LobrefTest : public RecryptTest {
protected:
    void SetUp() override {
        RecryptTest::SetUp();
        // Every lobref test has data file 16385 for the data pass to work on.
        put(base / "16385", data_file(1, 1));
    }

    fs::path storage = root / "lob";
    Uuid id = uuid("00112233-4455-6677-8899-aabbccddeeff");
    // Built from the database OID 16384 and the UUID's hex digits in groups of four; the last
    // group, eeff, is the file stem, as PathStem checks.
    fs::path value_dir = storage / "16384/0011/2233/4455/6677/8899/aabb/ccdd";
};

TEST_F(LobrefTest, PathStem) {
    EXPECT_EQ(lobref_filesystem::get_file_path_without_extension("/s", 16384, id),
              "/s/16384/0011/2233/4455/6677/8899/aabb/ccdd/eeff");
}

TEST_F(LobrefTest, ValueFilesAreRewrittenInChunksAtTheirOffsets) {
    // Only names of the form eeff.<extension> are value files: eeff.1 (20000 bytes) and eeff. (32
    // bytes) are rewritten, while eeff.2 is empty and gets no chunk. eeff without a dot, eefe.1
    // and xeeff.1 do not match the stem.
    put(value_dir / "eeff.1", std::string(20000, 'a'));
    put(value_dir / "eeff.", std::string(32, 'b'));
    put(value_dir / "eeff.2", "");
    put(value_dir / "eeff", std::string(32, 'c'));
    put(value_dir / "eefe.1", std::string(32, 'd'));
    put(value_dir / "xeeff.1", std::string(32, 'e'));
    // A UUID whose value directory does not exist contributes no file and no error.
    const Uuid missing = uuid("ffffffff-4455-6677-8899-aabbccddeeff");
    // On one thread, so that the calls come in the order of the files.
    const auto result = run({database(16384, {DbFile{16385, base / "16385"}}, {id, missing})}, storage, 1);
    ASSERT_TRUE(result.has_value()) << result.error().message();

    EXPECT_EQ(read_file(value_dir / "eeff.1"), rewritten_lobref(before[value_dir / "eeff.1"], id));
    EXPECT_EQ(read_file(value_dir / "eeff."), rewritten_lobref(before[value_dir / "eeff."], id));
    for (const char* untouched : {"eeff.2", "eeff", "eefe.1", "xeeff.1"}) {
        EXPECT_TRUE(unchanged(value_dir / untouched)) << untouched;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    for (const auto& call : fake::state().calls) {
        if (call.page) {
            continue;
        }
        EXPECT_EQ(bytes_of(call.uuid), bytes_of(id.bytes()));
        chunks.emplace_back(call.length, call.position);
    }
    // eeff. comes first with one 32-byte chunk, then eeff.1 as 8192 bytes at 0, 8192 at 8192 and
    // 20000 − 16384 = 3616 at 16384.
    EXPECT_EQ(chunks,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{32, 0}, {8192, 0}, {8192, 8192}, {3616, 16384}}));
    // The data pass comes first.
    EXPECT_TRUE(fake::state().calls.front().page);
}

TEST_F(LobrefTest, StorageNameIsTakenLiterally) {
    // Brackets and star in the storage name are matched as plain characters, so only the value
    // directory under lob[1]* is rewritten and the one under lobX is left alone.
    storage = root / "lob[1]*";
    value_dir = storage / "16384/0011/2233/4455/6677/8899/aabb/ccdd";
    const fs::path lookalike = root / "lobX" / "16384/0011/2233/4455/6677/8899/aabb/ccdd";
    put(value_dir / "eeff.0", std::string(48, 'a'));
    put(lookalike / "eeff.0", std::string(48, 'a'));
    // A database with no data files, only one lobref value.
    ASSERT_TRUE(run({database(16384, {}, {id})}, storage).has_value());
    EXPECT_EQ(read_file(value_dir / "eeff.0"), rewritten_lobref(before[value_dir / "eeff.0"], id));
    EXPECT_TRUE(unchanged(lookalike / "eeff.0"));
}

TEST_F(LobrefTest, WrongLengthStopsTheRunAfterTheDataPass) {
    // 100 bytes is not a multiple of 16, so the lobref pass stops the run with the file's message,
    // after the data pass has already rewritten 16385.
    put(value_dir / "eeff.1", std::string(100, 'a'));
    const auto result = run({database(16384, {DbFile{16385, base / "16385"}}, {id})}, storage);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::LobrefFileError);
    const std::string path = (value_dir / "eeff.1").string();
    EXPECT_EQ(result.error().message(), "File " + path + " has size 100 that is not divisible by 16." + file_way_out);
    EXPECT_FALSE(unchanged(base / "16385"));
    EXPECT_TRUE(unchanged(value_dir / "eeff.1"));
}

TEST_F(LobrefTest, MissingStoragePathStopsTheRunBeforeAnyFileIsTouched) {
    // A lobref value but no storage path: the run is refused before the data pass.
    const auto result = run({database(16384, {DbFile{16385, base / "16385"}}, {id})});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::NoLobrefStoragePath);
    EXPECT_EQ(result.error().message(), "Config parameter 'lobref.filesystem_storage_path' is not set");
    EXPECT_TRUE(unchanged(base / "16385"));

    // Without lobref values no storage directory is needed.
    EXPECT_TRUE(run({database(16384, {DbFile{16385, base / "16385"}})}).has_value());
}

TEST_F(LobrefTest, MissingStorageDirectoryStopsTheRunBeforeAnyFileIsTouched) {
    // A storage path is given, but its directory does not exist.
    const auto result = run({database(16384, {DbFile{16385, base / "16385"}}, {id})}, storage);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), recrypt::Error::Kind::ReadDir);
    EXPECT_EQ(result.error().message(),
              "Could not read directory " + storage.string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(unchanged(base / "16385"));
    EXPECT_TRUE(fake::state().calls.empty());
}

TEST_F(LobrefTest, UnreadableValueDirectoryIsASearchFailure) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not hold back root";
    }
    put(value_dir / "eeff.1", std::string(32, 'a'));
    // 0300 keeps write and search but takes away read, so the directory's entries cannot be
    // listed.
    ASSERT_EQ(::chmod(value_dir.c_str(), 0300), 0);
    const auto result = run({database(16384, {}, {id})}, storage);
    ::chmod(value_dir.c_str(), 0700);
    ASSERT_FALSE(result.has_value());
    // The message names the glob <stem>.* and the directory whose read failed.
    EXPECT_EQ(result.error().message(), "Could not get next entry for search of LOBREF files by glob \"" +
                                            (value_dir / "eeff").string() + ".*\": attempting to read `" +
                                            value_dir.string() +
                                            "` resulted in an error: Permission denied (os error 13)");
}

TEST_F(LobrefTest, ValueDirectoryThatCannotBeLookedUpIsASearchFailure) {
    // Only a directory that does not exist holds no files of the value; any
    // other failure would leave its files under the current key unnoticed.
    fs::create_directories(value_dir.parent_path());
    // A symlink named ccdd that points to ccdd, so resolving it loops and gives error 40.
    fs::create_directory_symlink(value_dir.filename(), value_dir);  // a link to itself
    const auto result = run({database(16384, {}, {id})}, storage);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Could not get next entry for search of LOBREF files by glob \"" +
                                            (value_dir / "eeff").string() + ".*\": attempting to read `" +
                                            value_dir.string() +
                                            "` resulted in an error: Too many levels of symbolic links (os error 40)");
}

// ------------------------------------------------------------------ resuming

TEST_F(LobrefTest, StoppedRunIsContinuedWithoutRewritingAFileTwice) {
    // First run: segment 1 is 100 bytes and fails, and the journal records the files that were
    // rewritten.
    put(base / "16385.1", std::string(100, 'x'));
    put(base / "16385.2", data_file(1, 2));
    put(value_dir / "eeff.1", std::string(64, 'a'));
    const std::vector<DbInfo> databases{database(16384, {DbFile{16385, base / "16385"}}, {id})};
    const auto first = run(databases, storage);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), recrypt::Error::Kind::DataFilesFailed);

    // The operator mends the file; the next run goes on where this one stopped.
    put(base / "16385.1", data_file(1, 7));
    // The second run is driven by hand, to check journal.resumed() and to call complete() on the
    // same journal afterwards.
    auto reencryptor = fake::make();
    auto journal = open_journal(databases, storage);
    EXPECT_TRUE(journal.resumed());
    ASSERT_TRUE(recrypt_databases(reencryptor, databases, storage, journal).has_value());
    ASSERT_TRUE(journal.complete().has_value());

    // The expectation is the original content of 16385 transformed once.
    EXPECT_EQ(read_file(base / "16385"), rewritten_file(data_file(1, 1), 16385, 0));
    EXPECT_EQ(read_file(base / "16385.1"), rewritten_file(before[base / "16385.1"], 16385, 131072));
    EXPECT_EQ(read_file(base / "16385.2"), rewritten_file(before[base / "16385.2"], 16385, 262144));
    EXPECT_EQ(read_file(value_dir / "eeff.1"), rewritten_lobref(std::string(64, 'a'), id));
    // One call in the second run: block 131072, the first page of the mended segment 1. The base
    // file, segment 2 and the lobref value were done by the first run.
    ASSERT_EQ(fake::state().calls.size(), 1U);
    EXPECT_EQ(fake::state().calls.front().block, 131072U);

    // A finished run is not started again with the same keys.
    const auto again =
        journal::Journal::open(data, storage, journal::KeyCheck::of(master(1), master(2)), recorded_files(databases));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), journal::Error::Kind::FinishedFromSameOldKey);
}

// ------------------------------------------------------------------ question

TEST(AskContinue, Answers) {
    struct Case {
        const char* input;
        std::optional<bool> answer;
        std::size_t questions;
    };
    // y or n in either case, with blanks around it, answers at once; any other line, such as yes,
    // maybe or an empty line, asks again; end of input without an answer is an error. The prompt
    // count includes the prompt printed before end of input is met.
    const std::vector<Case> cases{
        {"y\n", true, 1},   {"Y\n", true, 1},      {"  y \t\n", true, 1},
        {"n\n", false, 1},  {"N\n", false, 1},     {"yes\nno\nn\n", false, 3},
        {"\n\ny", true, 3}, {"", std::nullopt, 1}, {"maybe\n", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // tmpfile gives real FILE streams for the prompt's input and output, and the input is
        // rewound so that ask_continue reads from its start.
        std::FILE* in = std::tmpfile();
        std::FILE* out = std::tmpfile();
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        std::fputs(c.input, in);
        std::rewind(in);
        const auto result = RecryptOptions{}.ask_continue(in, out);
        std::rewind(out);
        // 4096 bytes is far more than the three prompts that are the most ever written.
        std::string written(4096, '\0');
        written.resize(std::fread(written.data(), 1, written.size(), out));
        std::fclose(in);
        std::fclose(out);
        std::string expected;
        for (std::size_t i = 0; i < c.questions; ++i) {
            expected += "Enter Y to continue or N to exit \n";
        }
        EXPECT_EQ(written, expected) << c.input;
        if (c.answer) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, *c.answer) << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error().message(), "Could not read answer: end of input");
        }
    }
}

}  // namespace
