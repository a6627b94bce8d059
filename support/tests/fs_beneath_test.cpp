/*
 * Tests the support calls that open directories and files only beneath a directory descriptor.
 * open_dir_at walks a relative path one component at a time and refuses any symbolic link unless
 * given Links::FollowSafe, and then follows a link only when root owns it or its owner owns where
 * it leads. Further tests cover list_dir_at, open_regular_at, read_all_bounded, replace_file_at
 * and owner_for_files_in. Each test starts from the tree that SetUp builds in a fresh TempDir, and
 * the ownership cases run only as root.
 */
#include "support/fs_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// An owner that is neither root nor the test's own user.
constexpr uid_t other_user = 65534;

// O_DIRECTORY makes anything but a directory fail, and .value() unwraps the result, so this helper
// is used only on directories the fixture made.
support::Fd open_dir(const fs::path& path) { return support::open_file(path, O_RDONLY | O_DIRECTORY).value(); }

// fstat describes whatever the descriptor refers to; a failure is a non-fatal expectation and
// leaves the zeroed struct.
struct stat status_of(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status;
}

// lstat describes a link itself, not its target, which the replacement tests rely on to see what
// now stands at a name.
struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The directory `fd` is the one at `path`.
bool same_dir(int fd, const fs::path& path) {
    // Device and inode identify a directory whatever path reached it, so a descriptor opened
    // through "a/./b//c/" matches tree/a/b/c.
    const struct stat a = status_of(fd);
    const struct stat b = status_of(path);
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// lchown changes the link itself rather than its target, and sets uid and gid alike; the ASSERT
// returns only from this helper, not from the calling test.
void give(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

class BeneathTest : public ::testing::Test {
protected:
    // SetUp runs before every test, so each one gets tree/a/b/c and a file under outside for links
    // to point at.
    void SetUp() override {
        fs::create_directories(tree / "a/b/c");
        fs::create_directories(outside / "x");
        write_file(outside / "x/secret", "secret");
    }

    // Members are initialised in declaration order, so root exists before tree and outside are
    // derived from it.
    TempDir root{"kyv-beneath-"};
    fs::path tree = root / "tree";
    fs::path outside = root / "outside";
};

TEST_F(BeneathTest, PlainPathsOpenTheirDirectory) {
    const support::Fd top = open_dir(tree);
    // Repeated dots, doubled slashes and a trailing slash must all land on the same directory as
    // the plain path.
    for (const char* path : {"a/b/c", "a/./b//c/", "a"}) {
        const auto dir = support::open_dir_at(top.get(), path);
        ASSERT_TRUE(dir.has_value()) << path << ": " << dir.error().message();
        EXPECT_TRUE(same_dir(dir->get(), tree / path)) << path;
    }
    // The directory itself, on a descriptor of its own.
    for (const char* path : {"", "."}) {
        const auto dir = support::open_dir_at(top.get(), path);
        ASSERT_TRUE(dir.has_value());
        // A descriptor of its own means closing the result leaves top open.
        EXPECT_NE(dir->get(), top.get());
        EXPECT_TRUE(same_dir(dir->get(), tree));
    }
    // With -1 as the base, the absolute path is walked from its own start.
    const auto absolute = support::open_dir_at(-1, tree / "a/b");
    ASSERT_TRUE(absolute.has_value());
    EXPECT_TRUE(same_dir(absolute->get(), tree / "a/b"));
    // A missing component keeps its ENOENT rather than becoming a link error.
    EXPECT_EQ(support::open_dir_at(top.get(), "a/missing").error().code(), ENOENT);
}

// Wherever a link stands on the way, the walk stops there: at the first
// component, in the middle and at the end, whatever it leads to.
TEST_F(BeneathTest, RefusedLinksStopTheWalkWherever) {
    fs::create_directory_symlink(outside, tree / "top");
    fs::create_directory_symlink(outside, tree / "a/mid");
    fs::create_directory_symlink("b", tree / "a/inner");
    write_file(tree / "a/file", "");
    ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);
    const support::Fd top = open_dir(tree);
    // "a/inner" points at a sibling inside the tree and is still refused without FollowSafe;
    // "a/b/../mid" and ".." show that going up is refused too, which is why EINVAL is accepted
    // besides ELOOP.
    for (const char* path : {"top", "top/x", "a/mid/x", "a/inner/c", "a/inner", "a/b/../mid", ".."}) {
        const auto dir = support::open_dir_at(top.get(), path);
        ASSERT_FALSE(dir.has_value()) << path;
        EXPECT_TRUE(dir.error().code() == ELOOP || dir.error().code() == EINVAL) << path << dir.error().message();
    }
    // A file or a FIFO is no directory, and opening it neither blocks nor follows.
    for (const char* path : {"a/file", "a/fifo"}) {
        // ENOTDIR comes back before any attempt to read the FIFO.
        EXPECT_EQ(support::open_dir_at(top.get(), path).error().code(), ENOTDIR) << path;
    }
}

// A link is followed when root made it or its owner owns where it leads;
// a link that an ordinary user planted towards a directory of another owner
// is refused, also behind another link and at any depth.
TEST_F(BeneathTest, SafeLinksAreFollowedAndUnsafeOnesRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give links and directories to another user";
    }
    // theirs sits beside the tree and is owned, with its subdirectory, by other_user; outside
    // stays with root.
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs / "inside");
    give(theirs, other_user);
    give(theirs / "inside", other_user);
    struct Case {
        const char* name;
        fs::path target;
        uid_t link_owner;
        bool followed;
    };
    // Each case pairs a link owner with its target's owner: a root-owned link or one whose owner
    // owns the target is followed, while other_user's link to root's outside is refused, even when
    // reached through root's "chain" link.
    const std::vector<Case> cases{
        {"root-made", outside, 0, true},
        {"own", theirs, other_user, true},
        {"own-relative", "../theirs/inside", other_user, true},
        {"planted", outside, other_user, false},
        {"planted-up", "../outside", other_user, false},
        // Through the owner's own link, then a planted one.
        {"chain", tree / "planted", 0, false},
        {"chain-own", tree / "own", other_user, true},
    };
    // Links are made by root and then handed to their case's owner.
    for (const Case& c : cases) {
        fs::create_directory_symlink(c.target, tree / c.name);
        give(tree / c.name, c.link_owner);
    }
    const support::Fd top = open_dir(tree);
    for (const Case& c : cases) {
        const auto dir = support::open_dir_at(top.get(), c.name, support::Links::FollowSafe);
        if (c.followed) {
            ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().message();
            // canonical resolves the whole chain, so a followed link must land on its final real
            // directory.
            EXPECT_TRUE(same_dir(dir->get(), fs::canonical(tree / c.name))) << c.name;
        } else {
            ASSERT_FALSE(dir.has_value()) << c.name;
            EXPECT_EQ(dir.error().code(), ELOOP) << c.name;
        }
        // Refused in any case when no link is to be followed.
        EXPECT_FALSE(support::open_dir_at(top.get(), c.name).has_value()) << c.name;
    }
    // Below a followed link, the next one is judged on its own.
    fs::create_directory_symlink(outside, theirs / "inside/down");
    // own and inside pass, but down belongs to other_user and leads to root's outside, so the walk
    // fails there with ELOOP.
    give(theirs / "inside/down", other_user);
    EXPECT_EQ(support::open_dir_at(top.get(), "own/inside/down", support::Links::FollowSafe).error().code(), ELOOP);
}

