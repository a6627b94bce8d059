// Work beneath a directory that another user owns: everything is reached
// through the descriptor of an open directory, one name at a time.
//
// A data directory belongs to the cluster's user, while the programs that
// change it often run as root. That user controls every name beneath it and
// may plant a symbolic link, a FIFO, an endless file or a hard link to
// someone else's file at any of them, and swap a directory for a link while
// a run goes on. So a Dir never follows a link at a name beneath it (or,
// where its caller asks, only one that is safe to follow: see Links), opens
// only regular files (non-blocking, so that a FIFO cannot hold the run),
// creates files exclusively and replaces them by renaming a temporary over
// the name (which replaces a planted link itself, never its target), and
// removes names, not what they lead to.
//
// A Dir hands down an owner: the owner of the directory it started from (the
// data directory). In a root run, what is created beneath it is given that
// owner, never with set-user-ID, set-group-ID or sticky bits; and what is
// opened, read or replaced beneath it must be the handed-down owner's (see
// Owners): a directory owned by someone else, or a file owned by someone else
// or with more than one link, is refused with a text that names it. Other
// runs rely on the system's permissions.
#pragma once

#include <fcntl.h>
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

// How a walk through several names (Dir::open_beneath) treats a symbolic
// link on its way.
enum class Links {
    // Refuses it with ELOOP; a ".." component is refused too (EINVAL).
    Refuse,
    // Follows it only when root owns it or its owner owns the directory it
    // leads to (then whoever planted it could have reached that directory
    // anyway); else refuses it with ELOOP. The owner and the target are read
    // from the link itself, opened once, so that a link renamed over the name
    // meanwhile cannot lend its owner to another's target. ".." goes to the
    // physical parent.
    FollowSafe,
};

// How the errors of a Dir, and of every directory reached beneath it, word
// what they refuse.
enum class ErrorText {
    // With the path, for callers whose own messages do not name it:
    // "<path> is a symbolic link, which is not followed", "<path> is a FIFO,
    // not a regular file" (a directory opened for reading gets EISDIR's
    // text), "<path> is longer than N bytes".
    WithPath,
    // Without it, for callers whose messages name the path already: the
    // system's text of ELOOP for a link, "not a regular file" for anything
    // but a regular file, "longer than N bytes".
    Bare,
};

// Who may own what a root run reaches beneath a directory: the directories
// it walks through, and the files it opens or replaces (a file must also
// have a single link).
enum class Owners {
    // The handed-down owner, or root: files of key groups that earlier root
    // runs made stay usable.
    OwnerOrRoot,
    // The handed-down owner alone: the files that a run rewrites in place
    // and the directories that hold them.
    Owner,
};

struct ReplaceOptions {
    // The new file's permission bits; else those of the regular file it
    // replaces, else 0666 less the umask. Set-user-ID, set-group-ID and
    // sticky bits are never given.
    std::optional<unsigned> mode;
};

// Every `name` below is the name of one entry of the directory: a name with
// a slash, "." or ".." is refused (EINVAL).
class Dir {
public:
    Dir() noexcept = default;

    // Opens the directory at `path` as the caller named it (links in the path
    // are followed: the caller chose it). It hands down its own owner, and
    // Owners::OwnerOrRoot.
    static Result<Dir, IoError> open(const std::filesystem::path& path, ErrorText text = ErrorText::WithPath);
    // Opens the directory at `path`, a path that another user could have
    // written or arranged (a data directory whose parents belong to its
    // owner, a path read from a file), from the current directory (or from
    // "/") one name at a time, with `links` for the links met. It hands down
    // its own owner, and Owners::OwnerOrRoot.
    static Result<Dir, IoError> open(const std::filesystem::path& path, Links links,
                                     ErrorText text = ErrorText::WithPath);

    bool valid() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    // The path the directory was reached by, for messages.
    const std::filesystem::path& path() const noexcept { return path_; }
    // The path of the entry `name`, for messages.
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // The same directory, named `path` in messages.
    Dir known_as(std::filesystem::path path) && {
        path_ = std::move(path);
        return std::move(*this);
    }
    // The owner that the directory hands down.
    uid_t owner() const noexcept { return uid_; }
    // The same open directory on a descriptor of its own (not opened again
    // by its path), with the rule `owners` for what is reached beneath it
    // and errors worded as `text` says.
    Result<Dir, IoError> duplicate(Owners owners, ErrorText text) const;
    // This directory, used on behalf of `data` (the directory a run works
    // in): it hands down `data`'s owner and `owners`. In a root run it must
    // itself belong to that owner or to root (else EPERM, naming it).
    Result<Dir, IoError> on_behalf_of(const Dir& data, Owners owners) &&;

    // The entry `name` itself (a link is not followed); none when it does not exist.
    Result<std::optional<struct stat>, IoError> stat(std::string_view name) const;

    // The directory `name` beneath this one. A symbolic link there is refused
    // (ELOOP), whatever it leads to.
    Result<Dir, IoError> open_dir(std::string_view name) const;
    // The directory `path` beneath this one (or an absolute one), reached one
    // name at a time without following a link, or with `links` for the links
    // met; an empty path or "." is this directory, on a description of its
    // own. It is handed this directory's owner and Owners rule, and in a root
    // run each directory it passes through must meet that rule (a link's
    // target as a whole, not the directories on the way to it).
    Result<Dir, IoError> open_beneath(const std::filesystem::path& path, Links links = Links::Refuse) const;
    // The same as open_dir; a missing directory is created first (0777 less
    // the umask), given the owner in a root run, and its parent flushed.
    Result<Dir, IoError> make_dir(std::string_view name) const;

