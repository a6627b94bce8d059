#include "kyv_cfg/file_mover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg::file_mover {

const Error::Members Error::kMembers = {
    {.name = "Copy",
     .text = "Could not copy file to",
     .form = support::DebugForm::Struct,
     .path_name = "file",
     .text_shows_path = true},
    {.name = "Delete",
     .text = "Could not delete file",
     .form = support::DebugForm::Struct,
     .path_name = "file",
     .text_shows_path = true},
    {.name = "CreateDir",
     .text = "Could not create directory",
     .form = support::DebugForm::Struct,
     .path_name = "dir",
     .text_shows_path = true},
};

}  // namespace kyv_cfg::file_mover

namespace kyv_cfg {

support::Result<void, support::IoError> copy_file_durably(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
    // Non-blocking, so that a FIFO in the source's place is refused below
    // instead of waiting for a writer; reads of a regular file never block.
    auto source = support::open_file(from, O_RDONLY | O_NONBLOCK);
    if (!source) {
        return support::unexpected(std::move(source).error());
    }
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) {
        return support::unexpected(support::IoError::last());
    }
    if (!S_ISREG(st.st_mode)) {
        return support::unexpected(support::IoError(EINVAL, "the source path is not a regular file"));
    }
    const mode_t permissions = st.st_mode & 07777;
    // Not truncated on opening: a target that is the source itself (through
    // a symbolic link or a hard link) would lose its content, and then the
    // source would be removed. Never through a link at the target's name, and
    // never waiting for a reader of a FIFO there.
    auto target = support::open_file(to, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, permissions);
    if (!target) {
        return support::unexpected(std::move(target).error());
    }
    struct stat target_st {};
    if (::fstat(target->get(), &target_st) != 0) {
        return support::unexpected(support::IoError::last());
    }
    if (!S_ISREG(target_st.st_mode)) {
        return support::unexpected(support::IoError(EINVAL, "the target path is not a regular file"));
    }
    if (target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino) {
        return support::unexpected(support::IoError(EINVAL, "the source and the target are the same file"));
    }
    if (::ftruncate(target->get(), 0) != 0) {
        return support::unexpected(support::IoError::last());
    }
    // Also when the target existed before, or the umask took bits away.
    if (::fchmod(target->get(), permissions) != 0) {
        return support::unexpected(support::IoError::last());
    }
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
        const ssize_t n = support::read_some(source->get(), buffer.data(), buffer.size());
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        if (n == 0) {
            break;
        }
        if (auto r = support::write_all(target->get(), std::span(buffer.data(), static_cast<std::size_t>(n))); !r) {
            return r;
        }
    }
    if (::fsync(target->get()) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return target->close();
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
