// A library preloaded into kyv_recrypt by the power-cut tests, never
// installed: it logs what each flush of the process covered, so that a test
// can drop from the files whatever was not flushed, and it can fail a flush
// or kill the process just before one.
//
// KYV_FLUSH_LOG=<file>: for every fsync or fdatasync that succeeds, one line
//   "<call> <type> <device> <inode> <birth time ns> <size>", type "f" for a
//   regular file and "d" for anything else, size the file's length just
//   before the call (so no more than the flush covered).
// KYV_FLUSH_FAULT=<kill|eio>:<fsync|fdatasync|any>:<n>: the n-th call of that
//   kind (counted over all threads) is not made; instead the line
//   "fault <call>" is logged and the process is killed with SIGKILL, or the
//   call fails with EIO.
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
        // One write of a short line: lines of several threads never mix.
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

std::atomic<long> calls_of[2];
std::atomic<long> calls_any;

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

void log_flush(Call call, const struct statx& before) {
    const bool regular = (before.stx_mode & S_IFMT) == S_IFREG;
    const unsigned long long birth =
        (before.stx_mask & STATX_BTIME) != 0
            ? static_cast<unsigned long long>(before.stx_btime.tv_sec) * 1000000000ULL + before.stx_btime.tv_nsec
            : 0;
    char line[256];
    const int n = std::snprintf(
        line, sizeof line, "%s %c %llu %llu %llu %llu\n", call == Call::Fsync ? "fsync" : "fdatasync",
        regular ? 'f' : 'd', static_cast<unsigned long long>(makedev(before.stx_dev_major, before.stx_dev_minor)),
        static_cast<unsigned long long>(before.stx_ino), birth, static_cast<unsigned long long>(before.stx_size));
    if (n > 0) {
        log_line(std::string(line, static_cast<std::size_t>(n)));
    }
}

int flush(Call call, int fd) {
    using Function = int (*)(int);
    static const auto real_fsync = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "fsync"));
    static const auto real_fdatasync = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "fdatasync"));
    if (hit(call)) {
        errno = EIO;
        return -1;
    }
    struct statx before {};
    const bool known = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &before) == 0;
    const int result = (call == Call::Fsync ? real_fsync : real_fdatasync)(fd);
    if (result == 0 && known) {
        const int saved = errno;
        log_flush(call, before);
        errno = saved;
    }
    return result;
}

}  // namespace

extern "C" int fsync(int fd) { return flush(Call::Fsync, fd); }
extern "C" int fdatasync(int fd) { return flush(Call::Fdatasync, fd); }
