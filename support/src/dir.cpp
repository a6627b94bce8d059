#include "support/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <memory>

#include "support/text.hpp"

namespace support {
namespace {

// The most links one walk follows, as the kernel allows.
constexpr int kMaxLinks = 40;

// The permission bits a file is created with or given: never set-user-ID,
// set-group-ID or sticky.
constexpr unsigned kPermissionBits = 0777;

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

IoError not_regular_error(const std::filesystem::path& path, mode_t mode, ErrorText text) {
    if (text == ErrorText::Bare) {
        return IoError(EINVAL, "not a regular file");
    }
    return IoError(EINVAL, lossy_path(path) + " is " + std::string(kind_of(mode)) + ", not a regular file");
}

// The error of a link that is not followed.
IoError link_error(const std::filesystem::path& path, ErrorText text) {
    if (text == ErrorText::Bare) {
        return IoError(ELOOP);
    }
    return IoError(ELOOP, lossy_path(path) + " is a symbolic link, which is not followed");
}

IoError unsafe_link_error() {
    return IoError(ELOOP, "a symbolic link whose owner does not own the directory it leads to, which is not followed");
}

bool root_run() noexcept { return ::geteuid() == 0; }

// Why a root run must not use what `status` describes, found beneath a
// directory that hands down `owner` under `owners`; none when it may.
std::optional<std::string> foreign(const struct stat& status, uid_t owner, Owners owners) {
    if (status.st_uid == owner || (owners == Owners::OwnerOrRoot && status.st_uid == 0)) {
        return std::nullopt;
    }
    return "is owned by uid " + std::to_string(status.st_uid) + ", not by the data directory's owner (uid " +
           std::to_string(owner) + (owners == Owners::OwnerOrRoot ? ") or root" : ")");
}

// The refusal of `path` for `reason` ("is owned by ..."): "<path> is
// owned by ...", or "it is owned by ..." for callers that name the path.
IoError refusal(const std::filesystem::path& path, const std::string& reason, ErrorText text) {
    return IoError(EPERM, (text == ErrorText::Bare ? std::string("it") : lossy_path(path)) + " " + reason);
}

// In a root run, the owner that each directory a walk reaches must have, and
// the rule it is judged by.
struct OwnerRule {
    uid_t owner;
    Owners owners;
};

// The refusal of the directory `fd`, reached as `path`, when `rule` does not
// allow it; none when it does or there is no rule. It names the directory
// whatever `text` says: it may lie anywhere on a walk.
std::optional<IoError> refused_dir(int fd, const std::filesystem::path& path, const std::optional<OwnerRule>& rule) {
    if (!rule) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return IoError::last();
    }
    if (auto reason = foreign(status, rule->owner, rule->owners)) {
        return refusal(path, *reason, ErrorText::WithPath);
    }
    return std::nullopt;
}

// An open descriptor that must be a regular file, else the error naming
// `path`; `st` is given its status.
Result<Fd, IoError> checked_regular(Fd fd, const std::filesystem::path& path, ErrorText text, struct stat& st) {
    if (::fstat(fd.get(), &st) != 0) {
        return unexpected(IoError::last());
    }
    if (S_ISDIR(st.st_mode) && text == ErrorText::WithPath) {
        // What reading it would say.
        return unexpected(IoError(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return unexpected(not_regular_error(path, st.st_mode, text));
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

Result<Fd, IoError> open_subdir(int dir, const std::string& name) {
    const int fd = openat_retrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return Fd(fd);
}

// The entry `name` of `dir` itself, whatever it is (a link is not followed).
Result<Fd, IoError> open_entry(int dir, const std::string& name) {
    const int fd = openat_retrying(dir, name, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return Fd(fd);
}

// The target of the link open as `link` (open_entry).
Result<std::string, IoError> read_link(int link) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(link, "", buffer.data(), buffer.size());
    if (n < 0) {
        return unexpected(IoError::last());
    }
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return unexpected(IoError(ENAMETOOLONG));
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// One walk of Dir::open_beneath: how it treats links, who must own the
// directories it reaches, and how many links it followed.
struct Walk {
    Links links;
    ErrorText text;
    std::optional<OwnerRule> rule;
    int followed = 0;
};

// Opens the directory `path` below the directory `dir` (shown as `shown` in
// messages), or from "/" when it is absolute, one name at a time.
Result<Fd, IoError> walk(int dir, const std::filesystem::path& shown, const std::filesystem::path& path, Walk& how) {
    Fd current;
    std::filesystem::path at_path = shown;
    if (path.is_absolute()) {
        auto root = open_file("/", O_RDONLY | O_DIRECTORY);
        if (!root) {
            return root;
        }
        current = std::move(root).value();
        at_path = "/";
    }
    const auto at = [&] { return current ? current.get() : dir; };
    std::deque<std::string> names;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            names.push_back(part.native());
        }
    }
    for (; !names.empty(); names.pop_front()) {
        const std::string& name = names.front();
        if (name == ".." && how.links == Links::Refuse) {
            return unexpected(IoError(EINVAL, "a \"..\" component, which is not followed"));
        }
        auto next = open_subdir(at(), name);
        if (next) {
            if (auto refused = refused_dir(next->get(), at_path / name, how.rule)) {
                return unexpected(std::move(*refused));
            }
            current = std::move(next).value();
            at_path /= name;
            continue;
        }
        // A link fails O_NOFOLLOW with ELOOP, or with ENOTDIR beside O_DIRECTORY.
        // Its owner and its target are read from the link itself, opened once:
        // by name, another link could be renamed over it between the two reads.
        const int code = next.error().code();
        if (code != ELOOP && code != ENOTDIR) {
            return next;
        }
        auto link = open_entry(at(), name);
        struct stat link_status {};
        if (!link || ::fstat(link->get(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) {
            return next;
        }
        if (how.links == Links::Refuse) {
            return unexpected(link_error(at_path / name, how.text));
        }
        if (++how.followed > kMaxLinks) {
            return unexpected(IoError(ELOOP));
        }
        auto text = read_link(link->get());
        if (!text) {
            return unexpected(std::move(text).error());
        }
        // The directories on the way to the target are nobody's business
        // here; the target is judged as a whole.
        const std::optional<OwnerRule> rule = std::exchange(how.rule, std::nullopt);
        auto target = walk(at(), at_path, *text, how);
        how.rule = rule;
        if (!target) {
            return target;
        }
        struct stat reached {};
        if (::fstat(target->get(), &reached) != 0) {
            return unexpected(IoError::last());
        }
        if (link_status.st_uid != 0 && link_status.st_uid != reached.st_uid) {
            return unexpected(unsafe_link_error());
        }
        if (auto refused = refused_dir(target->get(), at_path / name, how.rule)) {
            return unexpected(std::move(*refused));
        }
        current = std::move(target).value();
        at_path /= name;
    }
    if (!current) {
        return open_subdir(dir, ".");
    }
    return current;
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

// Gives `file` the owner `uid` and group `gid` where it has others.
Result<void, IoError> give(int file, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstat(file, &st) != 0) {
        return unexpected(IoError::last());
    }
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(file, uid, gid) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

}  // namespace

Result<Dir, IoError> Dir::own(Fd fd, const std::filesystem::path& path, ErrorText text) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return unexpected(IoError::last());
    }
    return Dir(std::move(fd), path, st.st_uid, st.st_gid, text, Owners::OwnerOrRoot);
}

Result<Dir, IoError> Dir::open(const std::filesystem::path& path, ErrorText text) {
    auto fd = open_file(path.empty() ? std::filesystem::path(".") : path, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    return own(std::move(fd).value(), path, text);
}

Result<Dir, IoError> Dir::open(const std::filesystem::path& path, Links links, ErrorText text) {
    Walk how{links, text, std::nullopt};
    auto fd = walk(AT_FDCWD, {}, path, how);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    return own(std::move(fd).value(), path, text);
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

Dir Dir::child(const std::filesystem::path& path, Fd fd) const {
    return Dir(std::move(fd), path_ / path, uid_, gid_, text_, owners_);
}

Result<Dir, IoError> Dir::duplicate(Owners owners, ErrorText text) const {
    const int fd = ::fcntl(this->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return Dir(Fd(fd), path_, uid_, gid_, text, owners);
}

Result<Dir, IoError> Dir::on_behalf_of(const Dir& data, Owners owners) && {
    if (root_run()) {
        struct stat status {};
        if (::fstat(fd(), &status) != 0) {
            return unexpected(IoError::last());
        }
        if (auto reason = foreign(status, data.uid_, Owners::OwnerOrRoot)) {
            return unexpected(refusal(path_, *reason, text_));
        }
    }
    uid_ = data.uid_;
    gid_ = data.gid_;
    owners_ = owners;
    return std::move(*this);
}

Result<Dir, IoError> Dir::open_dir(std::string_view name) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    return open_beneath(name);
}

Result<Dir, IoError> Dir::open_beneath(const std::filesystem::path& path, Links links) const {
    Walk how{links, text_, root_run() ? std::optional<OwnerRule>(OwnerRule{uid_, owners_}) : std::nullopt};
    auto fd = walk(this->fd(), path_, path, how);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    return child(path, std::move(fd).value());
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

Result<Fd, IoError> Dir::open_regular(std::string_view name, int flags) const {
    struct stat ignored {};
    return open_regular(name, flags, ignored);
}

Result<Fd, IoError> Dir::open_regular(std::string_view name, int flags, struct stat& status) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    const int opened = openat_retrying(fd(), std::string(name), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) {
        if (errno == ELOOP) {
            return unexpected(link_error(*this / name, text_));
        }
        return unexpected(IoError::last());
    }
    auto file = checked_regular(Fd(opened), *this / name, text_, status);
    if (!file) {
        return file;
    }
    if (auto usable = check_file(name, status); !usable) {
        return unexpected(std::move(usable).error());
    }
    return file;
}

Result<void, IoError> Dir::check_file(std::string_view name, const struct stat& status) const {
    if (!root_run()) {
        return {};
    }
    if (status.st_nlink > 1) {
        return unexpected(refusal(
            *this / name,
            "has " + std::to_string(status.st_nlink) + " links, and a run as root uses only files with one", text_));
    }
    if (auto reason = foreign(status, uid_, owners_)) {
        return unexpected(refusal(*this / name, *reason, text_));
    }
    return {};
}

Result<std::string, IoError> Dir::read_regular(std::string_view name, std::size_t limit) const {
    auto file = open_regular(name);
    if (!file) {
        return unexpected(std::move(file).error());
    }
    return read_at_most(file->get(), limit, text_ == ErrorText::WithPath ? lossy_path(*this / name) : std::string());
}

Result<Fd, IoError> Dir::create(std::string_view name, unsigned mode) const {
    return create_with(name, O_WRONLY, mode);
}

Result<Fd, IoError> Dir::create_with(std::string_view name, int flags, unsigned mode) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    const int opened = openat_retrying(fd(), std::string(name), flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                                       static_cast<mode_t>(mode & kPermissionBits));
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
    if (!root_run()) {
        return {};
    }
    return give(file, uid_, gid_);
}

Result<void, IoError> Dir::replace(std::string_view name, std::string_view text, const ReplaceOptions& options) const {
    return write_replacement(name, text, options, false).transform([](const Fd&) {});
}

Result<Fd, IoError> Dir::replace_for_append(std::string_view name, std::string_view text,
                                            const ReplaceOptions& options) const {
    return write_replacement(name, text, options, true);
}

Result<Fd, IoError> Dir::create_replacement(std::string_view temp, std::optional<unsigned> mode, int flags) const {
    auto file = create_with(temp, flags, 0666);
    if (!file || !mode) {
        return file;
    }
    // After the owner: a change of owner may drop set-id bits.
    if (::fchmod(file->get(), static_cast<mode_t>(*mode & kPermissionBits)) != 0) {
        const IoError error = IoError::last();
        (void)::unlinkat(fd(), std::string(temp).c_str(), 0);
        return unexpected(error);
    }
    return file;
}

Result<void, IoError> Dir::rename_over(std::string_view temp, std::string_view name) const {
    if (!single_name(temp)) {
        return unexpected(name_error(temp));
    }
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    if (::renameat(fd(), std::string(temp).c_str(), fd(), std::string(name).c_str()) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<Fd, IoError> Dir::write_replacement(std::string_view name, std::string_view text, const ReplaceOptions& options,
                                           bool keep_open) const {
    if (!single_name(name)) {
        return unexpected(name_error(name));
    }
    auto old = stat(name);
    if (!old) {
        return unexpected(std::move(old).error());
    }
    // Only a regular file hands on its permission bits; a link's target is
    // never looked at. In a root run, a file that is not the owner's alone
    // (another owner's, or linked elsewhere too) is not replaced: its mode
    // would be handed on, and another file linked there taken for it.
    const std::optional<struct stat>& entry = *old;
    std::optional<unsigned> bits = options.mode;
    if (entry.has_value() && S_ISREG(entry->st_mode)) {
        if (auto usable = check_file(name, *entry); !usable) {
            return unexpected(std::move(usable).error());
        }
        bits = bits.value_or(entry->st_mode);
    }

    std::string temp;
    Fd file;
    const int flags = O_WRONLY | (keep_open ? O_APPEND : 0);
    for (unsigned attempt = 0; !file.valid(); ++attempt) {
        temp = temp_prefix(name) + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        auto created = create_replacement(temp, bits, flags);
        if (created) {
            file = std::move(created).value();
        } else if (created.error().code() != EEXIST || attempt >= 100) {
            return unexpected(std::move(created).error());
        }
    }

    auto fail = [&](IoError error) -> Result<Fd, IoError> {
        (void)::unlinkat(fd(), temp.c_str(), 0);
        return unexpected(std::move(error));
    };
    if (auto r = write_all(file.get(), text); !r) {
        return fail(std::move(r).error());
    }
    if (::fsync(file.get()) != 0) {
        return fail(IoError::last());
    }
    if (!keep_open) {
        if (auto r = file.close(); !r) {
            return fail(std::move(r).error());
        }
    }
    if (auto r = rename_over(temp, name); !r) {
        return fail(std::move(r).error());
    }
    if (auto r = sync(); !r) {
        return unexpected(std::move(r).error());
    }
    return file;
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
    ListStep ignored{};
    return names(ignored);
}

Result<std::vector<std::string>, IoError> Dir::names(ListStep& failed_at) const {
    failed_at = ListStep::Open;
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
    failed_at = ListStep::Read;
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
    struct stat ignored {};
    return checked_regular(std::move(fd).value(), path, ErrorText::WithPath, ignored);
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
