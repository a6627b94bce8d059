#include "support/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A directory with a root-owned file outside it that planted names lead to.
struct Planted {
    TempDir root{"kyv-dir-"};
    fs::path dir = root / "dir";
    fs::path outside = root / "outside";

    Planted() {
        fs::create_directories(dir);
        fs::create_directories(outside);
        write_file(outside / "victim", "precious");
    }

    support::Dir open() const { return support::Dir::open(dir).value(); }

    void expect_untouched() const {
        EXPECT_EQ(read_file(outside / "victim"), "precious");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
};

// What may stand at a name, and what reading it as a regular file gives.
struct ReadCase {
    const char* name;
    std::function<void(const Planted&)> plant;
    int code;
    std::string text;  // "{}" stands for the entry's path
    // The same with support::ErrorText::Bare, which names no path.
    int bare_code;
    std::string bare_text;
};

std::string with_path(std::string text, const fs::path& path) {
    const auto at = text.find("{}");
    return at == std::string::npos ? text : text.replace(at, 2, path.string());
}

TEST(DirOpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
    const std::string loop = "Too many levels of symbolic links";
    const std::string not_regular = "not a regular file";
    const std::vector<ReadCase> cases{
        {"link to a file", [](const Planted& p) { fs::create_symlink(p.outside / "victim", p.dir / "x"); }, ELOOP,
         "{} is a symbolic link, which is not followed", ELOOP, loop},
        {"link to nothing", [](const Planted& p) { fs::create_symlink(p.outside / "none", p.dir / "x"); }, ELOOP,
         "{} is a symbolic link, which is not followed", ELOOP, loop},
        {"FIFO", [](const Planted& p) { ASSERT_EQ(::mkfifo((p.dir / "x").c_str(), 0600), 0); }, EINVAL,
         "{} is a FIFO, not a regular file", EINVAL, not_regular},
        {"directory", [](const Planted& p) { fs::create_directory(p.dir / "x"); }, EISDIR, "Is a directory", EINVAL,
         not_regular},
        {"missing", [](const Planted&) {}, ENOENT, "No such file or directory", ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        const Planted p;
        c.plant(p);
        const support::Dir dir = p.open();
        auto opened = dir.open_regular("x");
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error().code(), c.code) << c.name;
        EXPECT_EQ(opened.error().message(), with_path(c.text, p.dir / "x")) << c.name;
        // Worded without the path, for callers whose messages name it.
        auto bare = support::Dir::open(p.dir, support::ErrorText::Bare).value().open_regular("x");
        ASSERT_FALSE(bare.has_value()) << c.name;
        EXPECT_EQ(bare.error().code(), c.bare_code) << c.name;
        EXPECT_EQ(bare.error().message(), c.bare_text) << c.name;
        // The same for a path named by a caller, except that links are followed.
        if (c.code != ELOOP) {
            auto by_path = support::open_regular_file(p.dir / "x");
            ASSERT_FALSE(by_path.has_value()) << c.name;
            EXPECT_EQ(by_path.error().message(), with_path(c.text, p.dir / "x")) << c.name;
        }
    }
}

// The access mode asked for is the one the file is opened with; a FIFO is
// refused, without waiting for a peer, whatever the mode.
TEST(DirOpenRegular, OpensWithTheAccessModeAskedFor) {
    const Planted p;
    write_file(p.dir / "file", "content");
    ASSERT_EQ(::mkfifo((p.dir / "fifo").c_str(), 0600), 0);
    const support::Dir dir = p.open();
    auto read_only = dir.open_regular("file");
    ASSERT_TRUE(read_only.has_value());
    EXPECT_EQ(support::read_at_most(read_only->get(), 100, {}).value(), "content");
    EXPECT_LT(::write(read_only->get(), "x", 1), 0);
    auto read_write = dir.open_regular("file", O_RDWR);
    ASSERT_TRUE(read_write.has_value()) << read_write.error().message();
    ASSERT_TRUE(support::write_all(read_write->get(), "C").has_value());
    EXPECT_EQ(read_file(p.dir / "file"), "Content");
    for (const int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
        EXPECT_FALSE(dir.open_regular("fifo", flags).has_value()) << flags;
    }
}

// The status handed back is the opened file's: the callers take its size,
// permission bits and identity from it instead of asking again.
TEST(DirOpenRegular, HandsBackTheStatusOfTheFileItOpened) {
    const Planted p;
    write_file(p.dir / "file", "content");
    ASSERT_EQ(::chmod((p.dir / "file").c_str(), 0640), 0);
    const support::Dir dir = p.open();
    struct stat status {};
    auto opened = dir.open_regular("file", O_RDONLY, status);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    struct stat held {};
    ASSERT_EQ(::fstat(opened->get(), &held), 0);
    EXPECT_EQ(status.st_ino, held.st_ino);
    EXPECT_EQ(status.st_dev, held.st_dev);
    EXPECT_EQ(status.st_size, 7);
    EXPECT_EQ(status.st_mode, S_IFREG | 0640);

    ASSERT_EQ(::mkfifo((p.dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(dir.open_regular("fifo", O_RDONLY, status).has_value());
}

TEST(DirOpenRegular, ADeviceNamedByPathIsRefused) {
    auto opened = support::open_regular_file("/dev/zero");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "/dev/zero is a character device, not a regular file");
}

TEST(DirReadRegular, ReadsUpToItsBoundAndRefusesMore) {
    const Planted p;
    write_file(p.dir / "exact", std::string(100, 'a'));
    write_file(p.dir / "longer", std::string(101, 'a'));
    const support::Dir dir = p.open();
    EXPECT_EQ(dir.read_regular("exact", 100).value(), std::string(100, 'a'));
    auto longer = dir.read_regular("longer", 100);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().code(), EFBIG);
    EXPECT_EQ(longer.error().message(), (p.dir / "longer").string() + " is longer than 100 bytes");
    auto bare = support::Dir::open(p.dir, support::ErrorText::Bare).value().read_regular("longer", 100);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().message(), "longer than 100 bytes");
}

// Reads of more than one buffer: the bound holds across them, and no bound
// at all reads everything.
TEST(ReadAtMost, BoundsHoldAcrossBuffersAndEndlessInputIsCutOff) {
    const TempDir root("kyv-bounded-");
    write_file(root / "f", std::string(100000, 'z'));
    const auto read = [&](std::size_t limit) {
        const auto fd = support::open_file(root / "f", O_RDONLY).value();
        return support::read_at_most(fd.get(), limit, "f");
    };
    for (const std::size_t limit :
         {std::size_t{100000}, std::size_t{200000}, std::numeric_limits<std::size_t>::max()}) {
        const auto text = read(limit);
        ASSERT_TRUE(text.has_value()) << limit;
        EXPECT_EQ(text->size(), 100000U) << limit;
    }
    const auto refused = read(99999);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "f is longer than 99999 bytes");
    const auto zero = support::open_file("/dev/zero", O_RDONLY).value();
    const auto endless = support::read_at_most(zero.get(), 1 << 20, "");
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().message(), "longer than 1048576 bytes");
}

