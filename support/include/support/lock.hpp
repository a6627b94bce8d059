// Advisory locks on a directory, for one writer at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "support/dir.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace support {

enum class LockMode { Shared, Exclusive };

// A flock(2) lock on a directory, held until the object is destroyed. The lock
// belongs to the open directory, not to its path: it holds through a moved or
// symbolically linked directory, and the kernel drops it when the process ends
// however it ends, so a killed run never leaves a stale lock. The descriptor is
// close-on-exec, so a child process never keeps the lock alive.
class DirLock {
public:
    DirLock() noexcept = default;
    explicit DirLock(Fd fd) noexcept : fd_(std::move(fd)) {}

    bool held() const noexcept { return fd_.valid(); }

private:
    Fd fd_;
};

// Takes the lock on `dir` without waiting. A lock that another open of the
// directory holds in a conflicting mode fails with an IoError whose code is
// EWOULDBLOCK (see lock_is_busy); any other failure (missing directory,
// permissions, a file system without locks) carries its own OS error.
Result<DirLock, IoError> try_lock_dir(const std::filesystem::path& dir, LockMode mode);

// The same on a directory that is open already: the lock is on that open
// directory, whatever its path leads to now.
Result<DirLock, IoError> try_lock_dir(const Dir& dir, LockMode mode);

// True when try_lock_dir failed only because someone else holds the lock.
bool lock_is_busy(const IoError& error) noexcept;

// Why the lock on a data directory was not taken, with the parts its
// message is made of: the directory, and the cause unless the failure is
// only that another run holds the lock.
struct DataDirLockError {
    std::filesystem::path data_dir;
    // None when another run holds the lock (a run told so may try again
    // later); else the failure, such as a missing directory.
    std::optional<IoError> cause;
};

// Takes the lock on the data directory `data_dir` without waiting: one
// writer (Exclusive) at a time, and no reader (Shared) beside a writer.
Result<DirLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir, LockMode mode);
// The same on the data directory that is open already.
Result<DirLock, DataDirLockError> lock_data_dir(const Dir& data_dir, LockMode mode);

}  // namespace support
