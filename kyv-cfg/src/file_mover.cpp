#include "kyv_cfg/file_mover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "debug_format.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg::file_mover {

Error::Error(Kind kind, std::filesystem::path path, support::IoError source)
    : kind_(kind), path_(std::move(path)), source_(std::make_shared<const support::IoError>(std::move(source))) {}

Error Error::copy(std::filesystem::path file, support::IoError source) {
    return Error(Kind::Copy, std::move(file), std::move(source));
}

Error Error::delete_file(std::filesystem::path file, support::IoError source) {
    return Error(Kind::Delete, std::move(file), std::move(source));
}

Error Error::create_dir(std::filesystem::path dir, support::IoError source) {
    return Error(Kind::CreateDir, std::move(dir), std::move(source));
}

std::string Error::message() const {
    const std::string path = support::lossy_path(path_);
    const std::string cause = detail::source_message(source_.get());
    switch (kind_) {
        case Kind::Copy:
            return "Could not copy file to " + path + ": " + cause;
        case Kind::Delete:
            return "Could not delete file " + path + ": " + cause;
        case Kind::CreateDir:
            return "Could not create directory " + path + ": " + cause;
    }
    return {};
}

std::string Error::debug() const {
    const std::string source = detail::debug_source(source_.get());
    switch (kind_) {
        case Kind::Copy:
            return detail::debug_struct("Copy", {{"file", detail::debug_path(path_)}, {"source", source}});
        case Kind::Delete:
            return detail::debug_struct("Delete", {{"file", detail::debug_path(path_)}, {"source", source}});
        case Kind::CreateDir:
            return detail::debug_struct("CreateDir", {{"dir", detail::debug_path(path_)}, {"source", source}});
    }
    return {};
}

std::string Error::description() const {
    switch (kind_) {
        case Kind::Copy:
            return "Error :: Copy";
        case Kind::Delete:
            return "Error :: Delete";
        case Kind::CreateDir:
            return "Error :: CreateDir";
    }
    return {};
}

}  // namespace kyv_cfg::file_mover

namespace kyv_cfg {

support::Result<void, support::IoError> copy_file_durably(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
    // Non-blocking, so that a FIFO in the source's place is refused below
    // instead of waiting for a writer; reads of a regular file never block.
    const support::Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0) {
        return support::unexpected(support::IoError::last());
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) {
        return support::unexpected(support::IoError::last());
    }
    if (!S_ISREG(st.st_mode)) {
        return support::unexpected(support::IoError(EINVAL, "the source path is not a regular file"));
    }
    const mode_t permissions = st.st_mode & 07777;
    // Not truncated on opening: a target that is the source itself (through
    // a symbolic link or a hard link) would lose its content, and then the
    // source would be removed.
    support::Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, permissions));
    if (target.get() < 0) {
        return support::unexpected(support::IoError::last());
    }
    struct stat target_st {};
    if (::fstat(target.get(), &target_st) != 0) {
        return support::unexpected(support::IoError::last());
    }
    if (target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino) {
        return support::unexpected(support::IoError(EINVAL, "the source and the target are the same file"));
    }
    if (::ftruncate(target.get(), 0) != 0) {
        return support::unexpected(support::IoError::last());
    }
    // Also when the target existed before, or the umask took bits away.
    if (::fchmod(target.get(), permissions) != 0) {
        return support::unexpected(support::IoError::last());
    }
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
        const ssize_t n = support::read_some(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        if (n == 0) {
            break;
        }
        if (auto r = support::write_all(target.get(), std::span(buffer.data(), static_cast<std::size_t>(n))); !r) {
            return r;
        }
    }
    if (::fsync(target.get()) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return target.close();
}

support::Result<void, file_mover::Error> FileMover::move_files() const {
    if (auto r = copy_files(); !r) {
        return r;
    }
    for (const auto& name : file_names) {
        const std::filesystem::path source = from_dir / name;
        if (::unlink(source.c_str()) != 0) {
            return support::unexpected(file_mover::Error::delete_file(source, support::IoError::last()));
        }
    }
    return {};
}

support::Result<void, file_mover::Error> FileMover::copy_files() const {
    std::error_code ec;
    std::filesystem::create_directories(to_dir, ec);
    if (ec) {
        return support::unexpected(file_mover::Error::create_dir(to_dir, support::IoError(ec.value())));
    }

    for (const auto& name : file_names) {
        const std::filesystem::path target = to_dir / name;
        if (auto r = copy_file_durably(from_dir / name, target); !r) {
            return support::unexpected(file_mover::Error::copy(target, std::move(r).error()));
        }
    }
    // The new directory entries must be on disk too before any source goes.
    if (!file_names.empty()) {
        if (auto r = support::sync_dir(to_dir); !r) {
            return support::unexpected(file_mover::Error::copy(to_dir, std::move(r).error()));
        }
    }
    return {};
}

}  // namespace kyv_cfg
