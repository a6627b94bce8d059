/*
 * Wraps raw POSIX descriptors and byte I/O for the rest of the support code. Fd owns one
 * descriptor and closes it on reset, on move-assignment and on destruction, and open_file hands
 * out such an owner. The read and write helpers loop until the whole span is moved and retry calls
 * cut short by EINTR. Other failures become IoError values taken from errno, and a read that hits
 * end of file early is reported as unexpected end of file.
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "support/dir.hpp"
#include "support/text.hpp"

namespace support {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor is taken from the other object before ours is closed, so the moved-from
        // Fd is left empty. The self check keeps a move into itself from closing the descriptor it
        // would then keep.
        reset(other.release());
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) noexcept {
    // Adopting the descriptor already held must not close it, or the object would keep a closed
    // number.
    if (fd_ >= 0 && fd_ != fd) {
        // The descriptor is gone after close() even when it reports EINTR, so
        // there is nothing to retry.
        ::close(fd_);
    }
    fd_ = fd;
}

Result<void, IoError> Fd::close() {
    // Released first, so the object is empty afterwards whether or not close fails.
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<Fd, IoError> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd = -1;
    do {
        // Close-on-exec is added to every caller's flags, so a descriptor opened here does not
        // survive into a program started by exec.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return Fd(fd);
}

ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

Result<void, IoError> read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = read_some(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return unexpected(IoError::unexpected_eof());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, IoError> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread leaves the file offset alone, so each retry asks for offset plus the bytes already
        // read: with offset 100 and 40 bytes done, the next call reads at 140.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return unexpected(IoError::unexpected_eof());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(IoError::last());
        }
        if (n == 0) {
            // A write that accepts no bytes would otherwise repeat forever, so it ends the loop
            // with an error of code 0.
            return unexpected(IoError(0, "failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, IoError> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoError invalid_utf8_error() { return IoError(0, "stream did not contain valid UTF-8"); }

}  // namespace support