// An owner that is neither root nor the test's own user.
constexpr uid_t other_user = 65534;

struct stat status_of(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status;
}

struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The directory `dir` is the one at `path`.
bool same_dir(const support::Dir& dir, const fs::path& path) {
    const struct stat a = status_of(dir.fd());
    const struct stat b = status_of(path);
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void give(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

// A tree to walk, and a directory outside it.
class DirBeneath : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tree / "a/b/c");
        fs::create_directories(outside / "x");
        write_file(outside / "x/secret", "secret");
    }

    support::Dir open(const fs::path& path, support::ErrorText text = support::ErrorText::Bare) const {
        return support::Dir::open(path, text).value();
    }

    TempDir root{"kyv-beneath-"};
    fs::path tree = root / "tree";
    fs::path outside = root / "outside";
};

TEST_F(DirBeneath, PlainPathsOpenTheirDirectory) {
    const support::Dir top = open(tree);
    for (const char* path : {"a/b/c", "a/./b//c/", "a"}) {
        const auto dir = top.open_beneath(path);
        ASSERT_TRUE(dir.has_value()) << path << ": " << dir.error().message();
        EXPECT_TRUE(same_dir(*dir, tree / path)) << path;
        EXPECT_EQ(dir->path(), tree / path);
    }
    // The directory itself, on a descriptor of its own.
    for (const char* path : {"", "."}) {
        const auto dir = top.open_beneath(path);
        ASSERT_TRUE(dir.has_value());
        EXPECT_NE(dir->fd(), top.fd());
        EXPECT_TRUE(same_dir(*dir, tree));
    }
    const auto absolute = support::Dir::open(tree / "a/b", support::Links::Refuse);
    ASSERT_TRUE(absolute.has_value());
    EXPECT_TRUE(same_dir(*absolute, tree / "a/b"));
    EXPECT_EQ(top.open_beneath("a/missing").error().code(), ENOENT);
}

