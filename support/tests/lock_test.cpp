#include "support/lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using support::LockMode;
using support::try_lock_dir;
using testing_support::TempDir;

// Runs `probe` in a child process (a second process, as a second run of a
// program would be) and returns its exit status.
template <typename F>
int in_child(F probe) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(probe());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int child_lock(const fs::path& dir, LockMode mode) {
    auto lock = try_lock_dir(dir, mode);
    if (lock) {
        return 0;
    }
    return support::lock_is_busy(lock.error()) ? 1 : 2;
}

struct ConflictCase {
    LockMode held;
    LockMode wanted;
    int expected;  // 0 taken, 1 busy
};

class DirLockConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(DirLockConflicts, ASecondProcessSeesTheHeldLock) {
    const TempDir dir;
    const auto held = try_lock_dir(dir.path(), GetParam().held);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(in_child([&] { return child_lock(dir.path(), GetParam().wanted); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, DirLockConflicts,
                         ::testing::Values(ConflictCase{LockMode::Exclusive, LockMode::Exclusive, 1},
                                           ConflictCase{LockMode::Exclusive, LockMode::Shared, 1},
                                           ConflictCase{LockMode::Shared, LockMode::Exclusive, 1},
                                           ConflictCase{LockMode::Shared, LockMode::Shared, 0}));

// The lock belongs to the directory, so a path through a symbolic link or a
// moved directory meets the same lock.
TEST(DirLock, HoldsThroughASymbolicLinkAndAMove) {
    const TempDir dir;
    fs::create_directory(dir / "data");
    const auto held = try_lock_dir(dir / "data", LockMode::Exclusive);
    ASSERT_TRUE(held.has_value());
    fs::rename(dir / "data", dir / "moved");
    fs::create_directory_symlink(dir / "moved", dir / "link");
    EXPECT_EQ(in_child([&] { return child_lock(dir / "link", LockMode::Exclusive); }), 1);
}

// A process killed while it holds the lock leaves nothing behind.
TEST(DirLock, IsReleasedWhenItsHolderIsKilled) {
    const TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = try_lock_dir(dir.path(), LockMode::Exclusive);
        const char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(child_lock(dir.path(), LockMode::Exclusive), 1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(child_lock(dir.path(), LockMode::Exclusive), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(DirLock, AMissingDirectoryIsAnErrorOfItsOwn) {
    const TempDir dir;
    const auto lock = try_lock_dir(dir / "absent", LockMode::Exclusive);
    ASSERT_FALSE(lock.has_value());
    EXPECT_FALSE(support::lock_is_busy(lock.error()));
    EXPECT_EQ(lock.error().code(), ENOENT);
}

// A data directory's lock tells a lock held by another run (no cause) from
// any other failure (its cause), and names the directory either way, by path
// or open.
TEST(DataDirLock, TellsALockHeldElsewhereFromAFailure) {
    const TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    const auto held = try_lock_dir(data, LockMode::Shared);
    ASSERT_TRUE(held.has_value());

    const auto by_path = support::lock_data_dir(data, LockMode::Exclusive);
    ASSERT_FALSE(by_path.has_value());
    EXPECT_EQ(by_path.error().data_dir, data);
    EXPECT_FALSE(by_path.error().cause.has_value());
    const support::Dir open = support::Dir::open(data).value();
    const auto by_dir = support::lock_data_dir(open, LockMode::Exclusive);
    ASSERT_FALSE(by_dir.has_value());
    EXPECT_EQ(by_dir.error().data_dir, data);
    EXPECT_FALSE(by_dir.error().cause.has_value());
    EXPECT_TRUE(support::lock_data_dir(open, LockMode::Shared).has_value());

    const auto absent = support::lock_data_dir(dir / "absent", LockMode::Shared);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().data_dir, dir / "absent");
    ASSERT_TRUE(absent.error().cause.has_value());
    EXPECT_EQ(absent.error().cause->code(), ENOENT);
}

}  // namespace
