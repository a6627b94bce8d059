// Work beneath a directory that another user owns: everything is reached
// through the descriptor of an open directory, one name at a time.
//
// A data directory belongs to the cluster's user, while the programs that
// change it often run as root. That user controls every name beneath it and
// may plant a symbolic link, a FIFO or an endless file at any of them. So a
// Dir never follows a link at a name beneath it, opens only regular files
// (non-blocking, so that a FIFO cannot hold the run), creates files
// exclusively and replaces them by renaming a temporary over the name (which
// replaces a planted link itself, never its target), and removes names, not
// what they lead to. What a root run creates is given the owner and group of
// the directory it started from, so that the cluster's user can still use it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace support {

// Every `name` below is the name of one entry of the directory: a name with
// a slash, "." or ".." is refused (EINVAL).
class Dir {
public:
    Dir() noexcept = default;

    // Opens the directory at `path` as the caller named it (links in the path
    // are followed: the caller chose it). What is created beneath it in a
    // root run is given this directory's owner and group.
    static Result<Dir, IoError> open(const std::filesystem::path& path);

    bool valid() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    // The path the directory was reached by, for messages.
    const std::filesystem::path& path() const noexcept { return path_; }
    // The path of the entry `name`, for messages.
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // The entry `name` itself (a link is not followed); none when it does not exist.
    Result<std::optional<struct stat>, IoError> stat(std::string_view name) const;

    // The directory `name` beneath this one. A symbolic link there is refused
    // (ELOOP, with a text that names it), whatever it leads to.
    Result<Dir, IoError> open_dir(std::string_view name) const;
    // The same; a missing directory is created first (0777 less the umask),
    // given the owner in a root run, and its parent flushed.
    Result<Dir, IoError> make_dir(std::string_view name) const;

    // Opens the regular file `name` for reading without following a link and
    // without waiting on a FIFO; anything but a regular file is refused with
    // a text that names it (a directory with EISDIR's text).
    Result<Fd, IoError> open_regular(std::string_view name) const;
    // The whole content of the regular file `name`, refused (EFBIG) when it
    // is longer than `limit` bytes.
    Result<std::string, IoError> read_regular(std::string_view name, std::size_t limit) const;

    // Creates the file `name` for writing; an entry of that name (a link
    // included) makes it fail with EEXIST. Its permission bits are `mode`
    // less the umask; it is given the owner in a root run.
    Result<Fd, IoError> create(std::string_view name, unsigned mode) const;

    // Replaces `name` with `text` so that a crash or a full disk leaves
    // either the old or the new file, never a part of one: a temporary file
    // beside it (".<name>.tmp-<pid>-<n>", created exclusively) is written,
    // flushed and renamed over it; then the directory is flushed. The new
    // file gets `mode`, else the permission bits of the regular file it
    // replaces, else 0666 less the umask; it keeps the owner of the regular
    // file it replaces where that is allowed, and else is given the owner in
    // a root run. Whatever else stands at `name` (a link, a FIFO) is
    // replaced, not followed.
    Result<void, IoError> replace(std::string_view name, std::string_view text,
                                  std::optional<unsigned> mode = std::nullopt) const;

    // Removes the entry `name` (a link itself, never its target).
    Result<void, IoError> remove(std::string_view name) const;

    // Flushes the directory's entries to disk.
    Result<void, IoError> sync() const;

    // The names of the entries, without "." and "..".
    Result<std::vector<std::string>, IoError> names() const;

    // Removes the temporary files that killed runs of replace() left beside
    // the names that `is_target` accepts, and flushes the directory when one
    // was removed. Only for a caller that knows no such run is still going.
    // Returns how many were removed.
    Result<std::size_t, IoError> remove_replace_leftovers(const std::function<bool(std::string_view)>& is_target) const;

private:
    Dir(Fd fd, std::filesystem::path path, uid_t uid, gid_t gid) noexcept
        : fd_(std::move(fd)), path_(std::move(path)), uid_(uid), gid_(gid) {}

    // A child of this directory, reached by `name`, handed the same owner.
    Dir child(std::string_view name, Fd fd) const;
    // Gives a file or directory this process has just created the owner, in
    // a root run.
    Result<void, IoError> give_owner(int fd) const;

    Fd fd_;
    std::filesystem::path path_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Opens the regular file at `path` (links followed: the caller named it) for
// reading without waiting on a FIFO; anything but a regular file is refused
// with a text that names it (a directory with EISDIR's text).
Result<Fd, IoError> open_regular_file(const std::filesystem::path& path);

// Everything from the descriptor's position to the end of input, refused
// (EFBIG, too_long_error(what, limit)) when it is longer than `limit` bytes.
Result<std::string, IoError> read_at_most(int fd, std::size_t limit, std::string_view what);

// The error of input longer than `limit` bytes: "<what> is longer than N
// bytes", or "longer than N bytes" when `what` is empty.
IoError too_long_error(std::string_view what, std::size_t limit);

}  // namespace support
