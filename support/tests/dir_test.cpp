#include "support/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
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
};

std::string with_path(std::string text, const fs::path& path) {
    const auto at = text.find("{}");
    return at == std::string::npos ? text : text.replace(at, 2, path.string());
}

TEST(DirOpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
    const std::vector<ReadCase> cases{
        {"link to a file", [](const Planted& p) { fs::create_symlink(p.outside / "victim", p.dir / "x"); }, ELOOP,
         "{} is a symbolic link, which is not followed"},
        {"link to nothing", [](const Planted& p) { fs::create_symlink(p.outside / "none", p.dir / "x"); }, ELOOP,
         "{} is a symbolic link, which is not followed"},
        {"FIFO", [](const Planted& p) { ASSERT_EQ(::mkfifo((p.dir / "x").c_str(), 0600), 0); }, EINVAL,
         "{} is a FIFO, not a regular file"},
        {"directory", [](const Planted& p) { fs::create_directory(p.dir / "x"); }, EISDIR, "Is a directory"},
        {"missing", [](const Planted&) {}, ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        const Planted p;
        c.plant(p);
        const support::Dir dir = p.open();
        auto opened = dir.open_regular("x");
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error().code(), c.code) << c.name;
        EXPECT_EQ(opened.error().message(), with_path(c.text, p.dir / "x")) << c.name;
        // The same for a path named by a caller, except that links are followed.
        if (c.code != ELOOP) {
            auto by_path = support::open_regular_file(p.dir / "x");
            ASSERT_FALSE(by_path.has_value()) << c.name;
            EXPECT_EQ(by_path.error().message(), with_path(c.text, p.dir / "x")) << c.name;
        }
    }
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
    for (const fs::path& path :
         {p.dir / "sub", p.dir / "sub/deeper", p.dir / "sub/deeper/replaced", p.dir / "sub/created"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
    }
    // A file that is replaced keeps its own owner.
    write_file(p.dir / "own", "old");
    ASSERT_EQ(::chown((p.dir / "own").c_str(), 0, 0), 0);
    ASSERT_TRUE(dir.replace("own", "new").has_value());
    struct stat st {};
    ASSERT_EQ(::stat((p.dir / "own").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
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
    for (const char* name : {".a.tmp-1-0", ".b.tmp-22-3", ".c.tmp-1-0", ".a.tmp-x-0", "a.tmp-1-0", ".a.tmp-1-"}) {
        write_file(p.dir / name, "");
    }
    const support::Dir dir = p.open();
    auto removed = dir.remove_replace_leftovers([](std::string_view target) { return target != "c"; });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 2U);
    EXPECT_FALSE(fs::exists(p.dir / ".a.tmp-1-0"));
    EXPECT_FALSE(fs::exists(p.dir / ".b.tmp-22-3"));
    for (const char* name : {".c.tmp-1-0", ".a.tmp-x-0", "a.tmp-1-0", ".a.tmp-1-"}) {
        EXPECT_TRUE(fs::exists(p.dir / name)) << name;
    }
}

}  // namespace