// Wherever a link stands on the way, the walk stops there: at the first
// component, in the middle and at the end, whatever it leads to. With the
// path in its text, the error names the link.
TEST_F(DirBeneath, RefusedLinksStopTheWalkWherever) {
    fs::create_directory_symlink(outside, tree / "top");
    fs::create_directory_symlink(outside, tree / "a/mid");
    fs::create_directory_symlink("b", tree / "a/inner");
    write_file(tree / "a/file", "");
    ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);
    const support::Dir top = open(tree);
    for (const char* path : {"top", "top/x", "a/mid/x", "a/inner/c", "a/inner", "a/b/../mid", ".."}) {
        const auto dir = top.open_beneath(path);
        ASSERT_FALSE(dir.has_value()) << path;
        EXPECT_TRUE(dir.error().code() == ELOOP || dir.error().code() == EINVAL) << path << dir.error().message();
    }
    // A file or a FIFO is no directory, and opening it neither blocks nor follows.
    for (const char* path : {"a/file", "a/fifo"}) {
        EXPECT_EQ(top.open_beneath(path).error().code(), ENOTDIR) << path;
    }
    EXPECT_EQ(top.open_beneath("a/mid/x").error().message(), "Too many levels of symbolic links");
    const auto named = open(tree, support::ErrorText::WithPath).open_beneath("a/mid/x");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().code(), ELOOP);
    EXPECT_EQ(named.error().message(), (tree / "a/mid").string() + " is a symbolic link, which is not followed");
}

// A link is followed when root made it or its owner owns where it leads;
// a link that an ordinary user planted towards a directory of another owner
// is refused, also behind another link and at any depth.
TEST_F(DirBeneath, SafeLinksAreFollowedAndUnsafeOnesRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give links and directories to another user";
    }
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
    // The tree is the other user's, so that a root run may use what that
    // user owns beneath it.
    give(tree, other_user);
    for (const Case& c : cases) {
        fs::create_directory_symlink(c.target, tree / c.name);
        give(tree / c.name, c.link_owner);
    }
    const support::Dir top = open(tree);
    for (const Case& c : cases) {
        const auto dir = top.open_beneath(c.name, support::Links::FollowSafe);
        if (c.followed) {
            ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().message();
            EXPECT_TRUE(same_dir(*dir, fs::canonical(tree / c.name))) << c.name;
        } else {
            ASSERT_FALSE(dir.has_value()) << c.name;
            EXPECT_EQ(dir.error().code(), ELOOP) << c.name;
            EXPECT_EQ(dir.error().message(),
                      "a symbolic link whose owner does not own the directory it leads to, "
                      "which is not followed")
                << c.name;
        }
        // Refused in any case when no link is to be followed.
        EXPECT_FALSE(top.open_beneath(c.name).has_value()) << c.name;
        // The same from a path that is not trusted.
        EXPECT_EQ(support::Dir::open(tree / c.name, support::Links::FollowSafe).has_value(), c.followed) << c.name;
    }
    // Below a followed link, the next one is judged on its own.
    fs::create_directory_symlink(outside, theirs / "inside/down");
    give(theirs / "inside/down", other_user);
    EXPECT_EQ(top.open_beneath("own/inside/down", support::Links::FollowSafe).error().code(), ELOOP);
}

