// A library preloaded into the programs of the power-cut test, never
// installed: it records what each flush of the process made durable, so that
// the test can build the disk that a power failure would leave.
//
// KYV_POWER_LOG=<file>: for every fsync or fdatasync that succeeds, one line
// appended in one write:
//   "f <id> <hex content>" for a regular file: its whole content, which the
//     flush made durable (the files of a key group are small);
//   "d <id> <hex name>:<type>:<id> ..." for a directory: every entry it
//     holds, which the flush made durable, "d" or "f" or "o" (other) as type.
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
        const char type = S_ISDIR(child.stx_mode) ? 'd' : S_ISREG(child.stx_mode) ? 'f' : 'o';
        line += " " + hex(name) + ":" + type + ":" + id_of(child);
    }
    ::closedir(listing);
    return line + "\n";
}

void log_flush(int fd) {
    const char* path = std::getenv("KYV_POWER_LOG");
    struct statx st {};
    if (path == nullptr || !stat_at(fd, "", AT_EMPTY_PATH, st)) {
        return;
    }
    const std::string line = S_ISDIR(st.stx_mode) ? dir_line(fd, st) : file_line(fd, st);
    const int log = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(log, line.data(), line.size());
        ::close(log);
    }
}

using Flush = int (*)(int);

int flush(const char* name, int fd) {
    const auto real = reinterpret_cast<Flush>(::dlsym(RTLD_NEXT, name));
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
