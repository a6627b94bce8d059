/*
 * Gives each fuzz process one private scratch directory and writes files into it. The directory is
 * made on the first call to scratch_dir(), under TMPDIR, or under /dev/shm or /tmp when TMPDIR is
 * unset. It is removed by an exit handler when the process ends normally. write_file creates or
 * truncates its target with owner-only permissions and writes until every byte is out, aborting
 * through FUZZ_CHECK on any failed open or write.
 */
#include "fuzz_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace kyv_fuzz {
namespace {

// An unset TMPDIR prefers /dev/shm when it is a directory. A TMPDIR that is set but empty falls
// back to /tmp without trying /dev/shm.
std::filesystem::path make_scratch_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::error_code ec;
    if (tmpdir == nullptr && std::filesystem::is_directory("/dev/shm", ec)) {
        base = "/dev/shm";
    }
    std::string pattern = base + "/kyv-fuzz-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with owner-only
    // access. A failure aborts the run.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail(__FILE__, __LINE__, "mkdtemp");
    }
    return pattern;
}

void remove_scratch_dir() {
    std::error_code ec;
    // Uses the error_code overload, so a removal failure at exit is ignored rather than thrown.
    std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace

const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = make_scratch_dir();
    // Registered once `dir` is made, so it runs before `dir` is destroyed.
    [[maybe_unused]] static const int registered = std::atexit(remove_scratch_dir);
    return dir;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    std::size_t done = 0;
    // Loops because write may store fewer bytes than asked. A zero or negative return aborts
    // instead of spinning.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace kyv_fuzz
