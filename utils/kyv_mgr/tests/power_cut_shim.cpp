// A library preloaded into the programs of the power-cut test, never
// installed: it records what each flush of the process made durable, and
// every change of a name that a later flush may or may not cover, so that
// the test can build the disks that a power failure could leave.
//
// KYV_POWER_LOG=<file>: one line appended in one write
// - for every fsync or fdatasync that succeeds:
//   "f <id> <hex content>" for a regular file: its whole content, which the
//     flush made durable (the files of a key group are small);
//   "d <id> <hex name>:<type>:<id> ..." for a directory: every entry it
//     holds, which the flush made durable, "d" or "f" or "o" (other) as type;
// - for every unlink, unlinkat (but of a directory), rename, renameat or
//   renameat2 (but an exchange of two names) that succeeds:
//   "u <dir id> <hex name>": the entry `name` of that directory removed;
//   "r <dir id> <hex name> <dir id> <hex name> <type>:<id>": the entry moved
//     from the first directory and name to the second, with the type and
//     id of the file it names.
// An <id> is "<device>-<inode>-<birth time in ns>": an inode number used
// again is another file.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += digits[c >> 4U];
        out += digits[c & 0xFU];
    }
    return out;
}

bool stat_at(int dir, const char* name, int flags, struct statx& st) {
    return ::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

std::string id_of(const struct statx& st) {
    const unsigned long long birth =
        (st.stx_mask & STATX_BTIME) != 0
            ? static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ULL + st.stx_btime.tv_nsec
            : 0;
    return std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + "-" +
           std::to_string(st.stx_ino) + "-" + std::to_string(birth);
}

char type_of(const struct statx& st) { return S_ISDIR(st.stx_mode) ? 'd' : S_ISREG(st.stx_mode) ? 'f' : 'o'; }

std::string file_line(int fd, const struct statx& st) {
    // Opened anew for reading: the flushed descriptor may be write-only.
    const int readable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    std::string content;
    char buffer[8192];
    for (off_t at = 0; readable >= 0;) {
        const ssize_t n = ::pread(readable, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    if (readable >= 0) {
        ::close(readable);
    }
    return "f " + id_of(st) + " " + hex(content) + "\n";
}

std::string dir_line(int fd, const struct statx& st) {
    std::string line = "d " + id_of(st);
    // A description of its own, so that the caller's position does not move.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (listing == nullptr) {
        return line + " ?\n";
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct statx child {};
        if (name == "." || name == ".." || !stat_at(fd, entry->d_name, 0, child)) {
            continue;
        }
        line += " " + hex(name) + ":" + type_of(child) + ":" + id_of(child);
    }
    ::closedir(listing);
    return line + "\n";
}

void append_to_log(const std::string& line) {
    const char* path = std::getenv("KYV_POWER_LOG");
    if (path == nullptr) {
        return;
    }
    const int log = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(log, line.data(), line.size());
        ::close(log);
    }
}

void log_flush(int fd) {
    struct statx st {};
    if (std::getenv("KYV_POWER_LOG") == nullptr || !stat_at(fd, "", AT_EMPTY_PATH, st)) {
        return;
    }
    append_to_log(S_ISDIR(st.stx_mode) ? dir_line(fd, st) : file_line(fd, st));
}

// The directory that holds the entry `path` (relative to `dir`) and the
// entry's name in it, as "<dir id> <hex name>"; empty when it cannot be told.
std::string entry_of(int dir, const char* path) {
    const std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    struct statx st {};
    if (name.empty() || ::statx(dir, parent.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return {};
    }
    return id_of(st) + " " + hex(name);
}

// Runs the name change `change` and, when it succeeds, logs `line` (built
// before it, while the names still lead where they did).
template <class Change>
int logged(const std::string& line, Change change) {
    const int result = change();
    if (result == 0 && !line.empty()) {
        const int saved = errno;
        append_to_log(line);
        errno = saved;
    }
    return result;
}

std::string removal_line(int dir, const char* path, int flags) {
    if (std::getenv("KYV_POWER_LOG") == nullptr || (flags & AT_REMOVEDIR) != 0) {
        return {};
    }
    const std::string entry = entry_of(dir, path);
    return entry.empty() ? entry : "u " + entry + "\n";
}

std::string rename_line(int from_dir, const char* from, int to_dir, const char* to) {
    if (std::getenv("KYV_POWER_LOG") == nullptr) {
        return {};
    }
    const std::string source = entry_of(from_dir, from);
    const std::string target = entry_of(to_dir, to);
    struct statx st {};
    if (source.empty() || target.empty() || !stat_at(from_dir, from, 0, st)) {
        return {};
    }
    return "r " + source + " " + target + " " + type_of(st) + ":" + id_of(st) + "\n";
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using Flush = int (*)(int);

int flush(const char* name, int fd) {
    const auto real = next<Flush>(name);
    const int result = real(fd);
    if (result == 0) {
        const int saved = errno;
        log_flush(fd);
        errno = saved;
    }
    return result;
}

}  // namespace

extern "C" int fsync(int fd) { return flush("fsync", fd); }
extern "C" int fdatasync(int fd) { return flush("fdatasync", fd); }

extern "C" int unlink(const char* path) noexcept {
    return logged(removal_line(AT_FDCWD, path, 0), [&] { return next<int (*)(const char*)>("unlink")(path); });
}
extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
    return logged(removal_line(dir, path, flags),
                  [&] { return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags); });
}
extern "C" int rename(const char* from, const char* to) noexcept {
    return logged(rename_line(AT_FDCWD, from, AT_FDCWD, to),
                  [&] { return next<int (*)(const char*, const char*)>("rename")(from, to); });
}
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    return logged(rename_line(from_dir, from, to_dir, to), [&] {
        return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
    });
}
// RENAME_EXCHANGE swaps two names, which the log cannot tell: not recorded.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    const std::string line = (flags & RENAME_EXCHANGE) != 0 ? std::string() : rename_line(from_dir, from, to_dir, to);
    return logged(line, [&] {
        return next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                            flags);
    });
}
