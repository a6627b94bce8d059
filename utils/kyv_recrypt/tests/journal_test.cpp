// The run's journal and the replacement of one file through a flushed copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal.hpp"
#include "kyv_cfg/master_key.hpp"
#include "rewrite.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_recrypt::journal::Base;
using kyv_recrypt::journal::Error;
using kyv_recrypt::journal::FileKey;
using kyv_recrypt::journal::Journal;
using kyv_recrypt::journal::KeyCheck;
using kyv_recrypt::journal::Places;
using kyv_recrypt::journal::Recorded;
using kyv_recrypt::journal::temp_path;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A 32-byte master key with every byte equal to `fill`; value() makes the test abort if create
// refuses it.
kyv_cfg::MasterKey master(std::uint8_t fill) {
    return kyv_cfg::MasterKey::create(std::vector<std::uint8_t>(32, fill)).value();
}

// Two fills name a key pair: keys(1, 2) is a run from key 1 to key 2. The tests only compare
// checks and never keys.
KeyCheck keys(std::uint8_t old_fill, std::uint8_t new_fill) { return KeyCheck::of(master(old_fill), master(new_fill)); }

// Counts every entry, hidden copies included, so a test can see whether a copy beside a file was
// left or removed.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

// The key form used for files below the data directory: the base plus a path relative to it.
FileKey data_file(const char* relative) { return FileKey{Base::DataDir, relative}; }

// A failed stat records a test failure and returns zeros, so the comparisons that follow also fail
// visibly instead of the test stopping here.
struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// A record that would have the run rewrite any file.
const Recorded every_file = [](const Places&, const FileKey&) { return true; };

// Each test gets its own temporary root, with `data` below it already holding a `kyv` directory.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data / "kyv"); }

    std::string journal_text() const { return read_file(Journal::file_path(data)); }

    // Opens with no lobref storage directory and with every_file, so every recorded copy is taken
    // as one the run would make.
    support::Result<Journal, Error> open(const KeyCheck& check) const {
        return Journal::open(data, std::nullopt, check, every_file);
    }

    // Records a rewrite of `file` (below the data directory) as the run
    // does: the copy beside it, its line, the rename, the second line.
    // `stop` leaves out the steps from that one on.
    enum class Step { Copy, Line, Rename, Renamed, None };
    // Each early return leaves the files and journal as a kill at that step would. Step::Copy
    // returns before anything is written, and Step::Line leaves a copy with no journal line.
    void rewrite(Journal& journal, const char* relative, const std::string& content, Step stop = Step::None) {
        const fs::path file = data / relative;
        if (stop == Step::Copy) {
            return;
        }
        write_file(temp_path(file), content);
        // The journal line must hold the copy's own size and inode. A later open compares them
        // with what it finds, so they are read from the written copy.
        const struct stat copy = status_of(temp_path(file));
        if (stop == Step::Line) {
            return;
        }
        ASSERT_TRUE(
            journal.commit(data_file(relative), static_cast<std::uint64_t>(copy.st_size), copy.st_ino).has_value());
        if (stop == Step::Rename) {
            return;
        }
        // The copy replaces the file, so the file now has the copy's inode, which is the one
        // recorded in the line.
        fs::rename(temp_path(file), file);
        if (stop == Step::Renamed) {
            return;
        }
        ASSERT_TRUE(journal.renamed(data_file(relative)).has_value());
    }

    // The root holds `data` and any sibling directories that tests create, such as `moved`,
    // `outside`, `ts` or `rel`.
    TempDir root{"kyv-recrypt-journal-"};
    fs::path data = root / "data";
};

// Equality depends on both keys and on their order. The last check ensures that the stored old_key
// is not simply the key's first 8 bytes.
TEST(KeyCheckValues, TellKeysApartWithoutShowingThem) {
    EXPECT_EQ(keys(1, 2), keys(1, 2));
    EXPECT_NE(keys(1, 2), keys(1, 3));
    EXPECT_NE(keys(1, 2), keys(2, 1));
    const KeyCheck check = keys(0x41, 0x42);
    EXPECT_NE(check.old_key, (std::array<std::uint8_t, 8>{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}));
}