TEST_F(DirBeneath, LinkLoopsEnd) {
    fs::create_directory_symlink("loop2", tree / "loop1");
    fs::create_directory_symlink("loop1", tree / "loop2");
    const support::Dir top = open(tree);
    EXPECT_EQ(top.open_beneath("loop1", support::Links::FollowSafe).error().code(), ELOOP);
}

TEST_F(DirBeneath, ListingNamesEveryEntryOnceAndCanBeRepeated) {
    write_file(tree / "a/file", "");
    fs::create_symlink(outside, tree / "a/link");
    const support::Dir dir = open(tree / "a");
    for (int round = 0; round < 2; ++round) {
        support::Dir::ListStep step = support::Dir::ListStep::Read;
        auto names = dir.names(step).value();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"b", "file", "link"}));
    }
    // A directory that cannot be listed fails where it is opened for that.
    support::Dir::ListStep step = support::Dir::ListStep::Read;
    const auto closed = support::Dir().names(step);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().code(), EBADF);
    EXPECT_EQ(step, support::Dir::ListStep::Open);
}

// The new file goes on at its end, also after a seek, and nothing is
// written through a link at the name.
TEST_F(DirBeneath, ReplacingForAppendNeverWritesThroughALink) {
    fs::create_symlink(outside / "x/secret", tree / "a/record");
    const support::Dir dir = open(tree / "a");
    auto fd = dir.replace_for_append("record", "new text\n");
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    EXPECT_EQ(read_file(outside / "x/secret"), "secret");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree / "a/record")));
    ASSERT_TRUE(support::write_all(fd->get(), "more\n").has_value());
    ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
    ASSERT_TRUE(support::write_all(fd->get(), "last\n").has_value());
    EXPECT_EQ(read_file(tree / "a/record"), "new text\nmore\nlast\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(tree / "a"), fs::directory_iterator()), 2);
}

