#include "support/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "support/text.hpp"

namespace support {
namespace {

// What a file that is not a regular file is, for messages.
std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "not a regular file";
}

IoError not_regular_error(const std::filesystem::path& path, mode_t mode) {
    return IoError(EINVAL, lossy_path(path) + " is " + std::string(kind_of(mode)) + ", not a regular file");
}

IoError link_error(const std::filesystem::path& path) {
    return IoError(ELOOP, lossy_path(path) + " is a symbolic link, which is not followed");
}

// An open descriptor that must be a regular file, else the error naming `path`.
Result<Fd, IoError> checked_regular(Fd fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return unexpected(IoError::last());
    }
    if (S_ISDIR(st.st_mode)) {
        // What reading it would say.
        return unexpected(IoError(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return unexpected(not_regular_error(path, st.st_mode));
    }
    return fd;
}

// Every name handed to a Dir stands for one entry of the directory: a path
// of several parts would be resolved through links in its other parts.
bool single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

IoError name_error(std::string_view name) {
    return IoError(EINVAL, support::quoted(name) + " is not the name of one directory entry");
}

int openat_retrying(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// ".<name>.tmp-": the start of the temporary names of replace().
std::string temp_prefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The target name of a temporary file of replace() (".<target>.tmp-<pid>-<n>"); none for other names.
std::optional<std::string_view> replace_target(std::string_view name) {
    if (!name.starts_with('.')) {
        return std::nullopt;
    }
    const std::size_t marker = name.rfind(".tmp-");
    if (marker == std::string_view::npos || marker < 2) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(marker + 5);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) {
        return std::nullopt;
    }
    return name.substr(1, marker - 1);
}

}  // namespace

Result<Dir, IoError> Dir::open(const std::filesystem::path& path) {
    auto fd = open_file(path.empty() ? std::filesystem::path(".") : path, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return unexpected(IoError::last());
    }
    return Dir(std::move(fd).value(), path, st.st_uid, st.st_gid);
}

Result<std::optional<struct stat>, IoError> Dir::stat(std::string_view name) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    struct stat st {};
    if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::optional<struct stat>();
        }
        return unexpected(IoError::last());
    }
    return std::optional<struct stat>(st);
}

Dir Dir::child(std::string_view name, Fd fd) const { return Dir(std::move(fd), path_ / name, uid_, gid_); }

Result<Dir, IoError> Dir::open_dir(std::string_view name) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    const int opened = openat_retrying(fd(), std::string(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (opened < 0) {
        const IoError error = IoError::last();
        // A link is refused with ENOTDIR or ELOOP; say which it was.
        if (error.code() == ENOTDIR || error.code() == ELOOP) {
            if (auto st = stat(name)) {
                const std::optional<struct stat>& entry = *st;
                if (entry.has_value() && S_ISLNK(entry->st_mode)) {
                    return unexpected(link_error(*this / name));
                }
            }
        }
        return unexpected(error);
    }
    return child(name, Fd(opened));
}

Result<Dir, IoError> Dir::make_dir(std::string_view name) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    const std::string entry(name);
    const bool created = ::mkdirat(fd(), entry.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
        return unexpected(IoError::last());
    }
    auto dir = open_dir(name);
    if (!dir || !created) {
        return dir;
    }
    if (auto owned = give_owner(dir->fd()); !owned) {
        return unexpected(std::move(owned).error());
    }
    if (auto synced = sync(); !synced) {
        return unexpected(std::move(synced).error());
    }
    return dir;
}

Result<Fd, IoError> Dir::open_regular(std::string_view name) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    const int opened = openat_retrying(fd(), std::string(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) {
        if (errno == ELOOP) {
            return unexpected(link_error(*this / name));
        }
        return unexpected(IoError::last());
    }
    return checked_regular(Fd(opened), *this / name);
}

Result<std::string, IoError> Dir::read_regular(std::string_view name, std::size_t limit) const {
    auto file = open_regular(name);
    if (!file) {
        return unexpected(std::move(file).error());
    }
    return read_at_most(file->get(), limit, lossy_path(*this / name));
}