// is_done turns true at commit, before renamed, and it is keyed by base and path: the same path
// under LobrefStorage stays not done.
TEST_F(JournalTest, NewJournalRecordsCopiesRenamesAndTheEnd) {
    auto journal = open(keys(1, 2));
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    EXPECT_FALSE(journal->resumed());
    EXPECT_FALSE(journal->is_done(data_file("base/5/16385")));
    ASSERT_TRUE(journal->commit(data_file("base/5/16385"), 8192, 77).has_value());
    EXPECT_TRUE(journal->is_done(data_file("base/5/16385")));
    EXPECT_FALSE(journal->is_done(FileKey{Base::LobrefStorage, "base/5/16385"}));
    ASSERT_TRUE(journal->renamed(data_file("base/5/16385")).has_value());
    ASSERT_TRUE(journal->commit(FileKey{Base::LobrefStorage, "1/eeff.0"}, 0, 5).has_value());
    ASSERT_TRUE(journal->complete().has_value());
    const std::string text = journal_text();
    // Lines are: a versioned header, "copy <base> <hex path> <size> <inode>" at commit, "done
    // <base> <hex path>" at renamed, and "complete".
    EXPECT_TRUE(text.starts_with("kyv_recrypt journal 2 ")) << text;
    EXPECT_TRUE(
        text.ends_with("\ncopy data 626173652f352f3136333835 8192 77\ndone data 626173652f352f3136333835\n"
                       "copy lobref 312f656566662e30 0 5\ncomplete\n"))
        << text;
}

// Another writer appends a line after the journal was opened. The next commit lands after that
// line, so the journal appends at the file's end, not at an offset it remembered.
TEST_F(JournalTest, LinesAreAppendedAfterWhateverTheFileHolds) {
    auto journal = open(keys(1, 2)).value();
    const std::string header = journal_text();
    // Written by someone else meanwhile: the journal's own lines go after it, never over it.
    std::FILE* other = std::fopen(Journal::file_path(data).c_str(), "a");
    ASSERT_NE(other, nullptr);
    std::fputs("copy data 61 1 1\n", other);
    std::fclose(other);
    ASSERT_TRUE(journal.commit(data_file("b"), 2, 3).has_value());
    EXPECT_EQ(journal_text(), header + "copy data 61 1 1\ncopy data 62 2 3\n");
}

// Once a run is complete, its old key may no longer be an old key. The data is under the new key
// now.
TEST_F(JournalTest, FinishedRunFromTheSameOldKeyIsRefusedWhateverTheNewKey) {
    {
        auto journal = open(keys(1, 2)).value();
        ASSERT_TRUE(journal.commit(data_file("f"), 1, 1).has_value());
        ASSERT_TRUE(journal.complete().has_value());
    }
    // The data has left key 1 for key 2: a run from key 1 to key 2 or to
    // key 3 would rewrite every file a second time.
    for (const int new_key : {2, 3}) {
        // Both (1, 2) and (1, 3) are refused: what decides is the finished run's old key, not the
        // new one.
        const auto again = open(keys(1, static_cast<std::uint8_t>(new_key)));
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), Error::Kind::FinishedFromSameOldKey);
        EXPECT_EQ(again.error().message(), "Database was already reencrypted from the current master key (journal \"" +
                                               Journal::file_path(data).string() + "\")");
    }

    // The next replacement of the master key: the new key is now the old one.
    auto next = open(keys(2, 3));
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->resumed());
    EXPECT_FALSE(next->is_done(data_file("f")));
    const std::string text = journal_text();
    // One newline means the journal was rewritten to just its header; the finished run's lines are
    // gone.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    // A run that kept the key leaves the data under it.
    {
        // A run from 5 to 5 completes; a later run from 5 is still accepted because the data never
        // left key 5.
        auto journal = open(keys(5, 5)).value();
        ASSERT_TRUE(journal.complete().has_value());
    }
    EXPECT_TRUE(open(keys(5, 6)).has_value());
}