TEST_F(BeneathTest, ListingNamesEveryEntryOnceAndCanBeRepeated) {
    write_file(tree / "a/file", "");
    fs::create_symlink(outside, tree / "a/link");
    const support::Fd dir = open_dir(tree / "a");
    for (int round = 0; round < 2; ++round) {
        // Listing order is not fixed, hence the sort; the link appears by its own name, and a
        // second round on the same descriptor still yields every entry.
        auto names = support::list_dir_at(dir.get()).value();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"b", "file", "link"}));
    }
    // An invalid descriptor yields an error value instead of a listing.
    EXPECT_FALSE(support::list_dir_at(-1).has_value());
}

// Both links are root-owned and would pass the ownership check, so only a bound on following ends
// the walk, with ELOOP.
TEST_F(BeneathTest, LinkLoopsEnd) {
    fs::create_directory_symlink("loop2", tree / "loop1");
    fs::create_directory_symlink("loop1", tree / "loop2");
    const support::Fd top = open_dir(tree);
    EXPECT_EQ(support::open_dir_at(top.get(), "loop1", support::Links::FollowSafe).error().code(), ELOOP);
}

TEST_F(BeneathTest, OnlyRegularFilesAreOpenedAndNeverThroughALink) {
    write_file(tree / "a/file", "content");
    fs::create_symlink(outside / "x/secret", tree / "a/link");
    ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);
    const support::Fd dir = open_dir(tree / "a");
    auto file = support::open_regular_at(dir.get(), "file", O_RDONLY);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(support::read_all(file->get()).value(), "content");
    // A link to a regular file is refused with ELOOP, not followed to the secret.
    EXPECT_EQ(support::open_regular_at(dir.get(), "link", O_RDONLY).error().code(), ELOOP);
    // A FIFO without a writer would block a plain open for ever.
    for (const int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
        // For O_WRONLY only the failure is required; the read flags must also report the fixed
        // message.
        const auto fifo = support::open_regular_at(dir.get(), "fifo", flags);
        ASSERT_FALSE(fifo.has_value()) << flags;
        if (flags != O_WRONLY) {
            EXPECT_EQ(fifo.error().message(), "not a regular file");
        }
    }
    // A directory fails with the same message as a FIFO.
    EXPECT_EQ(support::open_regular_at(dir.get(), "b", O_RDONLY).error().message(), "not a regular file");
    EXPECT_EQ(support::open_regular_at(dir.get(), "missing", O_RDONLY).error().code(), ENOENT);
}

