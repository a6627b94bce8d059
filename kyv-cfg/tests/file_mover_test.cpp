#include "kyv_cfg/file_mover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/dir.hpp"
#include "testing/result_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_cfg::FileMover;
using Error = kyv_cfg::file_mover::Error;
using testing::Pointee;
using testing_support::IsErrorOfKind;
using testing_support::IsOk;
using testing_support::read_file;
using testing_support::write_file;

class FileMoverTest : public ::testing::Test {
protected:
    FileMoverTest() { fs::create_directory(from_); }

    FileMover mover(std::vector<fs::path> names) const { return FileMover{from_, to_, std::move(names)}; }

    testing_support::TempDir dir_{"kyv-cfg-fm-"};
    fs::path from_ = dir_ / "kyv";
    fs::path to_ = dir_ / "kyv" / "old";
};

TEST_F(FileMoverTest, EmptyListCreatesTheTargetOnly) {
    write_file(from_ / "kyv.toml", "x");
    ASSERT_THAT(mover({}).move_files(), IsOk());
    EXPECT_TRUE(fs::is_directory(to_));
    EXPECT_TRUE(fs::is_empty(to_));
    EXPECT_EQ(read_file(from_ / "kyv.toml"), "x");
}

TEST_F(FileMoverTest, MovesListedFilesAndLeavesTheRest) {
    write_file(from_ / "kyv.toml", "config");
    write_file(from_ / "0.key", "zero");
    write_file(from_ / "kyv_recrypt.toml", "unlisted");
    fs::create_directory(from_ / "new");
    ::chmod((from_ / "0.key").c_str(), 0600);

    ASSERT_THAT(mover({"kyv.toml", "0.key"}).move_files(), IsOk());
    EXPECT_EQ(read_file(to_ / "kyv.toml"), "config");
    EXPECT_EQ(read_file(to_ / "0.key"), "zero");
    EXPECT_EQ(kyv_cfg_test::permission_bits(to_ / "0.key"), 0600u);
    EXPECT_FALSE(fs::exists(from_ / "kyv.toml"));
    EXPECT_FALSE(fs::exists(from_ / "0.key"));
    EXPECT_TRUE(fs::is_directory(from_));
    EXPECT_EQ(read_file(from_ / "kyv_recrypt.toml"), "unlisted");
    EXPECT_TRUE(fs::is_directory(from_ / "new"));
}

// Every source is read before anything is copied: a missing one stops the
// move with nothing copied and nothing deleted.
TEST_F(FileMoverTest, FailedCopyDeletesNothing) {
    write_file(from_ / "a", "A");
    write_file(from_ / "c", "C");
    auto moved = mover({"a", "b", "c"}).move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy));
    EXPECT_THAT(moved.error().path(), Pointee(to_ / "b"));
    EXPECT_EQ(moved.error().message(),
              "Could not copy file to " + (to_ / "b").string() + ": No such file or directory");
    EXPECT_EQ(moved.error().description(), "Error :: Copy");
    EXPECT_EQ(read_file(from_ / "a"), "A");
    EXPECT_EQ(read_file(from_ / "c"), "C");
    EXPECT_TRUE(fs::is_empty(to_));
}

TEST_F(FileMoverTest, ReplacesATargetAndTakesOverThePermissionBits) {
    fs::create_directories(to_);
    write_file(to_ / "kyv.toml", "an older and longer content");
    ::chmod((to_ / "kyv.toml").c_str(), 0666);
    write_file(from_ / "kyv.toml", "new");
    ::chmod((from_ / "kyv.toml").c_str(), 0640);

    ASSERT_THAT(mover({"kyv.toml"}).move_files(), IsOk());
    EXPECT_EQ(read_file(to_ / "kyv.toml"), "new");
    EXPECT_EQ(kyv_cfg_test::permission_bits(to_ / "kyv.toml"), 0640u);
}

TEST_F(FileMoverTest, TargetUnderARegularFile) {
    write_file(dir_ / "plain", "");
    write_file(from_ / "kyv.toml", "config");
    FileMover blocked{from_, dir_ / "plain" / "old", {"kyv.toml"}};
    auto moved = blocked.move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::CreateDir));
    EXPECT_EQ(moved.error().message(),
              "Could not create directory " + (dir_ / "plain" / "old").string() + ": Not a directory");
    EXPECT_EQ(read_file(from_ / "kyv.toml"), "config");
}