// A given mode wins; else the replaced file's is kept, without set-id or
// sticky bits. In a root run the new file gets the owner the directory hands
// down, also over a file of root's (which earlier root runs made); a file of
// another owner, or one with another link, is not replaced at all.
TEST_F(DirBeneath, ReplacementKeepsTheModeAndARootRunGivesItTheOwner) {
    write_file(tree / "a/record", "old");
    ASSERT_EQ(::chmod((tree / "a/record").c_str(), 0640), 0);
    const support::Dir dir = open(tree / "a");
    ASSERT_TRUE(dir.replace("record", "new").has_value());
    EXPECT_EQ(status_of(tree / "a/record").st_mode & 07777, 0640U);
    ASSERT_TRUE(dir.replace("record", "newer", {.mode = 0600}).has_value());
    EXPECT_EQ(status_of(tree / "a/record").st_mode & 07777, 0600U);
    EXPECT_EQ(read_file(tree / "a/record"), "newer");
    ASSERT_EQ(::chmod((tree / "a/record").c_str(), 06755), 0);
    ASSERT_TRUE(dir.replace("record", "newest").has_value());
    EXPECT_EQ(status_of(tree / "a/record").st_mode & 07777, 0755U);
    ASSERT_TRUE(dir.replace("record", "again", {.mode = 01777}).has_value());
    EXPECT_EQ(status_of(tree / "a/record").st_mode & 07777, 0777U);

    if (::geteuid() != 0) {
        return;
    }
    give(tree / "a", other_user);
    const support::Dir theirs = open(tree / "a", support::ErrorText::WithPath);
    give(tree / "a/record", 0);
    for (const char* name : {"new", "record"}) {
        ASSERT_TRUE(theirs.replace(name, "text").has_value()) << name;
        EXPECT_EQ(status_of(tree / "a" / name).st_uid, other_user) << name;
        EXPECT_EQ(status_of(tree / "a" / name).st_gid, other_user) << name;
    }
    // Another user's file, and a file linked from elsewhere (whose owner and
    // mode would be handed on): refused, left as they are.
    write_file(tree / "a/third", "third");
    give(tree / "a/third", 4321);
    write_file(outside / "x/linked", "linked");
    ASSERT_EQ(::chmod((outside / "x/linked").c_str(), 04755), 0);
    ASSERT_EQ(::link((outside / "x/linked").c_str(), (tree / "a/linked").c_str()), 0);
    const std::vector<std::pair<const char*, std::string>> refused{
        {"third", "is owned by uid 4321, not by the data directory's owner (uid 65534) or root"},
        {"linked", "has 2 links, and a run as root uses only files with one"},
    };
    for (const auto& [name, reason] : refused) {
        const auto replaced = theirs.replace(name, "planted");
        ASSERT_FALSE(replaced.has_value()) << name;
        EXPECT_EQ(replaced.error().code(), EPERM) << name;
        EXPECT_EQ(replaced.error().message(), (tree / "a" / name).string() + " " + reason);
    }
    EXPECT_EQ(read_file(tree / "a/third"), "third");
    EXPECT_EQ(read_file(outside / "x/linked"), "linked");
    EXPECT_EQ(status_of(outside / "x/linked").st_mode & 07777, 04755U);
}

// In a root run, what is opened beneath a directory must be the handed-down
// owner's (or root's, unless the rule is Owners::Owner): a directory on the
// way, a link's target, a file; a file must have one link. Reads refuse them
// as replacements do.
TEST_F(DirBeneath, RootRunUsesOnlyWhatTheOwnerOwns) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to other users";
    }
    constexpr uid_t third = 4321;
    give(tree, other_user);
    give(tree / "a", other_user);
    give(tree / "a/b", third);
    fs::create_directories(tree / "mine/rooted");
    give(tree / "mine", other_user);
    fs::create_directories(root / "elsewhere");
    give(root / "elsewhere", third);
    fs::create_directory_symlink(root / "elsewhere", tree / "to-third");
    write_file(tree / "mine/own", "own");
    give(tree / "mine/own", other_user);
    write_file(tree / "mine/roots", "root's");
    write_file(tree / "mine/thirds", "third's");
    give(tree / "mine/thirds", third);
    ASSERT_EQ(::link((outside / "x/secret").c_str(), (tree / "mine/linked").c_str()), 0);
    give(tree / "mine/linked", other_user);

    const support::Dir top = open(tree, support::ErrorText::WithPath);
    const support::Dir strict = top.duplicate(support::Owners::Owner, support::ErrorText::WithPath).value();
    EXPECT_EQ(strict.owner(), other_user);
    const std::string not_owner = " is owned by uid 4321, not by the data directory's owner (uid 65534)";
    const auto refused = [](const auto& result, const std::string& text) {
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().code(), EPERM) << text;
        EXPECT_EQ(result.error().message(), text);
    };
    refused(top.open_beneath("a/b/c"), (tree / "a/b").string() + not_owner + " or root");
    // A root-made link is followed, but where it leads is judged as a whole.
    refused(top.open_beneath("to-third", support::Links::FollowSafe),
            (tree / "to-third").string() + not_owner + " or root");
    ASSERT_TRUE(top.open_beneath("mine/rooted").has_value());
    give(tree / "mine/rooted", 0);
    ASSERT_TRUE(top.open_beneath("mine/rooted").has_value());
    refused(strict.open_beneath("mine/rooted"),
            (tree / "mine/rooted").string() + " is owned by uid 0, not by the data directory's owner (uid 65534)");

    const support::Dir mine = top.open_dir("mine").value();
    const support::Dir mine_strict = strict.open_dir("mine").value();
    EXPECT_TRUE(mine.open_regular("own").has_value());
    EXPECT_TRUE(mine_strict.open_regular("own").has_value());
    EXPECT_TRUE(mine.open_regular("roots").has_value());
    refused(mine_strict.open_regular("roots"),
            (tree / "mine/roots").string() + " is owned by uid 0, not by the data directory's owner (uid 65534)");
    refused(mine.open_regular("thirds", O_RDWR), (tree / "mine/thirds").string() + not_owner + " or root");
    refused(mine.read_regular("linked", 100),
            (tree / "mine/linked").string() + " has 2 links, and a run as root uses only files with one");

    // A directory used on the data directory's behalf (the lobref storage)
    // must be that owner's or root's, and then hands down that owner.
    refused(support::Dir::open(root / "elsewhere").value().on_behalf_of(top, support::Owners::Owner),
            (root / "elsewhere").string() + not_owner + " or root");
    auto storage = support::Dir::open(outside).value().on_behalf_of(top, support::Owners::Owner);
    ASSERT_TRUE(storage.has_value()) << storage.error().message();
    EXPECT_EQ(storage->owner(), other_user);
    refused(storage->open_beneath("x"),
            (outside / "x").string() + " is owned by uid 0, not by the data directory's owner (uid 65534)");
}

