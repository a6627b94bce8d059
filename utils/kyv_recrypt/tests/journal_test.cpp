// The run's journal and the replacement of one file through a flushed copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "journal.hpp"
#include "kyv_cfg/master_key.hpp"
#include "rewrite.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_recrypt::journal::Error;
using kyv_recrypt::journal::Journal;
using kyv_recrypt::journal::KeyCheck;
using kyv_recrypt::journal::temp_path;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

kyv_cfg::MasterKey master(std::uint8_t fill) {
    return kyv_cfg::MasterKey::create(std::vector<std::uint8_t>(32, fill)).value();
}

KeyCheck keys(std::uint8_t old_fill, std::uint8_t new_fill) { return KeyCheck::of(master(old_fill), master(new_fill)); }

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data / "kyv"); }

    std::string journal_text() const { return read_file(Journal::file_path(data)); }

    TempDir root{"kyv-recrypt-journal-"};
    fs::path data = root / "data";
};

TEST(KeyCheckValues, TellKeysApartWithoutShowingThem) {
    EXPECT_EQ(keys(1, 2), keys(1, 2));
    EXPECT_NE(keys(1, 2), keys(1, 3));
    EXPECT_NE(keys(1, 2), keys(2, 1));
    const KeyCheck check = keys(0x41, 0x42);
    EXPECT_NE(check.old_key, (std::array<std::uint8_t, 8>{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}));
}

TEST_F(JournalTest, NewJournalRecordsCommitsAndTheEnd) {
    auto journal = Journal::open(data, keys(1, 2));
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    EXPECT_FALSE(journal->resumed());
    EXPECT_FALSE(journal->is_done("/d/base/5/16385"));
    ASSERT_TRUE(journal->commit("/d/base/5/16385").has_value());
    EXPECT_TRUE(journal->is_done("/d/base/5/16385"));
    ASSERT_TRUE(journal->complete().has_value());
    const std::string text = journal_text();
    EXPECT_TRUE(text.starts_with("kyv_recrypt journal 1 ")) << text;
    EXPECT_TRUE(text.ends_with("\ncommit 2f642f626173652f352f3136333835\ncomplete\n")) << text;
}

TEST_F(JournalTest, FinishedRunOfTheSameKeysIsRefusedAndOfOtherKeysStartsAnew) {
    {
        auto journal = Journal::open(data, keys(1, 2)).value();
        ASSERT_TRUE(journal.commit("/d/f").has_value());
        ASSERT_TRUE(journal.complete().has_value());
    }
    const auto again = Journal::open(data, keys(1, 2));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), Error::Kind::CompleteWithSameKeys);
    EXPECT_EQ(again.error().message(), "Database was already reencrypted from the current master key (journal \"" +
                                           Journal::file_path(data).string() + "\")");

    // The next replacement of the master key: the new key is now the old one.
    auto next = Journal::open(data, keys(2, 3));
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->resumed());
    EXPECT_FALSE(next->is_done("/d/f"));
    const std::string text = journal_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(JournalTest, FinishedRunFromTheSameOldKeyIsRefusedWhateverTheNewKey) {
    // The data has left key 1 for key 2: a run from key 1 to key 3 would
    // rewrite every file a second time.
    {
        auto journal = Journal::open(data, keys(1, 2)).value();
        ASSERT_TRUE(journal.commit("/d/f").has_value());
        ASSERT_TRUE(journal.complete().has_value());
    }
    const auto other_new = Journal::open(data, keys(1, 3));
    ASSERT_FALSE(other_new.has_value());
    EXPECT_EQ(other_new.error().kind(), Error::Kind::CompleteWithSameKeys);
    // Back from key 2 is the next run.
    EXPECT_TRUE(Journal::open(data, keys(2, 1)).has_value());

    // A run that kept the key leaves the data under it.
    {
        auto journal = Journal::open(data, keys(5, 5)).value();
        ASSERT_TRUE(journal.complete().has_value());
    }
    EXPECT_TRUE(Journal::open(data, keys(5, 6)).has_value());
}

TEST_F(JournalTest, UnfinishedRunContinuesAndPutsRecordedCopiesInPlace) {
    const fs::path dir = root / "rel";
    fs::create_directories(dir);
    const fs::path renamed = dir / "1";
    const fs::path pending = dir / "2";
    write_file(renamed, "new 1");
    write_file(pending, "old 2");
    write_file(temp_path(pending), "new 2");
    {
        auto journal = Journal::open(data, keys(1, 2)).value();
        ASSERT_TRUE(journal.commit(renamed).has_value());
        ASSERT_TRUE(journal.commit(pending).has_value());
    }
    auto resumed = Journal::open(data, keys(1, 2));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_TRUE(resumed->resumed());
    EXPECT_TRUE(resumed->is_done(renamed));
    EXPECT_TRUE(resumed->is_done(pending));
    EXPECT_FALSE(resumed->is_done(dir / "3"));
    EXPECT_EQ(read_file(renamed), "new 1");
    EXPECT_EQ(read_file(pending), "new 2");
    EXPECT_FALSE(fs::exists(temp_path(pending)));
}

