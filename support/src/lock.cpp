/*
 * Takes non-blocking flock locks on directories and returns a DirLock that owns the locked
 * descriptor. The descriptor comes either from opening a path or from duplicating the one an open
 * Dir holds. lock_data_dir wraps either form and splits failures: a lock held elsewhere gives an
 * error with no cause, and any other failure keeps its IoError.
 */
#include "support/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace support {

namespace {

Result<DirLock, IoError> lock(Fd fd, LockMode mode) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which lock_is_busy recognises,
    // instead of waiting for it.
    const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc = 0;
    do {
        rc = ::flock(fd.get(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return unexpected(IoError::last());
    }
    return DirLock(std::move(fd));
}

}  // namespace

Result<DirLock, IoError> try_lock_dir(const std::filesystem::path& dir, LockMode mode) {
    auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return unexpected(std::move(fd.error()));
    }
    return lock(std::move(fd).value(), mode);
}

Result<DirLock, IoError> try_lock_dir(const Dir& dir, LockMode mode) {
    // The same open directory (a lock belongs to it), on a descriptor the
    // lock owns.
    const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return lock(Fd(fd), mode);
}

bool lock_is_busy(const IoError& error) noexcept { return error.code() == EWOULDBLOCK; }

namespace {

Result<DirLock, DataDirLockError> data_dir_lock(Result<DirLock, IoError> lock, const std::filesystem::path& data_dir) {
    if (lock) {
        return std::move(lock).value();
    }
    if (lock_is_busy(lock.error())) {
        // An absent cause marks the busy case, so callers can tell another holder from an I/O
        // failure.
        return unexpected(DataDirLockError{.data_dir = data_dir, .cause = std::nullopt});
    }
    return unexpected(DataDirLockError{.data_dir = data_dir, .cause = std::move(lock).error()});
}

}  // namespace

Result<DirLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir, LockMode mode) {
    return data_dir_lock(try_lock_dir(data_dir, mode), data_dir);
}

Result<DirLock, DataDirLockError> lock_data_dir(const Dir& data_dir, LockMode mode) {
    return data_dir_lock(try_lock_dir(data_dir, mode), data_dir.path());
}

}  // namespace support
