#include "support/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::size_t entry_count(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

// A temporary file left behind by an earlier run of a process with the same
// id must neither block the replacement nor be overwritten or removed.
TEST(ReplaceFile, StepsOverALeftoverTemporaryFile) {
    const TempDir dir;
    write_file(dir / "f", "old");
    const fs::path stale = dir / (".f.tmp-" + std::to_string(::getpid()) + "-0");
    write_file(stale, "stale");
    ASSERT_TRUE(support::replace_file(dir / "f", "new").has_value());
    EXPECT_EQ(read_file(dir / "f"), "new");
    EXPECT_EQ(read_file(stale), "stale");
    EXPECT_EQ(entry_count(dir.path()), 2U);
}

TEST(ReplaceFile, ANewFileGetsTheUsualModeLessTheUmask) {
    const TempDir dir;
    const mode_t old_mask = ::umask(027);
    const auto written = support::replace_file(dir / "f", "text");
    ::umask(old_mask);
    ASSERT_TRUE(written.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(read_file(dir / "f"), "text");
}

// A bare file name has an empty parent: the temporary file and the directory
// flush use the current directory.
TEST(ReplaceFile, ABareNameIsReplacedInTheCurrentDirectory) {
    const TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto written = support::replace_file("f", "text");
    fs::current_path(before);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(read_file(dir / "f"), "text");
    EXPECT_EQ(entry_count(dir.path()), 1U);
}

TEST(ReplaceFile, AMissingDirectoryIsAnErrorAndNotCreated) {
    const TempDir dir;
    const auto written = support::replace_file(dir / "missing" / "f", "text");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ReplaceFile, AGivenModeWinsOverTheOldFiles) {
    const TempDir dir;
    write_file(dir / "f", "old");
    fs::permissions(dir / "f", fs::perms(0644));
    ASSERT_TRUE(support::replace_file(dir / "f", "new", 0600U).has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
}

// A root run that writes a new file into a directory of the cluster's user
// (a journal, a record) leaves a file that user can still replace and read.
TEST(ReplaceFile, ANewFileOfARootRunGetsTheDirectorysOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to create files for another user";
    }
    const TempDir dir;
    fs::create_directory(dir / "owned");
    ASSERT_EQ(::chown((dir / "owned").c_str(), 4321, 4322), 0);
    ASSERT_TRUE(support::replace_file(dir / "owned" / "f", "text").has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "owned" / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321U);
    EXPECT_EQ(st.st_gid, 4322U);
}

// Only the exact temporary names of the one file go; look-alikes stay.
TEST(RemoveReplaceLeftovers, RemovesTheTemporaryFilesOfOneFileOnly) {
    const TempDir dir;
    write_file(dir / "f", "kept");
    const std::vector<std::string> leftovers{".f.tmp-123-0", ".f.tmp-4-17"};
    const std::vector<std::string> others{".f.tmp-123-",  ".f.tmp--0",   ".f.tmp-1x-0", ".f.tmp-1-0.bak",
                                          ".g.tmp-123-0", "f.tmp-123-0", ".f.tmp-123"};
    for (const auto& name : leftovers) {
        write_file(dir / name, "x");
    }
    for (const auto& name : others) {
        write_file(dir / name, "x");
    }
    const auto removed = support::remove_replace_leftovers(dir / "f");
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(*removed, leftovers.size());
    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : others) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    EXPECT_EQ(read_file(dir / "f"), "kept");
    // A missing directory holds no leftovers.
    const auto none = support::remove_replace_leftovers(dir / "missing" / "f");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0U);
}

TEST(ReadExact, AShortInputIsAnUnexpectedEnd) {
    const TempDir dir;
    write_file(dir / "f", "abc");
    auto fd = support::open_file(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    std::uint8_t buffer[4] = {};
    const auto read = support::read_exact(fd->get(), buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "failed to fill whole buffer");

    std::uint8_t tail[2] = {};
    ASSERT_TRUE(support::pread_exact(fd->get(), tail, 1).has_value());
    EXPECT_EQ(std::string(tail, tail + 2), "bc");
    EXPECT_FALSE(support::pread_exact(fd->get(), tail, 2).has_value());
}

TEST(ReadTextFile, RefusesContentThatIsNotUtf8) {
    const TempDir dir;
    write_file(dir / "ok", "caf\xc3\xa9");
    write_file(dir / "bad", "caf\xe9");
    EXPECT_EQ(support::read_text_file(dir / "ok").value(), "caf\xc3\xa9");
    const auto bad = support::read_text_file(dir / "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(support::read_text_file(dir / "missing").error().code(), ENOENT);
}

}  // namespace
