#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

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

Result<std::string, IoError> read_all(int fd) {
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
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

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

namespace {

// ".<name>.tmp-": the start of the temporary names of replace_file(path, ...).
std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view text,
                                   std::optional<unsigned> mode) {
    const std::filesystem::path dir = path.parent_path();
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;

    std::filesystem::path temp;
    Fd fd;
    for (unsigned attempt = 0; !fd.valid(); ++attempt) {
        temp = dir / (temp_prefix(path) + std::to_string(::getpid()) + "-" + std::to_string(attempt));
        // A new file gets 0666 less the umask, as the file itself would.
        auto opened = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (opened) {
            fd = std::move(opened).value();
        } else if (opened.error().code() != EEXIST || attempt >= 100) {
            return unexpected(std::move(opened).error());
        }
    }

    auto fail = [&](IoError error) -> Result<void, IoError> {
        ::unlink(temp.c_str());
        return unexpected(std::move(error));
    };

    if (mode) {
        if (::fchmod(fd.get(), static_cast<mode_t>(*mode & 07777)) != 0) {
            return fail(IoError::last());
        }
    } else if (existed) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Only a privileged caller may hand the file back to its owner;
            // others keep their own ownership, as a rewrite by them would.
            [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
            return fail(IoError::last());
        }
    }
    if (auto r = write_all(fd.get(), text); !r) {
        return fail(std::move(r).error());
    }
    if (::fsync(fd.get()) != 0) {
        return fail(IoError::last());
    }
    if (auto r = fd.close(); !r) {
        return fail(std::move(r).error());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(IoError::last());
    }
    return sync_dir(dir);
}

Result<std::size_t, IoError> remove_replace_leftovers(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    const std::string prefix = temp_prefix(path);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
    if (ec) {
        // No directory, no leftovers.
        if (ec.value() == ENOENT) {
            return std::size_t{0};
        }
        return unexpected(IoError(ec.value()));
    }
    std::size_t removed = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        // "<pid>-<n>" and nothing else.
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) {
            continue;
        }
        if (::unlink(it->path().c_str()) != 0) {
            if (errno != ENOENT) {
                return unexpected(IoError::last());
            }
        } else {
            ++removed;
        }
    }
    if (ec) {
        return unexpected(IoError(ec.value()));
    }
    if (removed > 0) {
        if (auto r = sync_dir(dir); !r) {
            return unexpected(std::move(r).error());
        }
    }
    return removed;
}

}  // namespace support
