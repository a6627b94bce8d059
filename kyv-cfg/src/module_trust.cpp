#include "module_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg::pkcs11 {
namespace {

BindingError refused(const std::filesystem::path& path, const std::string& reason) {
    return BindingError::library_loading(support::lossy_path(path) + " " + reason);
}

BindingError failed(const std::filesystem::path& path, int code) {
    return BindingError::library_loading(support::lossy_path(path) + ": " + support::errno_text(code));
}

// Why the module file (`module`) or a directory above it may have been placed
// or changed by someone other than root and this process's effective user;
// none when it cannot.
std::optional<std::string> distrust(const struct stat& status, bool module) {
    if (module && !S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    const uid_t user = ::geteuid();
    if (status.st_uid != 0 && status.st_uid != user) {
        return "is owned by uid " + std::to_string(status.st_uid) + ", not by root" +
               (user != 0 ? " or uid " + std::to_string(user) : std::string());
    }
    const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky_of_root = !module && (status.st_mode & S_ISVTX) != 0 && status.st_uid == 0;
    if (shared && !sticky_of_root) {
        return "is writable by group or others";
    }
    return std::nullopt;
}

}  // namespace

support::Result<std::filesystem::path, BindingError> trusted_module_path(const std::filesystem::path& path) {
    if (path.empty()) {
        return support::unexpected(BindingError::library_loading("the module path is empty"));
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return support::unexpected(failed(path, errno));
    }
    const std::filesystem::path real(resolved.get());
    std::vector<std::string> names;
    for (const auto& part : real.relative_path()) {
        names.push_back(part.native());
    }

    std::filesystem::path reached = real.root_path();
    auto current = support::open_file(reached, O_PATH | O_DIRECTORY);
    if (!current) {
        return support::unexpected(failed(reached, current.error().code()));
    }
    for (std::size_t i = 0;; ++i) {
        const bool module = i == names.size();
        struct stat status {};
        if (::fstat(current->get(), &status) != 0) {
            return support::unexpected(failed(reached, errno));
        }
        if (auto reason = distrust(status, module)) {
            return support::unexpected(refused(reached, *reason));
        }
        if (module) {
            return real;
        }
        // The last name is the module itself, opened without O_DIRECTORY:
        // a link there is then looked at as a link, which is no regular file.
        reached /= names[i];
        const int directory = i + 1 < names.size() ? O_DIRECTORY : 0;
        int fd = -1;
        do {
            fd = ::openat(current->get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | directory);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return support::unexpected(failed(reached, errno));
        }
        current->reset(fd);
    }
}

}  // namespace kyv_cfg::pkcs11
