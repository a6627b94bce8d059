// POSIX file helpers of the program: descriptors that close themselves,
// whole reads and writes that retry after signals, directory flushes and the
// crash-safe replacement of a small file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::detail {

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

// open(2) with O_CLOEXEC added; the descriptor or the error.
support::Result<Fd, support::IoError> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Everything from the descriptor's position to the end of input.
support::Result<std::string, support::IoError> read_all(int fd);

// Fills `out` from `offset`; an early end of the file is IoError::unexpected_eof().
support::Result<void, support::IoError> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Writes all of `data` at the descriptor's position.
support::Result<void, support::IoError> write_all(int fd, std::span<const std::uint8_t> data);
support::Result<void, support::IoError> write_all(int fd, std::string_view text);

// Flushes a directory's entries to disk.
support::Result<void, support::IoError> sync_dir(const std::filesystem::path& dir);

// The error of text input that is not UTF-8.
support::IoError invalid_utf8_error();

// Replaces `path` with `text` so that a crash or a full disk leaves either the
// old or the new file, never a part of one: a temporary file beside it is
// written, flushed, given the old file's permission bits (and owner, where
// allowed) and renamed over it; then the directory is flushed. A missing
// directory is not created.
support::Result<void, support::IoError> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kyv_recrypt::detail
