#include "kyv_cfg/file_mover.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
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
    EXPECT_EQ(read_file(to_ / "a"), "A");
    EXPECT_EQ(read_file(from_ / "c"), "C");
    EXPECT_FALSE(fs::exists(to_ / "c"));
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
    for (const char* name : {"sub", "fifo"}) {
        auto moved = mover({name}).move_files();
        ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy)) << name;
        EXPECT_EQ(moved.error().io_error().message(), "the source path is not a regular file") << name;
        EXPECT_TRUE(fs::exists(from_ / name));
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

    // The same through a hard link in a real directory.
    fs::remove(to_);
    fs::create_directory(to_);
    fs::create_hard_link(from_ / "0.key", to_ / "0.key");
    moved = mover({"0.key"}).move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Copy));
    EXPECT_EQ(read_file(from_ / "0.key"), "zero");
}

// A name listed twice is copied twice; its second removal fails after every
// file already is in the target.
TEST_F(FileMoverTest, FailedDeleteLeavesEveryFileInTheTarget) {
    write_file(from_ / "a", "A");
    write_file(from_ / "b", "B");
    auto moved = mover({"a", "a", "b"}).move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::Delete));
    EXPECT_THAT(moved.error().path(), Pointee(from_ / "a"));
    EXPECT_EQ(moved.error().message(),
              "Could not delete file " + (from_ / "a").string() + ": No such file or directory");
    EXPECT_EQ(read_file(to_ / "a"), "A");
    EXPECT_EQ(read_file(to_ / "b"), "B");
    EXPECT_EQ(read_file(from_ / "b"), "B");
}

}  // namespace