// The owner that decides whether a link is followed and the target it leads
// to are read from one open link: while another thread swaps a root-made
// link (leading to a directory of the owner's) and the owner's own link
// (leading to a directory of root's) at one name, again and again, the walk
// never reaches root's directory.
TEST_F(DirBeneath, SafeLinkIsJudgedByTheLinkItFollows) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give links to another user";
    }
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    give(theirs, other_user);
    fs::create_directories(tree / "links");
    give(tree / "links", other_user);
    fs::create_directory_symlink(theirs, tree / "links/name");
    fs::create_directory_symlink(outside, tree / "links/spare");
    give(tree / "links/spare", other_user);
    const support::Dir links = open(tree / "links");

    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(links.fd(), "name", links.fd(), "spare", RENAME_EXCHANGE);
        }
    });
    int reached_theirs = 0;
    int reached_outside = 0;
    for (int attempt = 0; attempt < 20000; ++attempt) {
        const auto dir = links.open_beneath("name", support::Links::FollowSafe);
        if (dir) {
            reached_theirs += same_dir(*dir, theirs) ? 1 : 0;
            reached_outside += same_dir(*dir, outside) ? 1 : 0;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(reached_outside, 0);
    EXPECT_GT(reached_theirs, 0);
}

TEST(DirOpenDir, ALinkIsRefusedWhateverItLeadsTo) {
    const Planted p;
    fs::create_directory_symlink(p.outside, p.dir / "sub");
    write_file(p.dir / "file", "");
    const support::Dir dir = p.open();
    for (const bool make : {false, true}) {
        auto sub = make ? dir.make_dir("sub") : dir.open_dir("sub");
        ASSERT_FALSE(sub.has_value());
        EXPECT_EQ(sub.error().code(), ELOOP);
        EXPECT_EQ(sub.error().message(), (p.dir / "sub").string() + " is a symbolic link, which is not followed");
        auto file = make ? dir.make_dir("file") : dir.open_dir("file");
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().code(), ENOTDIR);
    }
    // A real directory is made once and opened after.
    auto made = dir.make_dir("real");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->path(), p.dir / "real");
    EXPECT_TRUE(dir.make_dir("real").has_value());
    EXPECT_TRUE(fs::is_directory(p.dir / "real"));
}