// Four files are stopped at four different steps. Opening the journal again must finish every file
// whose copy was recorded and leave the unrecorded one as it was.
TEST_F(JournalTest, UnfinishedRunContinuesAndPutsRecordedCopiesInPlace) {
    fs::create_directories(data / "base/5");
    for (const char* name : {"1", "2", "3", "4"}) {
        write_file(data / "base/5" / name, std::string("old ") + name);
    }
    {
        auto journal = open(keys(1, 2)).value();
        rewrite(journal, "base/5/1", "new 1");
        rewrite(journal, "base/5/2", "new 2", Step::Renamed);  // killed before its second line
        rewrite(journal, "base/5/3", "new 3", Step::Rename);   // killed before the rename
        rewrite(journal, "base/5/4", "new 4", Step::Line);     // killed before its first line
    }
    auto resumed = open(keys(1, 2));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_TRUE(resumed->resumed());
    // Files 2 and 3 count as done: 2 was already renamed, and open itself renames 3's recorded
    // copy into place. No copy is left beside either.
    for (const char* done : {"base/5/1", "base/5/2", "base/5/3"}) {
        EXPECT_TRUE(resumed->is_done(data_file(done))) << done;
        EXPECT_FALSE(fs::exists(temp_path(data / done))) << done;
    }
    EXPECT_FALSE(resumed->is_done(data_file("base/5/4")));
    EXPECT_EQ(read_file(data / "base/5/1"), "new 1");
    EXPECT_EQ(read_file(data / "base/5/2"), "new 2");
    EXPECT_EQ(read_file(data / "base/5/3"), "new 3");
    // File 4's copy had no journal line, so the run will rewrite it again and its old content
    // stays.
    EXPECT_EQ(read_file(data / "base/5/4"), "old 4");
    // What the opening found is recorded: the next opening needs no copy.
    const std::string text = journal_text();
    // The open appends the done lines that the killed run never wrote: one for the already renamed
    // file 2 and one for file 3, which open itself renamed.
    EXPECT_TRUE(text.ends_with("\ndone data 626173652f352f32\ndone data 626173652f352f33\n")) << text;
}

// Reading decides without writing anything: an interrupted run's journal
// stays as it is and its recorded copies beside their files, and no journal
// is created. Starting writes what was read as a new file before it puts a
// copy in place.
TEST_F(JournalTest, ReadingWritesNothingAndStartingWritesTheJournalAnew) {
    // A run is stopped after the commit and before the rename, so the journal records a copy that
    // still sits beside the file.
    fs::create_directories(data / "base/5");
    write_file(data / "base/5/1", "old 1");
    {
        auto journal = open(keys(1, 2)).value();
        rewrite(journal, "base/5/1", "new 1", Step::Rename);
    }
    const std::string text = journal_text();
    const ino_t inode = status_of(Journal::file_path(data)).st_ino;
    // read() counts the recorded copy as done but neither renames it nor touches the journal. The
    // same text and the same inode show that.
    auto journal = Journal::read(data, std::nullopt, keys(1, 2), every_file);
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    EXPECT_TRUE(journal->resumed());
    EXPECT_TRUE(journal->is_done(data_file("base/5/1")));
    EXPECT_EQ(journal_text(), text);
    EXPECT_EQ(status_of(Journal::file_path(data)).st_ino, inode);
    EXPECT_EQ(read_file(data / "base/5/1"), "old 1");
    EXPECT_TRUE(fs::exists(temp_path(data / "base/5/1")));

    // start() writes a new journal file, shown by its new inode, that begins with the old text. It
    // then puts the recorded copy in place.
    ASSERT_TRUE(journal->start().has_value());
    EXPECT_NE(status_of(Journal::file_path(data)).st_ino, inode);
    EXPECT_TRUE(journal_text().starts_with(text));
    EXPECT_EQ(read_file(data / "base/5/1"), "new 1");

    // With no journal file at all, read() still succeeds and creates none.
    fs::remove(Journal::file_path(data));
    ASSERT_TRUE(Journal::read(data, std::nullopt, keys(1, 2), every_file).has_value());
    EXPECT_FALSE(fs::exists(Journal::file_path(data)));
}

// The journal records a copy, but the file still has its old content and the copy is gone. The run
// cannot prove either state, so it must refuse without writing anything.
TEST_F(JournalTest, RecordedCopyThatVanishedIsNotTakenAsDone) {
    fs::create_directories(data / "base/5");
    write_file(data / "base/5/1", "old 1");
    {
        auto journal = open(keys(1, 2)).value();
        rewrite(journal, "base/5/1", "new 1", Step::Rename);
    }
    // The operator removed the hidden copies after the crash.
    fs::remove(temp_path(data / "base/5/1"));
    const std::string before = journal_text();
    const auto refused = open(keys(1, 2));
    // Undecidable leaves both the data file and the journal text as they were.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Undecidable);
    EXPECT_EQ(refused.error().message(),
              "Cannot tell whether file " + (data / "base/5/1").string() +
                  " was reencrypted: the journal records its reencrypted copy, which is neither in its place nor "
                  "beside it; restore the data from a backup");
    EXPECT_EQ(read_file(data / "base/5/1"), "old 1");
    EXPECT_EQ(journal_text(), before);

    // A copy of another size under its name is not the recorded copy either.
    write_file(temp_path(data / "base/5/1"), "another copy");
    EXPECT_EQ(open(keys(1, 2)).error().kind(), Error::Kind::Undecidable);
    EXPECT_EQ(read_file(data / "base/5/1"), "old 1");
}