TEST_F(JournalTest, UnfinishedRunOfOtherKeysIsRefusedOnlyWhenItRewroteSomething) {
    { ASSERT_TRUE(Journal::open(data, keys(1, 2)).has_value()); }
    ASSERT_TRUE(Journal::open(data, keys(1, 3)).has_value());  // nothing rewritten yet: start anew
    {
        auto journal = Journal::open(data, keys(1, 3)).value();
        ASSERT_TRUE(journal.commit("/d/f").has_value());
    }
    const auto other = Journal::open(data, keys(1, 4));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind(), Error::Kind::UnfinishedWithOtherKeys);
    EXPECT_EQ(other.error().message(), "Journal \"" + Journal::file_path(data).string() +
                                           "\" belongs to an unfinished reencryption with other master keys, finish "
                                           "it with those keys");
}

TEST_F(JournalTest, TornLastLineIsDroppedBeforeAppending) {
    {
        auto journal = Journal::open(data, keys(1, 2)).value();
        ASSERT_TRUE(journal.commit("/d/a").has_value());
    }
    const std::string whole = journal_text();
    write_file(Journal::file_path(data), whole + "commit 2f64");
    auto journal = Journal::open(data, keys(1, 2));
    ASSERT_TRUE(journal.has_value());
    EXPECT_FALSE(journal->is_done("/d"));
    ASSERT_TRUE(journal->commit("/d/b").has_value());
    EXPECT_EQ(journal_text(), whole + "commit 2f642f62\n");
}

TEST_F(JournalTest, MalformedJournalIsRefused) {
    for (const char* text : {"something else\n", "kyv_recrypt journal 1 00 00\nbogus\n",
                             "kyv_recrypt journal 1 00 00\ncommit zz\n", "kyv_recrypt journal 1 00 00\ncomplete\ncommit 2f\n"}) {
        write_file(Journal::file_path(data), text);
        const auto journal = Journal::open(data, keys(1, 2));
        ASSERT_FALSE(journal.has_value()) << text;
        EXPECT_EQ(journal.error().kind(), Error::Kind::Read) << text;
        EXPECT_NE(journal.error().message().find("is malformed"), std::string::npos);
    }
}

// ------------------------------------------------------------------ rewrite

using kyv_recrypt::rewrite::Failure;
using kyv_recrypt::rewrite::SourceFile;
using kyv_recrypt::rewrite::write_copy;

class RewriteTest : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        fs::create_directories(dir);
        content.resize(3 * 8192 + 100);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
        write_file(file, content);
    }

    static bool invert(std::span<std::uint8_t> chunk, std::uint64_t) {
        for (auto& b : chunk) b = static_cast<std::uint8_t>(~b);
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
    auto journal = Journal::open(data, keys(1, 2)).value();

    std::vector<std::pair<std::size_t, std::uint64_t>> chunks;
    auto copy = write_copy(file, SourceFile::open(file).value(), 8192, [&](std::span<std::uint8_t> chunk, std::uint64_t at) {
        chunks.emplace_back(chunk.size(), at);
        return invert(chunk, at);
    });
    ASSERT_TRUE(copy.has_value());
    // Nothing is in place before the commit.
    EXPECT_EQ(read_file(file), content);
    ASSERT_TRUE(std::move(*copy).commit(journal, file).has_value());

    std::string expected = content;
    for (auto& c : expected) c = static_cast<char>(~c);
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(chunks, (std::vector<std::pair<std::size_t, std::uint64_t>>{{8192, 0}, {8192, 8192}, {8192, 16384}, {100, 24576}}));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604U);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(entries_in(dir), 1U);
    EXPECT_TRUE(journal.is_done(file));
}

TEST_F(RewriteTest, FailingTransformLeavesTheFileWholeAndNoCopy) {
    int calls = 0;
    auto copy = write_copy(file, SourceFile::open(file).value(), 8192, [&](std::span<std::uint8_t> chunk, std::uint64_t at) {
        if (++calls == 3) return false;
        return invert(chunk, at);
    });
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().kind, Failure::Kind::Transform);
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(entries_in(dir), 1U);
}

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

}  // namespace
