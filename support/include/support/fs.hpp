// POSIX file helpers: descriptors that close themselves, and reads and
// writes that retry after signals. Work beneath a directory that another
// user owns (a data directory) goes through support::Dir (dir.hpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/result.hpp"

namespace support {

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any, ignoring the error of close(2))
    // and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and reports the error of close(2).
    Result<void, IoError> close();

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added, repeated when a signal interrupts it.
Result<Fd, IoError> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// read(2), repeated when a signal interrupts it: the byte count, 0 at the
// end of input, or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept;

// Fills `out` from the descriptor's position; an early end of input is
// IoError::unexpected_eof().
Result<void, IoError> read_exact(int fd, std::span<std::uint8_t> out);

// Fills `out` from `offset`; an early end of the file is IoError::unexpected_eof().
Result<void, IoError> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Writes all of `data` at the descriptor's position.
Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> data);
Result<void, IoError> write_all(int fd, std::string_view text);

// The error of text input that is not UTF-8.
IoError invalid_utf8_error();

}  // namespace support