// File 1 was renamed without its done line; file 2's copy was never renamed. The data directory is
// then moved and `data` becomes a link to it.
TEST_F(JournalTest, ContinuedRunFindsItsFilesInAMovedDataDirectory) {
    fs::create_directories(data / "base/5");
    write_file(data / "base/5/1", "old 1");
    write_file(data / "base/5/2", "old 2");
    {
        auto journal = open(keys(1, 2)).value();
        rewrite(journal, "base/5/1", "new 1", Step::Renamed);
        rewrite(journal, "base/5/2", "new 2", Step::Rename);
    }
    const fs::path moved = root / "moved";
    fs::rename(data, moved);
    fs::create_directory_symlink(moved, data);
    // Opening through the link or through the real path both resume. The keys are relative to the
    // data directory, so they match whichever name reached it.
    for (const fs::path& dir : {data, moved}) {
        auto resumed = Journal::open(dir, std::nullopt, keys(1, 2), every_file);
        ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
        EXPECT_TRUE(resumed->is_done(data_file("base/5/1")));
        EXPECT_TRUE(resumed->is_done(data_file("base/5/2")));
        // Recorded paths below the old name find their keys through the link.
        EXPECT_EQ(resumed->places().key(data / "base/5").value(), data_file("base/5"));
        EXPECT_EQ(resumed->places().key(moved / "base/5").value(), data_file("base/5"));
    }
    // Both files reach their new content in the moved directory, through either opening.
    EXPECT_EQ(read_file(moved / "base/5/1"), "new 1");
    EXPECT_EQ(read_file(moved / "base/5/2"), "new 2");
}

// A journal holding only its header was opened with (1, 2). It is replaced by a run from 1 to 3,
// because no copy was recorded.
TEST_F(JournalTest, UnfinishedRunOfOtherKeysIsRefusedOnlyWhenItRewroteSomething) {
    { ASSERT_TRUE(open(keys(1, 2)).has_value()); }
    ASSERT_TRUE(open(keys(1, 3)).has_value());  // nothing rewritten yet: start anew
    {
        auto journal = open(keys(1, 3)).value();
        ASSERT_TRUE(journal.commit(data_file("f"), 1, 1).has_value());
    }
    // Now a copy was recorded under (1, 3), so a run from 1 to 4 must not take over, whatever the
    // files hold.
    const auto other = open(keys(1, 4));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind(), Error::Kind::UnfinishedWithOtherKeys);
    EXPECT_EQ(other.error().message(), "Journal \"" + Journal::file_path(data).string() +
                                           "\" belongs to an unfinished reencryption with other master keys, finish "
                                           "it with those keys");
}

// Version-1 journals are written by hand, with the key check text taken from a version-2 journal
// of the same keys.
TEST_F(JournalTest, JournalOfTheEarlierFormat) {
    const std::string header = "kyv_recrypt journal 1 ";
    // The version-2 header "kyv_recrypt journal 2 " is 22 characters long; the next 33 characters
    // are the key check text, which the test reuses unchanged under a version-1 header.
    const auto check_text = [](const std::string& journal) { return journal.substr(22, 33); };
    { ASSERT_TRUE(open(keys(1, 2)).has_value()); }
    const std::string same_keys = check_text(journal_text());

    // Unfinished with files: they are named by paths that may no longer mean them.
    write_file(Journal::file_path(data), header + same_keys + "\ncommit 2f642f66\n");
    const auto unfinished = open(keys(1, 2));
    ASSERT_FALSE(unfinished.has_value());
    EXPECT_EQ(unfinished.error().kind(), Error::Kind::UnfinishedOfEarlierVersion);
    EXPECT_EQ(unfinished.error().message(), "Journal \"" + Journal::file_path(data).string() +
                                                "\" belongs to an unfinished reencryption of an earlier kyv_recrypt "
                                                "version, finish it with that version");
    // Finished from the same old key: refused as before.
    write_file(Journal::file_path(data), header + same_keys + "\ncommit 2f642f66\ncomplete\n");
    EXPECT_EQ(open(keys(1, 3)).error().kind(), Error::Kind::FinishedFromSameOldKey);
    // Finished from another key, or nothing rewritten: a new journal.
    for (const std::string& text : {header + same_keys + "\ncommit 2f642f66\ncomplete\n", header + same_keys + "\n"}) {
        write_file(Journal::file_path(data), text);
        auto next = text.ends_with("complete\n") ? open(keys(2, 3)) : open(keys(1, 2));
        ASSERT_TRUE(next.has_value()) << text;
        EXPECT_TRUE(journal_text().starts_with("kyv_recrypt journal 2 "));
    }
}

