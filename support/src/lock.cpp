#include "support/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace support {

Result<DirLock, IoError> try_lock_dir(const std::filesystem::path& dir, LockMode mode) {
    auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return unexpected(std::move(fd.error()));
    }
    const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc = 0;
    do {
        rc = ::flock(fd->get(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return unexpected(IoError::last());
    }
    return DirLock(std::move(*fd));
}

bool lock_is_busy(const IoError& error) noexcept { return error.code() == EWOULDBLOCK; }

}  // namespace support
