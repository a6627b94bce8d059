// Small POSIX file helpers of the key store: descriptors that close
// themselves, exact and whole reads into wiped buffers, durable writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_cfg::detail {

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
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the error of close(2).
    support::Result<void, support::IoError> close();

private:
    int fd_ = -1;
};

// read(2), repeated when a signal interrupts it: the byte count, 0 at the
// end of input, or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept;

// Opens an existing file for reading only.
support::Result<Fd, support::IoError> open_read(const std::filesystem::path& path);

// Fills `out` completely; an early end of input is IoError::unexpected_eof().
support::Result<void, support::IoError> read_exact(int fd, std::span<std::uint8_t> out);

// Everything up to the end of input, in a buffer that is wiped when released
// (also every smaller buffer left behind while it grew).
class SecretText {
public:
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(block_.data()), size_}; }

private:
    friend support::Result<SecretText, support::IoError> read_to_end(int fd, std::size_t initial_capacity);
    support::SecretBytes block_;
    std::size_t size_ = 0;
};

support::Result<SecretText, support::IoError> read_to_end(int fd, std::size_t initial_capacity);

// A whole file's content.
support::Result<std::string, support::IoError> read_file(const std::filesystem::path& path);

// Writes all of `data`.
support::Result<void, support::IoError> write_all(int fd, std::span<const std::uint8_t> data);

// Flushes a directory's entries to disk.
support::Result<void, support::IoError> sync_dir(const std::filesystem::path& dir);

// The error of text input that is not UTF-8.
support::IoError invalid_utf8_error();

}  // namespace kyv_cfg::detail