TEST_F(BeneathTest, BoundedReadsRefuseWhatIsLonger) {
    write_file(tree / "f", std::string(100000, 'z'));
    // A limit equal to the file's size is still accepted.
    for (const std::size_t limit : {std::size_t{100000}, std::size_t{200000}}) {
        const auto fd = support::open_file(tree / "f", O_RDONLY).value();
        EXPECT_EQ(support::read_all_bounded(fd.get(), limit).value().size(), 100000U);
    }
    const auto fd = support::open_file(tree / "f", O_RDONLY).value();
    // One byte under the size is refused, and the message names the limit.
    const auto refused = support::read_all_bounded(fd.get(), 99999);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "longer than 99999 bytes");
    // An endless device is cut off at the bound.
    const auto zero = support::open_file("/dev/zero", O_RDONLY).value();
    // /dev/zero never ends, so the read must stop once past the bound.
    EXPECT_FALSE(support::read_all_bounded(zero.get(), 1 << 20).has_value());
}

TEST_F(BeneathTest, ReplacingANameNeverWritesThroughALink) {
    fs::create_symlink(outside / "x/secret", tree / "a/record");
    const support::Fd dir = open_dir(tree / "a");
    // The link at the name is replaced by a new regular file; its target keeps its old text.
    auto fd = support::replace_file_at(dir.get(), "record", "new text\n");
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    EXPECT_EQ(read_file(outside / "x/secret"), "secret");
    // symlink_status does not follow, so this shows what now stands at the name itself.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree / "a/record")));
    // The descriptor goes on at the end of the new file.
    ASSERT_TRUE(support::write_all(fd->get(), "more\n").has_value());
    EXPECT_EQ(read_file(tree / "a/record"), "new text\nmore\n");
    // Only b and record remain, so no other entry is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree / "a"), fs::directory_iterator()), 2);
}

TEST_F(BeneathTest, ReplacementKeepsTheModeAndTakesTheOwnerItIsGiven) {
    write_file(tree / "a/record", "old");
    ASSERT_EQ(::chmod((tree / "a/record").c_str(), 0640), 0);
    const support::Fd dir = open_dir(tree / "a");
    // With no options the new file takes the old file's 0640.
    ASSERT_TRUE(support::replace_file_at(dir.get(), "record", "new").has_value());
    EXPECT_EQ(status_of(tree / "a/record").st_mode & 07777, 0640U);
    ASSERT_TRUE(
        support::replace_file_at(dir.get(), "record", "newer", {.mode = 0600, .owner = std::nullopt}).has_value());
    EXPECT_EQ(status_of(tree / "a/record").st_mode & 07777, 0600U);
    EXPECT_EQ(read_file(tree / "a/record"), "newer");

    if (::geteuid() != 0) {
        // Not running as root, no owner is offered for files.
        EXPECT_EQ(support::owner_for_files_in(dir.get()), std::nullopt);
        return;
    }
    give(tree / "a", other_user);
    // After the directory is given to other_user, its owner is reported, and a file created with
    // it takes that uid and gid.
    const auto owner = support::owner_for_files_in(dir.get());
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->uid, other_user);
    ASSERT_TRUE(support::replace_file_at(dir.get(), "new", "text", {.mode = std::nullopt, .owner = owner}).has_value());
    EXPECT_EQ(status_of(tree / "a/new").st_uid, other_user);
    EXPECT_EQ(status_of(tree / "a/new").st_gid, other_user);
}

}  // namespace