TEST_F(FileMoverTest, SourceThatIsNotARegularFile) {
    fs::create_directory(from_ / "sub");
    ASSERT_EQ(::mkfifo((from_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(from_ / "sub", from_ / "link");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"sub", "Is a directory"},
        {"fifo", (from_ / "fifo").string() + " is a FIFO, not a regular file"},
        {"link", (from_ / "link").string() + " is a symbolic link, which is not followed"},
    };
    for (const auto& [name, cause] : cases) {
        auto moved = mover({name}).move_files();
        ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy)) << name;
        EXPECT_THAT(moved.error().path(), Pointee(to_ / name));
        EXPECT_EQ(moved.error().io_error().message(), cause) << name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(from_ / name)));
    }
}

// A target directory that leads back to the source (here a symbolic link)
// names the same files: copying one onto itself would empty it before the
// source is removed. The move is refused and every file stays as it was.
TEST_F(FileMoverTest, TargetThatIsTheSourceFileIsRefused) {
    write_file(from_ / "kyv.toml", "config");
    write_file(from_ / "0.key", "zero");
    fs::create_directory_symlink(".", to_);
    auto moved = mover({"kyv.toml", "0.key"}).move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy));
    EXPECT_THAT(moved.error().path(), Pointee(to_ / "kyv.toml"));
    EXPECT_EQ(moved.error().io_error().message(), "the source and the target are the same file");
    EXPECT_EQ(read_file(from_ / "kyv.toml"), "config");
    EXPECT_EQ(read_file(from_ / "0.key"), "zero");
}

// A target that is a hard link to its source is not a copy of its own: it is
// written anew, so that removing the source leaves a file of the move's
// making, and the file's content survives.
TEST_F(FileMoverTest, ATargetLinkedToItsSourceIsWrittenAnew) {
    write_file(from_ / "kyv.toml", "config");
    write_file(from_ / "0.key", "zero");
    fs::create_directory(to_);
    fs::create_hard_link(from_ / "0.key", to_ / "0.key");
    struct stat linked {};
    ASSERT_EQ(::stat((to_ / "0.key").c_str(), &linked), 0);
    if (::geteuid() == 0) {
        // A root run uses no file with another link: it refuses, naming it.
        const auto moved = mover({"kyv.toml", "0.key"}).move_files();
        ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy));
        EXPECT_EQ(moved.error().source()->message(),
                  (from_ / "0.key").string() + " has 2 links, and a run as root uses only files with one");
        EXPECT_EQ(read_file(from_ / "0.key"), "zero");
        return;
    }
    ASSERT_THAT(mover({"kyv.toml", "0.key"}).move_files(), IsOk());
    EXPECT_EQ(read_file(to_ / "0.key"), "zero");
    EXPECT_FALSE(fs::exists(from_ / "0.key"));
    struct stat copied {};
    ASSERT_EQ(::stat((to_ / "0.key").c_str(), &copied), 0);
    EXPECT_NE(copied.st_ino, linked.st_ino);
}

// A target is never written in place: a target with other content is
// replaced by a new file renamed over its name, so that a crash leaves the
// old file or the whole copy, and whatever else leads to the old file (here
// a hard link) keeps it.
TEST_F(FileMoverTest, ATargetIsReplacedNotWrittenInPlace) {
    write_file(from_ / "kyv.toml", "config");
    write_file(from_ / "0.key", "zero");
    fs::create_directory(to_);
    write_file(to_ / "0.key", "an older copy");
    fs::create_hard_link(to_ / "0.key", dir_ / "elsewhere");
    if (::geteuid() == 0) {
        // A root run replaces no file with another link: it refuses, naming it.
        const auto moved = mover({"kyv.toml", "0.key"}).move_files();
        ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy));
        EXPECT_EQ(moved.error().source()->message(),
                  (to_ / "0.key").string() + " has 2 links, and a run as root uses only files with one");
        EXPECT_EQ(read_file(dir_ / "elsewhere"), "an older copy");
        return;
    }
    ASSERT_THAT(mover({"kyv.toml", "0.key"}).move_files(), IsOk());
    EXPECT_EQ(read_file(to_ / "0.key"), "zero");
    EXPECT_EQ(read_file(dir_ / "elsewhere"), "an older copy");
}

