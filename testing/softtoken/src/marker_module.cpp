// A shared object that only shows whether it was loaded: its constructor,
// which the loader runs inside dlopen, writes "loaded" to the file named by
// KYV_MARKER_FILE (when set). It has no C_GetFunctionList, so a key store
// that loads it fails afterwards with the loader's error for that symbol.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void mark_loaded() {
    const char* path = std::getenv("KYV_MARKER_FILE");
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        static_cast<void>(::write(fd, "loaded\n", 7));
        ::close(fd);
    }
}

}  // namespace
