// A library preloaded into kyv_recrypt by the power-cut tests, never
// installed: it logs what each flush of the process covered, so that a test
// can build the disk that a power failure would leave, and it can fail a
// flush or kill the process just before one.
//
// KYV_FLUSH_LOG=<file>: for every fsync or fdatasync that succeeds, one line
// appended in one write:
//   "<call> f <id> <size> <stash>" for a regular file: <size> its length and
//     <stash> the name of a file in KYV_FLUSH_STASH that holds its content
//     ("-" when KYV_FLUSH_STASH is not set), both taken just before the call
//     (so no more than the flush covered);
//   "<call> d <id> <size> <entry>..." for a directory, with one
//     "<hex name>:<type>:<id with colons>:<size>" for every entry that it
//     held just before the call, <type> "d", "f" or "o" (other).
//   An <id> is "<device> <inode> <birth time ns>": an inode number used again
//   is another file.
// KYV_FLUSH_STASH=<dir>: where the contents of flushed files are kept, one
//   new file for each flush, named "<pid>-<n>".
// KYV_FLUSH_FAULT=<kill|eio>:<fsync|fdatasync|any>:<n>: the n-th call of that
//   kind (counted over all threads) is not made; instead the line
//   "fault <call>" is logged and the process is killed with SIGKILL, or the
//   call fails with EIO.
// A flush that succeeds but whose file could not be read (or that is neither
// a regular file nor a directory) logs the line "unrecorded <call>".
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Call { Fsync, Fdatasync };

struct Fault {
    bool valid = false;
    bool kill = false;
    bool any = false;
    Call call = Call::Fsync;
    long n = 0;
};

Fault parse_fault() {
    Fault fault;
    const char* text = std::getenv("KYV_FLUSH_FAULT");
    if (text == nullptr) {
        return fault;
    }
    const std::string spec(text);
    const std::size_t first = spec.find(':');
    const std::size_t second = spec.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return fault;
    }
    const std::string action = spec.substr(0, first);
    const std::string call = spec.substr(first + 1, second - first - 1);
    fault.kill = action == "kill";
    fault.any = call == "any";
    fault.call = call == "fdatasync" ? Call::Fdatasync : Call::Fsync;
    fault.n = std::strtol(spec.c_str() + second + 1, nullptr, 10);
    fault.valid = (fault.kill || action == "eio") && (fault.any || call == "fsync" || call == "fdatasync");
    return fault;
}

void log_line(const std::string& line) {
    const char* path = std::getenv("KYV_FLUSH_LOG");
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // One write of a line: lines of several threads never mix.
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

std::atomic<long> calls_of[2];
std::atomic<long> calls_any;
std::atomic<long> stashed;

// True when this call is the one to fail; kills the process when asked.
bool hit(Call call) {
    static const Fault fault = parse_fault();
    const long mine = ++calls_of[static_cast<int>(call)];
    const long any = ++calls_any;
    if (!fault.valid || (fault.any ? any : (fault.call == call ? mine : 0)) != fault.n) {
        return false;
    }
    log_line(std::string("fault ") + (call == Call::Fsync ? "fsync" : "fdatasync") + "\n");
    if (fault.kill) {
        ::kill(::getpid(), SIGKILL);
    }
    return true;
}

bool stat_at(int dir, const char* name, int flags, struct statx& status) {
    return ::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) == 0;
}

// "<device><sep><inode><sep><birth time ns>".
std::string id_of(const struct statx& status, char sep) {
    const unsigned long long birth =
        (status.stx_mask & STATX_BTIME) != 0
            ? static_cast<unsigned long long>(status.stx_btime.tv_sec) * 1000000000ULL + status.stx_btime.tv_nsec
            : 0;
    return std::to_string(static_cast<unsigned long long>(makedev(status.stx_dev_major, status.stx_dev_minor))) + sep +
           std::to_string(static_cast<unsigned long long>(status.stx_ino)) + sep + std::to_string(birth);
}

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

// Copies the first `size` bytes of the file open as `fd` into a new file of
// the stash; its name, "-" without a stash, or empty when that failed.
std::string stash(int fd, unsigned long long size) {
    const char* dir = std::getenv("KYV_FLUSH_STASH");
    if (dir == nullptr) {
        return "-";
    }
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++stashed);
    // Opened anew for reading: the flushed descriptor may be write-only.
    const int in = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((std::string(dir) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool copied = in >= 0 && out >= 0;
    std::string buffer(65536, '\0');
    for (unsigned long long at = 0; copied && at < size;) {
        const ssize_t n =
            ::pread(in, buffer.data(), size - at < buffer.size() ? size - at : buffer.size(), static_cast<off_t>(at));
        copied = n > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
        at += copied ? static_cast<unsigned long long>(n) : 0;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
    return copied ? name : std::string();
}

// " <entry>..." for every entry of the directory open as `fd`, or empty when
// it could not be read.
std::string entries(int fd, bool& listed) {
    // A description of its own, so that the caller's position does not move.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    listed = listing != nullptr;
    if (listing == nullptr) {
        if (own >= 0) {
            ::close(own);
        }
        return {};
    }
    std::string text;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct statx child {};
        if (name == "." || name == ".." || !stat_at(fd, entry->d_name, 0, child)) {
            continue;
        }
        const char type = S_ISDIR(child.stx_mode) ? 'd' : S_ISREG(child.stx_mode) ? 'f' : 'o';
        text += " " + hex(name) + ":" + type + ":" + id_of(child, ':') + ":" +
                std::to_string(static_cast<unsigned long long>(child.stx_size));
    }
    ::closedir(listing);
    return text;
}

int flush(Call call, int fd) {
    using Function = int (*)(int);
    static const auto real_fsync = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "fsync"));
    static const auto real_fdatasync = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "fdatasync"));
    if (hit(call)) {
        errno = EIO;
        return -1;
    }
    // What the flush covers is taken before it: whatever changes meanwhile
    // (on another thread) may or may not be covered, so it is not counted.
    const std::string name = call == Call::Fsync ? "fsync" : "fdatasync";
    struct statx before {};
    bool known = stat_at(fd, "", AT_EMPTY_PATH, before);
    const bool regular = (before.stx_mode & S_IFMT) == S_IFREG;
    std::string line = name + (regular ? " f " : " d ") + id_of(before, ' ') + " " +
                       std::to_string(static_cast<unsigned long long>(before.stx_size));
    std::string stashed_as;
    if (known && regular) {
        stashed_as = stash(fd, before.stx_size);
        known = !stashed_as.empty();
        line += " " + stashed_as;
    } else if (known) {
        line += entries(fd, known);
    }
    const int result = (call == Call::Fsync ? real_fsync : real_fdatasync)(fd);
    const int saved = errno;
    if (result == 0) {
        // A flush that could not be described is logged as such, for the
        // test to stop at: leaving it out would drop what it covered.
        log_line((known ? line : "unrecorded " + name) + "\n");
    } else if (stashed_as.size() > 1) {
        ::unlink((std::string(std::getenv("KYV_FLUSH_STASH")) + "/" + stashed_as).c_str());
    }
    errno = saved;
    return result;
}

}  // namespace

extern "C" int fsync(int fd) { return flush(Call::Fsync, fd); }
extern "C" int fdatasync(int fd) { return flush(Call::Fdatasync, fd); }