// A line written without its newline is taken as cut off by a crash. Its file b is not done, and
// the next line replaces the fragment instead of being appended to it.
TEST_F(JournalTest, TornLastLineIsDroppedBeforeAppending) {
    {
        auto journal = open(keys(1, 2)).value();
        ASSERT_TRUE(journal.commit(data_file("a"), 1, 1).has_value());
        ASSERT_TRUE(journal.renamed(data_file("a")).has_value());
    }
    const std::string whole = journal_text();
    write_file(Journal::file_path(data), whole + "copy data 62 1");
    auto journal = open(keys(1, 2));
    ASSERT_TRUE(journal.has_value());
    EXPECT_FALSE(journal->is_done(data_file("b")));
    ASSERT_TRUE(journal->commit(data_file("c"), 1, 2).has_value());
    // The fragment is gone: the file is the two whole lines written earlier plus the new commit
    // line.
    EXPECT_EQ(journal_text(), whole + "copy data 63 1 2\n");
}

// Each text breaks one rule of the format: a wrong header, an unknown word, bad hex, too few or
// too many fields, a leading zero, a number one past the 64-bit range, an unknown base, a path the
// base does not accept, an empty or missing path, a version-1 line under a version-2 header, a
// line after complete, and a version-2 line under a version-1 header.
TEST_F(JournalTest, MalformedJournalIsRefused) {
    const std::string header = "kyv_recrypt journal 2 00 00\n";
    for (const std::string& text :
         {std::string("something else\n"), header + "bogus\n", header + "copy data zz 1 1\n",
          header + "copy data 61 1\n", header + "copy data 61 1 1 1\n", header + "copy data 61 01 1\n",
          header + "copy data 61 1 18446744073709551616\n", header + "copy nowhere 61 1 1\n",
          header + "copy data 2f61 1 1\n", header + "copy abs 61 1 1\n", header + "copy data  1 1\n",
          header + "copy data 2e2e2f61 1 1\n", header + "done lobref 612f2e2e2f62\n", header + "done data\n",
          header + "commit 2f\n", header + "complete\ndone data 61\n",
          std::string("kyv_recrypt journal 1 00 00\ncopy data 61 1 1\n")}) {
        write_file(Journal::file_path(data), text);
        const auto journal = open(keys(1, 2));
        ASSERT_FALSE(journal.has_value()) << text;
        // Every malformed journal is reported as a Read error whose message says that the journal
        // is malformed.
        EXPECT_EQ(journal.error().kind(), Error::Kind::Read) << text;
        EXPECT_NE(journal.error().message().find("is malformed"), std::string::npos) << text;
    }
}

// Journal temporaries in `kyv` are removed whatever pid and counter their names carry. Another
// file's temporary in the same directory stays.
TEST_F(JournalTest, NewJournalsLeftByAKilledRunAreRemoved) {
    write_file(data / "kyv" / ".kyv_recrypt.journal.tmp-4242-0", "kyv_recrypt journal 2 ");
    write_file(data / "kyv" / ".kyv_recrypt.journal.tmp-17-3", "");
    write_file(data / "kyv" / ".kyv.toml.tmp-4242-0", "not ours");
    ASSERT_TRUE(open(keys(1, 2)).has_value());
    EXPECT_FALSE(fs::exists(data / "kyv" / ".kyv_recrypt.journal.tmp-4242-0"));
    EXPECT_FALSE(fs::exists(data / "kyv" / ".kyv_recrypt.journal.tmp-17-3"));
    EXPECT_TRUE(fs::exists(data / "kyv" / ".kyv.toml.tmp-4242-0"));
}

// ------------------------------------------------------------------ places

