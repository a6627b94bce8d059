/*
 * Opens directories and files beneath a given directory descriptor without letting symbolic links
 * or ".." take a lookup where the caller did not choose. walk opens one component at a time with
 * O_NOFOLLOW. When a component is a link, walk either refuses it or resolves the link's text by a
 * nested walk from the directory holding the link, with one counter of followed links shared by
 * the whole lookup. The other functions list a directory, open a regular file beneath it, read a
 * file up to a size limit and replace a file through a temporary name and a rename.
 */
#include "support/fs_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace support {
namespace {

// The most links one walk follows, as the kernel allows.
constexpr int max_links = 40;

Result<Fd, IoError> open_subdir(int dirfd, const char* name) {
    int fd = -1;
    do {
        fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return Fd(fd);
}

Result<std::string, IoError> read_link_at(int dirfd, const std::string& name) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
        return unexpected(IoError::last());
    }
    // The buffer is one byte longer than PATH_MAX, so a result that fills it may have been cut
    // short and is reported as ENAMETOOLONG instead.
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return unexpected(IoError(ENAMETOOLONG));
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

IoError unsafe_link_error() {
    return IoError(ELOOP, "a symbolic link whose owner does not own the directory it leads to, which is not followed");
}

// followed is passed by reference into the nested walks through link targets, so max_links bounds
// the whole lookup, not each link on its own.
Result<Fd, IoError> walk(int dirfd, const std::filesystem::path& path, Links links, int& followed) {
    Fd current;
    if (path.is_absolute()) {
        auto root = open_file("/", O_RDONLY | O_DIRECTORY);
        if (!root) {
            return root;
        }
        current = std::move(root).value();
    }
    // Until a component has been opened, lookups are made relative to the caller's dirfd, which
    // this function never closes.
    const auto at = [&] { return current ? current.get() : dirfd; };
    std::deque<std::string> names;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            names.push_back(part.native());
        }
    }
    for (; !names.empty(); names.pop_front()) {
        const std::string& name = names.front();
        if (name == ".." && links == Links::Refuse) {
            return unexpected(IoError(EINVAL, "a \"..\" component, which is not followed"));
        }
        auto next = open_subdir(at(), name.c_str());
        if (next) {
            current = std::move(next).value();
            continue;
        }
        // A link fails O_NOFOLLOW with ELOOP, or with ENOTDIR beside O_DIRECTORY.
        const int code = next.error().code();
        struct stat link {};
        if ((code != ELOOP && code != ENOTDIR) || ::fstatat(at(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode)) {
            return next;
        }
        if (links == Links::Refuse || ++followed > max_links) {
            return unexpected(IoError(ELOOP));
        }
        auto text = read_link_at(at(), name);
        if (!text) {
            return unexpected(std::move(text).error());
        }
        // The link text is resolved from the directory that holds the link; an absolute text
        // restarts at the root.
        auto target = walk(at(), *text, links, followed);
        if (!target) {
            return target;
        }
        struct stat reached {};
        if (::fstat(target->get(), &reached) != 0) {
            return unexpected(IoError::last());
        }
        // A link owned by root, or by the owner of the directory it reaches, is followed; any
        // other link is refused.
        if (link.st_uid != 0 && link.st_uid != reached.st_uid) {
            return unexpected(unsafe_link_error());
        }
        current = std::move(target).value();
    }
    if (!current) {
        // An empty path, or one made only of "." parts, still yields a fresh descriptor for dirfd
        // itself, so the caller owns whatever it gets.
        return open_subdir(dirfd, ".");
    }
    return current;
}

}  // namespace

Result<Fd, IoError> open_dir_at(int dirfd, const std::filesystem::path& path, Links links) {
    int followed = 0;
    return walk(dirfd, path, links, followed);
}

