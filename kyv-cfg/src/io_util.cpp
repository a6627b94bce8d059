/*
 * Implements the descriptor owner Fd and the POSIX read and write loops built on it. read_some
 * retries read(2) after EINTR, and the exact, whole-input and whole-file readers loop on it until
 * their buffer is full or read returns 0. Each failure is reported through IoError::last(), taken
 * right after the failing call. read_to_end grows its SecretBytes block by doubling, and sync_dir
 * opens a directory only to fsync it.
 */
#include "io_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyv_cfg::detail {

// The self-check matters: without it, fd_ would be closed and then taken back from itself as a
// dead number.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // release() leaves `other` at -1, so its destructor does not close the descriptor taken
        // here.
        fd_ = other.release();
    }
    return *this;
}

// Any error of close(2) is lost here; call close() to see it.
Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

support::Result<void, support::IoError> Fd::close() {
    // Releasing first gives the descriptor up even if close(2) fails, so a later close() or the
    // destructor does nothing; on an empty Fd (-1) this returns success.
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return {};
}

ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        // Only EINTR is retried; any other failure returns -1 with errno left as read(2) set it.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

support::Result<Fd, support::IoError> open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return support::unexpected(support::IoError::last());
    }
    return Fd(fd);
}

support::Result<void, support::IoError> read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // An empty span returns success without reading.
    while (done < out.size()) {
        const ssize_t n = read_some(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        // Example: a 32-byte span and a 20-byte input give one read of 20, then 0, so
        // unexpected_eof; the 20 bytes stay in `out`.
        if (n == 0) {
            return support::unexpected(support::IoError::unexpected_eof());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

support::Result<SecretText, support::IoError> read_to_end(int fd, std::size_t initial_capacity) {
    SecretText text;
    // A zero capacity becomes 64, since doubling zero would never make room.
    text.block_ = support::SecretBytes(initial_capacity > 0 ? initial_capacity : 64);
    for (;;) {
        // A full block doubles, 64 to 128 to 256, and only the size_ bytes in use are copied.
        if (text.size_ == text.block_.size()) {
            support::SecretBytes bigger(text.block_.size() * 2);
            std::memcpy(bigger.data(), text.block_.data(), text.size_);
            text.block_ = std::move(bigger);  // the old block is wiped as it goes
        }
        const ssize_t n = read_some(fd, text.block_.data() + text.size_, text.block_.size() - text.size_);
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        if (n == 0) {
            return text;
        }
        text.size_ += static_cast<std::size_t>(n);
    }
}

support::Result<std::string, support::IoError> read_file(const std::filesystem::path& path) {
    auto fd = open_read(path);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    std::string text;
    // The text is gathered in 4096-byte stack chunks into a plain std::string.
    char buffer[4096];
    for (;;) {
        const ssize_t n = read_some(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

support::Result<void, support::IoError> write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A partial write advances `done`; only EINTR is retried.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return support::unexpected(support::IoError::last());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

support::Result<void, support::IoError> sync_dir(const std::filesystem::path& dir) {
    // Fd also holds -1 when open fails, so the check is on get().
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return support::unexpected(support::IoError::last());
    }
    if (::fsync(fd.get()) != 0) {
        return support::unexpected(support::IoError::last());
    }
    // Closing through fd.close() reports the close(2) error as the result.
    return fd.close();
}

support::IoError invalid_utf8_error() {
    // Code 0 marks an error that has no OS errno.
    return support::IoError(0, "stream did not contain valid UTF-8");
}

}  // namespace kyv_cfg::detail