// The target directory never lists a file of another group: when a key file
// there is about to change, the listing (the first file) goes first, and it
// is written last. Here writing the second key file fails after the first
// one changed.
TEST_F(FileMoverTest, TheTargetsListingGoesBeforeAnotherFileChanges) {
    write_file(from_ / "kyv.toml", "new group");
    write_file(from_ / "0.key", "new zero");
    write_file(from_ / "1.key", "new one");
    fs::create_directories(to_ / "1.key" / "in the way");
    write_file(to_ / "kyv.toml", "old group");
    write_file(to_ / "0.key", "old zero");
    auto moved = mover({"kyv.toml", "0.key", "1.key"}).move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy));
    EXPECT_THAT(moved.error().path(), Pointee(to_ / "1.key"));
    EXPECT_FALSE(fs::exists(to_ / "kyv.toml"));
    for (const char* name : {"kyv.toml", "0.key", "1.key"}) {
        EXPECT_TRUE(fs::exists(from_ / name)) << name;
    }
}

// A move stopped after some copies goes on where it stood: an equal copy (of
// the same permission bits) is kept, the rest is written.
TEST_F(FileMoverTest, AStoppedMoveGoesOnWhereItStood) {
    write_file(from_ / "kyv.toml", "new group");
    write_file(from_ / "0.key", "new zero");
    write_file(from_ / "1.key", "new one");
    fs::create_directories(to_);
    fs::copy_file(from_ / "0.key", to_ / "0.key");
    write_file(to_ / "1.key", "half");
    // Not written again: its time of last change stays.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(to_ / "0.key", long_ago);
    ASSERT_THAT(mover({"kyv.toml", "0.key", "1.key"}).move_files(), IsOk());
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"kyv.toml", "new group"}, {"0.key", "new zero"}, {"1.key", "new one"}}) {
        EXPECT_EQ(read_file(to_ / name), content);
        EXPECT_FALSE(fs::exists(from_ / name));
    }
    EXPECT_EQ(fs::last_write_time(to_ / "0.key"), long_ago);
}

// A move stopped while it removed its sources (the listing first) is told by
// the listing the caller read: the target holds it, so the sources that are
// gone are in place, and the rest are removed. A target with another listing
// is no such move: a missing source is an error there, and nothing changes.
TEST_F(FileMoverTest, AMoveWhoseSourcesArePartlyRemovedIsFinished) {
    fs::create_directories(to_);
    write_file(to_ / "kyv.toml", "new group");
    write_file(to_ / "0.key", "new zero");
    write_file(to_ / "1.key", "new one");
    write_file(from_ / "1.key", "new one");
    const auto from = support::Dir::open(from_);
    const auto to = support::Dir::open(to_);
    ASSERT_TRUE(from && to);

    FileMover other = mover({"kyv.toml", "0.key", "1.key"});
    other.listing = "another group";
    auto refused = other.move_files(*from, *to);
    ASSERT_THAT(refused, IsErrorOfKind(Error::Kind::Copy));
    EXPECT_EQ(refused.error().message(),
              "Could not copy file to " + (to_ / "0.key").string() + ": No such file or directory");
    EXPECT_EQ(read_file(to_ / "kyv.toml"), "new group");
    EXPECT_TRUE(fs::exists(from_ / "1.key"));

    FileMover same = mover({"kyv.toml", "0.key", "1.key"});
    same.listing = "new group";
    ASSERT_THAT(same.move_files(*from, *to), IsOk());
    EXPECT_FALSE(fs::exists(from_ / "1.key"));
    EXPECT_EQ(read_file(to_ / "1.key"), "new one");
    EXPECT_EQ(read_file(to_ / "kyv.toml"), "new group");
}

// A source goes only while the target holds an equal copy; when one copy
// differs (changed after it was made), no source is removed.
TEST_F(FileMoverTest, SourcesStayWhileACopyDiffers) {
    write_file(from_ / "kyv.toml", "config");
    write_file(from_ / "0.key", "zero");
    fs::create_directories(to_);
    const auto from = support::Dir::open(from_);
    const auto to = support::Dir::open(to_);
    ASSERT_TRUE(from && to);
    const FileMover m = mover({"kyv.toml", "0.key"});
    ASSERT_THAT(m.copy_files(*from, *to), IsOk());
    write_file(to_ / "0.key", "changed");
    auto removed = m.remove_sources(*from, *to);
    ASSERT_THAT(removed, IsErrorOfKind(Error::Kind::Delete));
    EXPECT_EQ(removed.error().message(),
              "Could not delete file " + (from_ / "0.key").string() + ": its copy in " + to_.string() + " differs");
    EXPECT_EQ(read_file(from_ / "kyv.toml"), "config");
    EXPECT_EQ(read_file(from_ / "0.key"), "zero");
}

}  // namespace