Result<std::vector<std::string>, IoError> list_dir_at(int dirfd) {
    auto listed = open_subdir(dirfd, ".");
    if (!listed) {
        return unexpected(std::move(listed).error());
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed->get()), &::closedir);
    if (!listing) {
        return unexpected(IoError::last());
    }
    // The listing reads a new descriptor for the directory, since closedir closes the one it reads
    // from and the caller's dirfd must stay open. Ownership passes to the DIR only after fdopendir
    // succeeds; before that, the Fd closes it on return.
    listed->release();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, and only a cleared errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return unexpected(IoError::last());
            }
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

Result<Fd, IoError> open_regular_at(int dirfd, const std::string& name, int flags) {
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO before the type check turns it away,
        // and O_NOFOLLOW makes a link as the last name fail.
        fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    Fd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return unexpected(IoError::last());
    }
    if (!S_ISREG(status.st_mode)) {
        return unexpected(IoError(EINVAL, "not a regular file"));
    }
    return file;
}

Result<std::string, IoError> read_all_bounded(int fd, std::size_t limit) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(fd, buffer, sizeof buffer);
        if (n < 0) {
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return out;
        }
        // out never grows past limit, so limit - out.size() cannot wrap. With limit 10, 8 bytes
        // kept and 3 more read, 3 > 2 and the read fails, while a file of exactly 10 bytes
        // succeeds.
        if (static_cast<std::size_t>(n) > limit - out.size()) {
            return unexpected(IoError(EFBIG, "longer than " + std::to_string(limit) + " bytes"));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<Owner> owner_for_files_in(int dirfd) {
    struct stat status {};
    // An owner is returned only when the effective uid is 0; it is the directory's own uid and
    // gid.
    if (::geteuid() != 0 || ::fstat(dirfd, &status) != 0) {
        return std::nullopt;
    }
    return Owner{status.st_uid, status.st_gid};
}

Result<Fd, IoError> replace_file_at(int dirfd, const std::string& name, std::string_view text,
                                    const ReplaceOptions& options) {
    struct stat old {};
    const bool existed = ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

    std::string temp;
    Fd fd;
    for (unsigned attempt = 0; !fd.valid(); ++attempt) {
        // The process id and attempt number vary the temporary name, and O_EXCL refuses one that
        // already exists, which moves on to the next attempt. That gives up to 101 tries.
        temp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        // A new file gets 0666 less the umask, as the file itself would.
        const int opened = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (opened >= 0) {
            fd.reset(opened);
        } else if ((errno != EEXIST && errno != EINTR) || attempt >= 100) {
            return unexpected(IoError::last());
        }
    }
    const auto fail = [&](IoError error) -> Result<Fd, IoError> {
        ::unlinkat(dirfd, temp.c_str(), 0);
        return unexpected(std::move(error));
    };

    unsigned mode = 0;
    const bool set_mode = options.mode.has_value() || existed;
    if (set_mode) {
        // A requested mode wins; otherwise the replaced file's permission bits carry over. A new
        // file without a requested mode keeps the umask default from the open.
        mode = options.mode.value_or(old.st_mode & 07777);
    }
    if (options.owner) {
        if ((options.owner->uid != ::geteuid() || options.owner->gid != ::getegid()) &&
            ::fchown(fd.get(), options.owner->uid, options.owner->gid) != 0) {
            return fail(IoError::last());
        }
    } else if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only a privileged caller may hand the file back to its owner.
        [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    // After the owner: a change of owner may drop set-id bits.
    if (set_mode && ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) {
        return fail(IoError::last());
    }
    if (auto r = write_all(fd.get(), text); !r) {
        return fail(std::move(r).error());
    }
    if (::fsync(fd.get()) != 0) {
        return fail(IoError::last());
    }
    if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        return fail(IoError::last());
    }
    // Syncing the directory makes the rename itself durable. The temporary name no longer exists
    // at this point, so this failure unlinks nothing.
    if (::fsync(dirfd) != 0) {
        return unexpected(IoError::last());
    }
    return fd;
}

}  // namespace support
