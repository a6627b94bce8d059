#include "support/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace support {

namespace {

Result<DirLock, IoError> lock(Fd fd, LockMode mode) {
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

}  // namespace support