TEST_F(JournalTest, PlacesNameFilesBelowTheDataOrStorageDirectory) {
    // The storage directory lies inside `data` here; a tablespace is reached through a pg_tblspc
    // link, and `root/link` is a second name for `data`.
    const fs::path storage = data / "lobrefs";
    const fs::path tablespace = root / "ts";
    const fs::path outside = root / "outside";
    for (const fs::path& dir : {data / "base/5", storage / "16384/0011", tablespace / "PG_15/5", outside}) {
        fs::create_directories(dir);
    }
    fs::create_directories(data / "pg_tblspc");
    fs::create_directory_symlink(tablespace, data / "pg_tblspc/16400");
    fs::create_directory_symlink(data, root / "link");
    const Places places(data, storage);
    struct Case {
        fs::path dir;
        FileKey key;
    };
    // Trailing slashes, "." and links all reduce to one key. A tablespace is keyed by its
    // pg_tblspc path below data, not its real path. Anything below the storage root is keyed as
    // LobrefStorage although it is also below data, and a directory outside both roots gets an
    // Absolute key with its canonical path.
    const std::vector<Case> cases{
        {data / "base/5", data_file("base/5")},
        {data / "base/5/", data_file("base/5")},
        {data / "./base/5", data_file("base/5")},
        {root / "link/base/5", data_file("base/5")},
        {data / "pg_tblspc/16400/PG_15/5", data_file("pg_tblspc/16400/PG_15/5")},
        {root / "link/pg_tblspc/16400/PG_15/5", data_file("pg_tblspc/16400/PG_15/5")},
        {storage / "16384/0011", FileKey{Base::LobrefStorage, "16384/0011"}},
        {root / "link/lobrefs/16384/0011", FileKey{Base::LobrefStorage, "16384/0011"}},
        {root / "link/../outside", FileKey{Base::Absolute, fs::canonical(outside)}},
        {data / "base/../../outside", FileKey{Base::Absolute, fs::canonical(outside)}},
        {root / "link/base/../base/5", data_file("base/5")},
    };
    for (const auto& c : cases) {
        const auto key = places.key(c.dir);
        ASSERT_TRUE(key.has_value()) << c.dir;
        EXPECT_EQ(*key, c.key) << c.dir << " gave " << key->path;
    }
    // path_of joins a key back onto its root. A LobrefStorage key cannot be placed when no storage
    // directory is given, and a missing directory cannot be keyed.
    EXPECT_EQ(places.path_of(data_file("base/5/1")), data / "base/5/1");
    EXPECT_EQ(places.path_of(FileKey{Base::LobrefStorage, "1/eeff.0"}), storage / "1/eeff.0");
    EXPECT_EQ(places.path_of(FileKey{Base::Absolute, "/x/y"}), fs::path("/x/y"));
    EXPECT_EQ(Places(data, std::nullopt).path_of(FileKey{Base::LobrefStorage, "1/eeff.0"}), std::nullopt);
    EXPECT_FALSE(places.key(root / "missing").has_value());
}

