#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "support/dir.hpp"
#include "support/text.hpp"

namespace support {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // The descriptor is gone after close() even when it reports EINTR, so
        // there is nothing to retry.
        ::close(fd_);
    }
    fd_ = fd;
}

Result<void, IoError> Fd::close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<Fd, IoError> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return unexpected(IoError::last());
    }
    return Fd(fd);
}

ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

Result<void, IoError> read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = read_some(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return unexpected(IoError::unexpected_eof());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, IoError> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return unexpected(IoError::unexpected_eof());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string, IoError> read_all(int fd) { return read_at_most(fd, std::numeric_limits<std::size_t>::max(), {}); }

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    return read_all(fd->get());
}

Result<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (text && !is_valid_utf8(*text)) {
        return unexpected(invalid_utf8_error());
    }
    return text;
}

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(IoError::last());
        }
        if (n == 0) {
            return unexpected(IoError(0, "failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, IoError> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void, IoError> sync_dir(const std::filesystem::path& dir) {
    auto fd = open_file(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    if (::fsync(fd->get()) != 0) {
        return unexpected(IoError::last());
    }
    return fd->close();
}

IoError invalid_utf8_error() { return IoError(0, "stream did not contain valid UTF-8"); }

Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view text,
                                   std::optional<unsigned> mode) {
    auto dir = Dir::open(path.parent_path());
    if (!dir) {
        return unexpected(std::move(dir).error());
    }
    return dir->replace(path.filename().native(), text, {.mode = mode});
}

Result<std::size_t, IoError> remove_replace_leftovers(const std::filesystem::path& path) {
    auto dir = Dir::open(path.parent_path());
    if (!dir) {
        // No directory, no leftovers.
        if (dir.error().code() == ENOENT) {
            return std::size_t{0};
        }
        return unexpected(std::move(dir).error());
    }
    const std::string name = path.filename().native();
    return dir->remove_replace_leftovers([&](std::string_view target) { return target == name; });
}

}  // namespace support
