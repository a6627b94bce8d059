// Files reached below a directory descriptor, for programs that run with more
// rights than the owner of the tree they work in (root in a data directory
// that belongs to the cluster's user). That owner can plant symbolic links,
// FIFOs and endless files under any name and swap a directory for a link
// while a run goes on: names are therefore looked up one component at a time
// relative to a descriptor, links are not followed (or only where that is
// safe), only regular files are read, reads are bounded, and files are
// created exclusively and renamed relative to the same descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace support {

// How open_dir_at treats a symbolic link on its way.
enum class Links {
    // Fails the walk with ELOOP; so does a ".." component.
    Refuse,
    // Follows the link only when root owns it or its owner owns the directory
    // it leads to (then whoever planted it could have reached that directory
    // anyway); else fails with ELOOP. ".." goes to the physical parent.
    FollowSafe,
};

// Opens the directory `path`, relative to `dirfd` (or absolute), one
// component at a time, with O_NOFOLLOW at each and `links` for the links met.
// An empty path or "." opens `dirfd` itself anew.
Result<Fd, IoError> open_dir_at(int dirfd, const std::filesystem::path& path, Links links = Links::Refuse);

// The names in the directory `dirfd` (without "." and ".."), read through a
// descriptor of their own, so that `dirfd` is not moved.
Result<std::vector<std::string>, IoError> list_dir_at(int dirfd);

// Opens the entry `name` of `dirfd` with `flags` (an access mode and more),
// without following a link (ELOOP) and without blocking on a FIFO or device;
// anything but a regular file is refused with "not a regular file".
Result<Fd, IoError> open_regular_at(int dirfd, const std::string& name, int flags);

// Everything from the descriptor's position to the end of input, refused
// when it is longer than `limit` bytes.
Result<std::string, IoError> read_all_bounded(int fd, std::size_t limit);

// A file's owner and group.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The owner and group of the directory `dirfd` when this process runs as
// root (what it creates there is given to them); none otherwise, and none
// when the directory cannot be looked at.
std::optional<Owner> owner_for_files_in(int dirfd);

struct ReplaceOptions {
    // Permission bits of the new file; else those of the file it replaces,
    // or 0666 less the umask for a new name.
    std::optional<unsigned> mode;
    // Owner and group of the new file; else those of the file it replaces
    // where allowed (a privileged caller), or the caller's.
    std::optional<Owner> owner;
};

// replace_file relative to `dirfd`: the temporary file ".<name>.tmp-<pid>-<n>"
// is created exclusively (never through a link) in `dirfd`, written, given
// its mode and owner, flushed and renamed over `name` in `dirfd`; then the
// directory is flushed. Returns the new file, open for writing at its end.
Result<Fd, IoError> replace_file_at(int dirfd, const std::string& name, std::string_view text,
                                    const ReplaceOptions& options = {});

}  // namespace support