// Directories are opened below their roots without following a link, but
// for a tablespace's under pg_tblspc; nothing is opened outside the roots.
TEST_F(JournalTest, PlacesOpenDirectoriesBelowTheirRootsFollowingOnlyATablespaceLink) {
    // The storage directory lies outside `data` here. Links leading to `outside` are planted below
    // data, below the tablespace and below storage.
    const fs::path storage = root / "lobrefs";
    const fs::path tablespace = root / "ts";
    for (const fs::path& dir : {data / "base/5", storage / "16384/0011", tablespace / "PG_15/5", root / "outside"}) {
        fs::create_directories(dir);
    }
    fs::create_directories(data / "pg_tblspc");
    fs::create_directory_symlink(tablespace, data / "pg_tblspc/16400");
    fs::create_directory_symlink(root / "outside", data / "base/6");
    fs::create_directory_symlink(root / "outside", tablespace / "PG_15/7");
    fs::create_directory_symlink(root / "outside", storage / "16385");
    const Places places(data, storage);
    struct Case {
        FileKey key;
        std::optional<fs::path> opens;
    };
    // An empty path opens the data root itself. Only the pg_tblspc link is followed; a link
    // anywhere else, a path climbing with "..", or an Absolute key opens nothing.
    const std::vector<Case> cases{
        {data_file("base/5"), data / "base/5"},
        {data_file(""), data},
        {data_file("pg_tblspc/16400/PG_15/5"), tablespace / "PG_15/5"},
        {FileKey{Base::LobrefStorage, "16384/0011"}, storage / "16384/0011"},
        {data_file("base/6"), std::nullopt},
        {data_file("pg_tblspc/16400/PG_15/7"), std::nullopt},
        {FileKey{Base::LobrefStorage, "16385"}, std::nullopt},
        {data_file("base/../../outside"), std::nullopt},
        {FileKey{Base::Absolute, root / "outside"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto dir = places.open_dir(c.key);
        if (!c.opens) {
            EXPECT_FALSE(dir.has_value()) << c.key.path;
            continue;
        }
        ASSERT_TRUE(dir.has_value()) << c.key.path << ": " << dir.error().message();
        struct stat opened {};
        // Comparing inode numbers shows that the expected directory was opened, not merely some
        // directory.
        ASSERT_EQ(::fstat(dir->fd(), &opened), 0);
        EXPECT_EQ(opened.st_ino, status_of(*c.opens).st_ino) << c.key.path;
    }
    // A storage directory that cannot be opened is reported when it is used.
    const auto missing = Places(data, root / "missing").open_dir(FileKey{Base::LobrefStorage, "1"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ENOENT);
}

// ------------------------------------------------------------------ rewrite

using kyv_recrypt::rewrite::Failure;
using kyv_recrypt::rewrite::SourceFile;
using kyv_recrypt::rewrite::write_copy;

// Each rewrite test starts with a 24676-byte file, `rel/16385`, inside a directory that holds
// nothing else.
class RewriteTest : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        fs::create_directories(dir);
        // 3 * 8192 + 100 = 24676 bytes, so with 8192-byte chunks the last chunk is short: 100
        // bytes at offset 24576.
        content.resize(3 * 8192 + 100);
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>(i * 7 % 251);
        }
        write_file(file, content);
    }

    // Bitwise NOT is its own inverse and ignores the position; returning true reports success.
    static bool invert(std::span<std::uint8_t> chunk, std::uint64_t) {
        for (auto& b : chunk) {
            b = static_cast<std::uint8_t>(~b);
        }
        return true;
    }

    fs::path dir = root / "rel";
    fs::path file = dir / "16385";
    std::string content;
};

TEST_F(RewriteTest, CopyReplacesTheFileKeepingModeAndOwner) {
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    auto journal = open(keys(1, 2)).value();

    std::vector<std::pair<std::size_t, std::uint64_t>> chunks;
    // The recorded sizes and offsets show how write_copy splits the file into chunks.
    auto copy =
        write_copy(file, SourceFile::open(file).value(), 8192, [&](std::span<std::uint8_t> chunk, std::uint64_t at) {
            chunks.emplace_back(chunk.size(), at);
            return invert(chunk, at);
        });
    ASSERT_TRUE(copy.has_value());
    // Nothing is in place before the commit.
    EXPECT_EQ(read_file(file), content);
    // The commit consumes the copy and records it under an Absolute key. Before this point the
    // file was unchanged.
    ASSERT_TRUE(std::move(*copy).commit(journal, FileKey{Base::Absolute, file}).has_value());

    std::string expected = content;
    for (auto& c : expected) {
        c = static_cast<char>(~c);
    }
    EXPECT_EQ(read_file(file), expected);
    // Offsets go up by 8192: 0, 8192, 16384, then 24576 with the remaining 100 bytes.
    EXPECT_EQ(chunks, (std::vector<std::pair<std::size_t, std::uint64_t>>{
                          {8192, 0}, {8192, 8192}, {8192, 16384}, {100, 24576}}));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604U);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A new inode shows that the file was replaced by the copy, not rewritten in place; the mode
    // 0604, the owner and the group are carried over.
    EXPECT_NE(after.st_ino, before.st_ino);
    // One entry: the renamed copy leaves nothing beside the file.
    EXPECT_EQ(entries_in(dir), 1U);
    EXPECT_TRUE(journal.is_done(FileKey{Base::Absolute, file}));
    // The journal holds the copy's size and inode number.
    EXPECT_TRUE(journal_text().find(" " + std::to_string(content.size()) + " " + std::to_string(after.st_ino) + "\n") !=
                std::string::npos);
}

// The third chunk, at offset 16384, fails. The error kind is Transform, the file keeps its
// content, and no copy is left beside it.
TEST_F(RewriteTest, FailingTransformLeavesTheFileWholeAndNoCopy) {
    int calls = 0;
    auto copy =
        write_copy(file, SourceFile::open(file).value(), 8192, [&](std::span<std::uint8_t> chunk, std::uint64_t at) {
            if (++calls == 3) {
                return false;
            }
            return invert(chunk, at);
        });
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().kind, Failure::Kind::Transform);
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(entries_in(dir), 1U);
}