// A planted link or FIFO at the name is replaced itself: its target keeps
// its content, and the run does not wait on the FIFO.
TEST(DirReplace, ReplacesWhatStandsAtTheNameNeverItsTarget) {
    for (const char* what : {"link", "dangling link", "FIFO"}) {
        const Planted p;
        const std::string kind(what);
        if (kind == "link") {
            fs::create_symlink(p.outside / "victim", p.dir / "f");
        } else if (kind == "dangling link") {
            fs::create_symlink(p.outside / "created", p.dir / "f");
        } else {
            ASSERT_EQ(::mkfifo((p.dir / "f").c_str(), 0600), 0);
        }
        const support::Dir dir = p.open();
        auto replaced = dir.replace("f", "new");
        ASSERT_TRUE(replaced.has_value()) << what << ": " << replaced.error().message();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.dir / "f"))) << what;
        EXPECT_EQ(read_file(p.dir / "f"), "new") << what;
        EXPECT_EQ(read_file(p.outside / "victim"), "precious") << what;
        EXPECT_FALSE(fs::exists(p.outside / "created")) << what;
    }
}

TEST(DirReplace, KeepsTheModeOfTheRegularFileItReplaces) {
    const Planted p;
    write_file(p.dir / "f", "old");
    ::chmod((p.dir / "f").c_str(), 0640);
    // A link leading to a file of other bits hands on nothing.
    write_file(p.outside / "wide", "");
    ::chmod((p.outside / "wide").c_str(), 0606);
    fs::create_symlink(p.outside / "wide", p.dir / "g");
    const mode_t old_mask = ::umask(022);
    const support::Dir dir = p.open();
    const bool ok = dir.replace("f", "new").has_value() && dir.replace("g", "new").has_value();
    ::umask(old_mask);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat((p.dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    ASSERT_EQ(::stat((p.dir / "g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST(DirCreate, IsExclusiveAlsoAgainstALink) {
    const Planted p;
    fs::create_symlink(p.outside / "victim", p.dir / "link");
    fs::create_symlink(p.outside / "created", p.dir / "dangling");
    const support::Dir dir = p.open();
    for (const char* name : {"link", "dangling"}) {
        auto created = dir.create(name, 0600);
        ASSERT_FALSE(created.has_value()) << name;
        EXPECT_EQ(created.error().code(), EEXIST) << name;
    }
    EXPECT_EQ(read_file(p.outside / "victim"), "precious");
    EXPECT_FALSE(fs::exists(p.outside / "created"));
    EXPECT_TRUE(dir.create("fresh", 0600).has_value());
    EXPECT_TRUE(fs::is_regular_file(p.dir / "fresh"));
}

TEST(DirRemove, RemovesALinkNotItsTarget) {
    const Planted p;
    fs::create_symlink(p.outside / "victim", p.dir / "link");
    const support::Dir dir = p.open();
    ASSERT_TRUE(dir.remove("link").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.dir / "link")));
    EXPECT_EQ(read_file(p.outside / "victim"), "precious");
}

// In a root run, what is created beneath a directory of another user gets
// that user's owner and group: the files, a replaced file's temporary, and
// directories made beneath, however deep.
TEST(DirOwner, WhatARootRunCreatesGetsTheDirectorysOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to create files for another user";
    }
    const Planted p;
    constexpr uid_t uid = 4321;
    constexpr gid_t gid = 4322;
    ASSERT_EQ(::chown(p.dir.c_str(), uid, gid), 0);
    const support::Dir dir = p.open();
    auto sub = dir.make_dir("sub");
    ASSERT_TRUE(sub.has_value());
    auto deeper = sub->make_dir("deeper");
    ASSERT_TRUE(deeper.has_value());
    ASSERT_TRUE(deeper->replace("replaced", "text").has_value());
    ASSERT_TRUE(sub->create("created", 0600).has_value());
    auto beneath = dir.open_beneath("sub/deeper");
    ASSERT_TRUE(beneath.has_value());
    ASSERT_TRUE(beneath->create("beneath", 0600).has_value());
    for (const fs::path& path : {p.dir / "sub", p.dir / "sub/deeper", p.dir / "sub/deeper/replaced",
                                 p.dir / "sub/created", p.dir / "sub/deeper/beneath"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
    }
    // A file of root's that is replaced (as an earlier root run made one)
    // gets the directory's owner too, so that the owner can use it.
    write_file(p.dir / "own", "old");
    ASSERT_EQ(::chown((p.dir / "own").c_str(), 0, 0), 0);
    ASSERT_TRUE(dir.replace("own", "new").has_value());
    struct stat st {};
    ASSERT_EQ(::stat((p.dir / "own").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
}

// A path of several parts would be resolved through whatever links its
// other parts are: every operation takes the name of one entry only.
TEST(DirNames, OnlyTheNameOfOneEntry) {
    const Planted p;
    fs::create_directory_symlink(p.outside, p.dir / "sub");
    const support::Dir dir = p.open();
    for (const char* name : {"sub/victim", "..", ".", "", "/etc"}) {
        const std::vector<int> codes{
            dir.open_regular(name).has_value() ? 0 : dir.open_regular(name).error().code(),
            dir.replace(name, "x").has_value() ? 0 : dir.replace(name, "x").error().code(),
            dir.create(name, 0600).has_value() ? 0 : dir.create(name, 0600).error().code(),
            dir.remove(name).has_value() ? 0 : dir.remove(name).error().code(),
            dir.open_dir(name).has_value() ? 0 : dir.open_dir(name).error().code(),
            dir.stat(name).has_value() ? 0 : dir.stat(name).error().code(),
        };
        EXPECT_EQ(codes, std::vector<int>(6, EINVAL)) << name;
    }
    p.expect_untouched();
}

TEST(DirLeftovers, RemovesTheTemporariesOfTheChosenTargetsOnly) {
    const Planted p;
    const std::vector<const char*> look_alikes{".c.tmp-1-0", ".a.tmp-x-0",     "a.tmp-1-0", ".a.tmp-1-",
                                               ".a.tmp--0",  ".a.tmp-1-0.bak", ".a.tmp-1",  ".a.tmp-1x-0"};
    for (const char* name : {".a.tmp-1-0", ".b.tmp-22-3"}) {
        write_file(p.dir / name, "");
    }
    for (const char* name : look_alikes) {
        write_file(p.dir / name, "");
    }
    const support::Dir dir = p.open();
    auto removed = dir.remove_replace_leftovers([](std::string_view target) { return target != "c"; });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 2U);
    EXPECT_FALSE(fs::exists(p.dir / ".a.tmp-1-0"));
    EXPECT_FALSE(fs::exists(p.dir / ".b.tmp-22-3"));
    for (const char* name : look_alikes) {
        EXPECT_TRUE(fs::exists(p.dir / name)) << name;
    }
}

// A temporary file left behind by an earlier run of a process with the same
// id neither blocks the replacement nor is overwritten or removed; a new file
// gets 0666 less the umask.
TEST(DirReplace, StepsOverALeftoverTemporaryAndGivesANewFileTheUsualMode) {
    const Planted p;
    write_file(p.dir / "f", "old");
    const fs::path stale = p.dir / (".f.tmp-" + std::to_string(::getpid()) + "-0");
    write_file(stale, "stale");
    const support::Dir dir = p.open();
    const mode_t old_mask = ::umask(027);
    const bool replaced = dir.replace("f", "new").has_value() && dir.replace("g", "text").has_value();
    ::umask(old_mask);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(read_file(p.dir / "f"), "new");
    EXPECT_EQ(read_file(stale), "stale");
    EXPECT_EQ(status_of(p.dir / "g").st_mode & 07777, 0640U);
    EXPECT_EQ(std::distance(fs::directory_iterator(p.dir), fs::directory_iterator()), 3);
}

}  // namespace
