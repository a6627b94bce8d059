// POSIX file helpers: descriptors that close themselves, whole reads and
// writes that retry after signals, directory flushes and the crash-safe
// replacement of a small file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// Everything from the descriptor's position to the end of input.
Result<std::string, IoError> read_all(int fd);

// A whole file's content.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// A whole file's content that must be UTF-8 text; other content is
// invalid_utf8_error().
Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Writes all of `data` at the descriptor's position.
Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> data);
Result<void, IoError> write_all(int fd, std::string_view text);

// Flushes a directory's entries to disk; an empty path is the current directory.
Result<void, IoError> sync_dir(const std::filesystem::path& dir);

// The error of text input that is not UTF-8.
IoError invalid_utf8_error();

// Replaces `path` with `text` so that a crash or a full disk leaves either the
// old or the new file, never a part of one: a temporary file beside it is
// written, flushed, given the old file's permission bits (and owner, where
// allowed) and renamed over it; then the directory is flushed. A missing
// directory is not created. With `mode`, the new file gets these permission
// bits instead of the old file's. A link at `path` is replaced, not followed;
// a new file made by a root run gets the directory's owner (Dir::replace).
Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view text,
                                   std::optional<unsigned> mode = std::nullopt);

// Removes the temporary files that runs of replace_file(path, ...) killed
// before their rename left beside `path` (".<name>.tmp-<pid>-<n>"). Only for
// a caller that knows no such run is still going (it holds the lock that
// every writer of `path` takes). Returns how many were removed.
Result<std::size_t, IoError> remove_replace_leftovers(const std::filesystem::path& path);

}  // namespace support