// A stale copy from an earlier run lies under the copy's name. write_copy writes over it: its size
// becomes the file's size.
TEST_F(RewriteTest, CopyDroppedWithoutCommitIsRemovedAndAStaleOneIsReplaced) {
    write_file(temp_path(file), "left by a run that stopped");
    {
        auto copy = write_copy(file, SourceFile::open(file).value(), 8192, invert);
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(read_file(temp_path(file)).size(), content.size());
    }
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(entries_in(dir), 1U);
}

// A symlink to a regular file, a directory, a FIFO and a missing path are all refused; only the
// FIFO's message is checked.
TEST_F(RewriteTest, OnlyRegularFilesAreOpened) {
    fs::create_symlink(file, dir / "link");
    EXPECT_FALSE(SourceFile::open(dir / "link").has_value());
    fs::create_directory(dir / "sub");
    EXPECT_FALSE(SourceFile::open(dir / "sub").has_value());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto fifo = SourceFile::open(dir / "fifo");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), "not a regular file");
    EXPECT_FALSE(SourceFile::open(dir / "missing").has_value());
}

// Three files, two in `rel` and one in `rel2`, with sizes made different by appended 'x' bytes.
TEST_F(RewriteTest, BatchRecordsAllCopiesBeforeRenamingAndDropsWhatItDoesNotCommit) {
    using kyv_recrypt::rewrite::Batch;
    const fs::path other_dir = root / "rel2";
    fs::create_directories(other_dir);
    const std::vector<fs::path> files{file, dir / "16386", other_dir / "16387"};
    for (std::size_t i = 1; i < files.size(); ++i) {
        write_file(files[i], content + std::string(i, 'x'));
    }
    const auto key = [](const fs::path& path) { return FileKey{Base::Absolute, path}; };
    auto journal = open(keys(1, 2)).value();

    // An ASSERT inside this lambda only returns from the lambda, so a failed write_copy skips the
    // later files.
    const auto fill = [&](Batch& batch) {
        for (const fs::path& path : files) {
            auto copy = write_copy(path, SourceFile::open(path).value(), 8192, invert);
            ASSERT_TRUE(copy.has_value());
            batch.add(std::move(copy).value(), key(path));
        }
    };
    {
        // Dropped without a commit: every copy goes, nothing is recorded.
        Batch batch;
        fill(batch);
        EXPECT_TRUE(batch.holds(key(files[2])));
        // Four entries: the two files and their two copies.
        EXPECT_EQ(entries_in(dir), 4U);
    }
    // The dropped batch removes all three copies and writes no copy line.
    EXPECT_EQ(entries_in(dir), 2U);
    EXPECT_EQ(entries_in(other_dir), 1U);
    EXPECT_EQ(journal_text().find("copy"), std::string::npos);

    Batch batch;
    fill(batch);
    // The callback is handed the path and the Failure of a file that fails; here no file may fail.
    ASSERT_TRUE(batch
                    .commit(journal,
                            [](const fs::path& path, Failure) -> bool {
                                ADD_FAILURE() << path;
                                return true;
                            })
                    .has_value());
    // The commit empties the batch, so no file is held any more.
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.holds(key(files[0])));
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string expected = content + std::string(i, 'x');
        for (auto& c : expected) {
            c = static_cast<char>(~c);
        }
        EXPECT_EQ(read_file(files[i]), expected) << files[i];
        EXPECT_TRUE(journal.is_done(key(files[i])));
    }
    EXPECT_EQ(entries_in(dir), 2U);
    EXPECT_EQ(entries_in(other_dir), 1U);
    // Every copy is recorded, in order, before any rename is.
    const std::string text = journal_text();
    std::vector<std::string> kinds;
    // Each line after the header is reduced to its first word, which is copy or done.
    for (std::size_t at = text.find('\n') + 1; at < text.size(); at = text.find('\n', at) + 1) {
        kinds.push_back(text.substr(at, text.find(' ', at) - at));
    }
    // All three copy lines come before any done line, so every copy is in the journal before any
    // rename is recorded.
    EXPECT_EQ(kinds, (std::vector<std::string>{"copy", "copy", "copy", "done", "done", "done"}));
}

}  // namespace