Result<Fd, IoError> Dir::create(std::string_view name, unsigned mode) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    const int opened =
        openat_retrying(fd(), std::string(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (opened < 0) {
        return unexpected(IoError::last());
    }
    Fd file(opened);
    if (auto owned = give_owner(file.get()); !owned) {
        const IoError error = std::move(owned).error();
        (void)::unlinkat(fd(), std::string(name).c_str(), 0);
        return unexpected(error);
    }
    return file;
}

Result<void, IoError> Dir::give_owner(int file) const {
    if (::geteuid() != 0) {
        return {};
    }
    struct stat st {};
    if (::fstat(file, &st) != 0) {
        return unexpected(IoError::last());
    }
    if ((st.st_uid != uid_ || st.st_gid != gid_) && ::fchown(file, uid_, gid_) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<void, IoError> Dir::replace(std::string_view name, std::string_view text, std::optional<unsigned> mode) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    auto old = stat(name);
    if (!old) {
        return unexpected(std::move(old).error());
    }
    // Only a regular file hands on its permission bits and owner; a link's
    // target is never looked at.
    const std::optional<struct stat>& entry = *old;
    bool replaces_file = false;
    struct stat previous {};
    if (entry.has_value() && S_ISREG(entry->st_mode)) {
        replaces_file = true;
        previous = *entry;
    }

    std::string temp;
    Fd file;
    for (unsigned attempt = 0; !file.valid(); ++attempt) {
        temp = temp_prefix(name) + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        // A new file gets 0666 less the umask, as the file itself would.
        const int opened = openat_retrying(fd(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (opened >= 0) {
            file.reset(opened);
        } else if (errno != EEXIST || attempt >= 100) {
            return unexpected(IoError::last());
        }
    }

    auto fail = [&](IoError error) -> Result<void, IoError> {
        (void)::unlinkat(fd(), temp.c_str(), 0);
        return unexpected(std::move(error));
    };

    if (replaces_file) {
        if (previous.st_uid != ::geteuid() || previous.st_gid != ::getegid()) {
            // Only a privileged caller may hand the file back to its owner;
            // others keep their own ownership, as a rewrite by them would.
            [[maybe_unused]] const int ignored = ::fchown(file.get(), previous.st_uid, previous.st_gid);
        }
    } else if (auto owned = give_owner(file.get()); !owned) {
        return fail(std::move(owned).error());
    }
    const std::optional<mode_t> bits = mode            ? std::optional<mode_t>(static_cast<mode_t>(*mode & 07777))
                                       : replaces_file ? std::optional<mode_t>(previous.st_mode & 07777)
                                                       : std::nullopt;
    if (bits && ::fchmod(file.get(), *bits) != 0) {
        return fail(IoError::last());
    }
    if (auto r = write_all(file.get(), text); !r) {
        return fail(std::move(r).error());
    }
    if (::fsync(file.get()) != 0) {
        return fail(IoError::last());
    }
    if (auto r = file.close(); !r) {
        return fail(std::move(r).error());
    }
    if (::renameat(fd(), temp.c_str(), fd(), std::string(name).c_str()) != 0) {
        return fail(IoError::last());
    }
    return sync();
}

Result<void, IoError> Dir::remove(std::string_view name) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<void, IoError> Dir::sync() const {
    if (::fsync(fd()) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<std::vector<std::string>, IoError> Dir::names() const {
    // A description of its own, so that reading it moves no shared position.
    const int listed = openat_retrying(fd(), ".", O_RDONLY | O_DIRECTORY);
    if (listed < 0) {
        return unexpected(IoError::last());
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed), &::closedir);
    if (!stream) {
        const IoError error = IoError::last();
        ::close(listed);
        return unexpected(error);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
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

Result<std::size_t, IoError> Dir::remove_replace_leftovers(
    const std::function<bool(std::string_view)>& is_target) const {
    auto listed = names();
    if (!listed) {
        return unexpected(std::move(listed).error());
    }
    std::size_t removed = 0;
    for (const std::string& name : *listed) {
        const auto target = replace_target(name);
        if (!target || !is_target(*target)) {
            continue;
        }
        if (auto r = remove(name); r) {
            ++removed;
        } else if (r.error().code() != ENOENT) {
            return unexpected(std::move(r).error());
        }
    }
    if (removed > 0) {
        if (auto r = sync(); !r) {
            return unexpected(std::move(r).error());
        }
    }
    return removed;
}

Result<Fd, IoError> open_regular_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    return checked_regular(std::move(fd).value(), path);
}

IoError too_long_error(std::string_view what, std::size_t limit) {
    std::string text = what.empty() ? std::string() : std::string(what) + " is ";
    return IoError(EFBIG, text + "longer than " + std::to_string(limit) + " bytes");
}

Result<std::string, IoError> read_at_most(int fd, std::size_t limit, std::string_view what) {
    std::string out;
    char buffer[65536];
    for (;;) {
        // One byte more than allowed tells a file of exactly `limit` bytes
        // from a longer one.
        const std::size_t room = limit - out.size();
        const ssize_t n = read_some(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
        if (n < 0) {
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            return unexpected(too_long_error(what, limit));
        }
    }
}

}  // namespace support