    // Opens the regular file `name` with `flags` (an access mode and more)
    // without following a link and without waiting on a FIFO or a device;
    // anything but a regular file is refused, and in a root run a file that
    // the Owners rule refuses (check_file).
    Result<Fd, IoError> open_regular(std::string_view name, int flags = O_RDONLY) const;
    // The same, filling `status` with the status of the file it opened (the
    // one read and written through the descriptor, whatever `name` leads to
    // later).
    Result<Fd, IoError> open_regular(std::string_view name, int flags, struct stat& status) const;
    // The whole content of the regular file `name`, refused (EFBIG) when it
    // is longer than `limit` bytes.
    Result<std::string, IoError> read_regular(std::string_view name, std::size_t limit) const;

    // In a root run, refuses (EPERM, naming it) the file `name` whose status
    // is `status` when the Owners rule does not allow it, or when it has more
    // than one link; nothing otherwise.
    Result<void, IoError> check_file(std::string_view name, const struct stat& status) const;

    // Creates the file `name` for writing; an entry of that name (a link
    // included) makes it fail with EEXIST. Its permission bits are `mode`
    // (without set-id and sticky bits) less the umask; it is given the owner
    // in a root run.
    Result<Fd, IoError> create(std::string_view name, unsigned mode) const;

    // The steps of replacing a file that replace() takes, for a caller that
    // writes and flushes the new file itself: creates `temp` (a name of the
    // caller's choosing beside the file) exclusively, with `flags` (an access
    // mode and more), given the permission bits `mode` exactly (else 0666
    // less the umask; never set-id or sticky bits) and, in a root run, the
    // owner; removed again when a step here fails.
    Result<Fd, IoError> create_replacement(std::string_view temp, std::optional<unsigned> mode,
                                           int flags = O_WRONLY) const;
    // Renames `temp` over `name`, replacing whatever stands at `name` (a link
    // itself, never its target). Nothing relies on the new name before the
    // caller has flushed the directory (sync).
    Result<void, IoError> rename_over(std::string_view temp, std::string_view name) const;

    // Replaces `name` with `text` so that a crash or a full disk leaves
    // either the old or the new file, never a part of one: a temporary file
    // beside it (".<name>.tmp-<pid>-<n>", created exclusively) is written,
    // given its mode (`options`) and, in a root run, the owner, flushed and
    // renamed over it; then the directory is flushed. Whatever else stands at
    // `name` (a link, a FIFO) is replaced, not followed, and hands on no mode.
    // In a root run, a regular file at `name` that check_file refuses is not
    // replaced.
    Result<void, IoError> replace(std::string_view name, std::string_view text,
                                  const ReplaceOptions& options = {}) const;
    // The same, handing back the new file, open for appending.
    Result<Fd, IoError> replace_for_append(std::string_view name, std::string_view text,
                                           const ReplaceOptions& options = {}) const;

    // Removes the entry `name` (a link itself, never its target).
    Result<void, IoError> remove(std::string_view name) const;

    // Flushes the directory's entries to disk.
    Result<void, IoError> sync() const;

    // The step at which names() failed.
    enum class ListStep {
        Open,  // opening the directory anew for the listing
        Read,  // reading an entry
    };
    // The names of the entries, without "." and "..", read through a
    // description of their own, so that no position shared with fd() moves.
    Result<std::vector<std::string>, IoError> names() const;
    // The same, telling in `failed_at` where it failed.
    Result<std::vector<std::string>, IoError> names(ListStep& failed_at) const;

    // Removes the temporary files that killed runs of replace() left beside
    // the names that `is_target` accepts, and flushes the directory when one
    // was removed. Only for a caller that knows no such run is still going.
    // Returns how many were removed.
    Result<std::size_t, IoError> remove_replace_leftovers(const std::function<bool(std::string_view)>& is_target) const;

private:
    Dir(Fd fd, std::filesystem::path path, uid_t uid, gid_t gid, ErrorText text, Owners owners) noexcept
        : fd_(std::move(fd)), path_(std::move(path)), uid_(uid), gid_(gid), text_(text), owners_(owners) {}

    // A directory this process opened by `path`, given its own owner.
    static Result<Dir, IoError> own(Fd fd, const std::filesystem::path& path, ErrorText text);
    // create() with `flags` besides the exclusive creation.
    Result<Fd, IoError> create_with(std::string_view name, int flags, unsigned mode) const;
    // A directory beneath this one, reached by `path`, handed the same owner.
    Dir child(const std::filesystem::path& path, Fd fd) const;
    // Gives a file or directory this process has just created the owner, in
    // a root run.
    Result<void, IoError> give_owner(int fd) const;
    // replace() and replace_for_append(); the file is handed back only when `keep_open`.
    Result<Fd, IoError> write_replacement(std::string_view name, std::string_view text, const ReplaceOptions& options,
                                          bool keep_open) const;

    Fd fd_;
    std::filesystem::path path_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    ErrorText text_ = ErrorText::WithPath;
    Owners owners_ = Owners::OwnerOrRoot;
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
