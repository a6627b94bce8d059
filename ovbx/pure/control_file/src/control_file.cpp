/*
 * Opens global/pg_control through descriptors beneath the data directory, refuses a caller who may
 * not write it, and copies its first 8192 bytes into a ControlFile. db_state and system_identifier
 * decode fields from that in-memory copy alone, so later changes to the file do not affect them.
 * database_state and is_database_normal_shutdown open and read the file afresh on each call and
 * map the result, passing any Error through unchanged. Error texts are built only when asked for,
 * by catalog lookup through the kMembers table.
 */
#include "ovbx/pure/control_file/control_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "phrasebook/phrasebook.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace ovbx::pure::control_file {
namespace {

// The error's path goes to the catalog as the argument "path", which fills {$path} in the message
// texts.
std::string localized(std::string_view id, const Error& e) {
    return phrasebook::Phrasebook::phrasebook(id, {{"path", support::lossy_path(e.path())}});
}

// Succeeds when this process's effective user may write the open file `fd`,
// as an open for writing would judge (a read-only file system included),
// without opening it so.
support::Result<void, support::IoError> require_write_access(int fd) {
    // AT_EMPTY_PATH with "" tests the descriptor itself rather than a name, so a rename after
    // opening cannot change which file is judged. AT_EACCESS uses the effective IDs, as an open
    // would.
    if (::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
        return {};
    }
    // The error is taken at once, before any other call can overwrite errno.
    const support::IoError refused = support::IoError::last();
    // A kernel without faccessat2 (before 5.8), or a seccomp filter that does
    // not know it, rejects the call itself; the descriptor's entry in /proc
    // leads to the same file.
    if (refused.code() != EINVAL && refused.code() != ENOSYS && refused.code() != EPERM) {
        // Any other code, such as EACCES or EROFS, is a real refusal and is returned as it stands.
        return support::unexpected(refused);
    }
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a link to the open file, and faccessat follows it, so the same file is
    // judged.
    if (::faccessat(AT_FDCWD, entry.c_str(), W_OK, AT_EACCESS) == 0) {
        return {};
    }
    const support::IoError fallback = support::IoError::last();
    // Without /proc there is nothing better to say than the first answer.
    return support::unexpected(fallback.code() == ENOENT ? refused : fallback);
}

// The unsigned little-endian number of sizeof(T) bytes at `offset`.
template <class T>
T little_endian(const std::vector<std::uint8_t>& bytes, std::size_t offset) noexcept {
    // Bytes are folded in from the highest offset down. For example, 01 02 03 04 read as
    // std::uint32_t give 0x04030201. The caller must keep offset + sizeof(T) within the vector;
    // both fields used here lie well inside its 8192 bytes.
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<T>(value << 8U) | bytes[offset + i];
    }
    return value;
}

}  // namespace

// The entries are listed in the order of Kind's members. Only ReadControlFileData appends its
// cause, after ": ".
const Error::Members Error::kMembers = {
    {.name = "ReadControlFileData",
     .message =
         [](const Error& e) { return localized("control_file__read_control_file_err", e) + ": " + e.cause_message(); },
     .form = support::DebugForm::Struct},
    {.name = "WrongControlFile",
     .message = [](const Error& e) { return localized("control_file__wrong_control_file", e); },
     .form = support::DebugForm::Struct},
    {.name = "CannotMapFile",
     .message = [](const Error& e) { return localized("control_file__map_file_err", e); },
     .form = support::DebugForm::Struct},
};

support::Result<ControlFile, Error> ControlFile::open(const support::Dir& data_dir) {
    // This path serves only for naming the file in errors; the opens below go through descriptors
    // and never through this text.
    std::filesystem::path path = data_dir.path() / "global" / "pg_control";
    // failed moves `path` away, so at most one error may be built from it on any return path.
    const auto failed = [&path](support::IoError cause) {
        return support::unexpected(Error::read_control_file_data(std::move(path), std::move(cause)));
    };

    auto global = data_dir.open_dir("global");
    if (!global) {
        return failed(std::move(global).error());
    }
    struct stat status {};
    // status is filled for the file that was opened, so the size check below judges the same file
    // that fd reads.
    auto opened = global->open_regular("pg_control", O_RDONLY, status);
    if (!opened) {
        return failed(std::move(opened).error());
    }
    const support::Fd fd = std::move(opened).value();
    if (auto writable = require_write_access(fd.get()); !writable) {
        return failed(std::move(writable).error());
    }

    // A 4096-byte file, or an empty one, stops here as WrongControlFile without any read.
    if (status.st_size < static_cast<off_t>(kMinControlFileSize)) {
        return support::unexpected(Error::wrong_control_file(std::move(path)));
    }
    // Only the first 8192 bytes are read; a longer file is accepted and the rest is ignored.
    std::vector<std::uint8_t> bytes(kMinControlFileSize);
    if (auto read = support::pread_exact(fd.get(), bytes, 0); !read) {
        // Code 0: the file ended early, as when it shrank after its size was taken.
        if (read.error().code() == 0) {
            return support::unexpected(Error::wrong_control_file(std::move(path)));
        }
        return failed(std::move(read).error());
    }
    return ControlFile(std::move(bytes), std::move(path));
}

support::Result<ControlFile, Error> ControlFile::open(const std::filesystem::path& data_dir) {
    // An error here still names global/pg_control under the given path, so both overloads report
    // the same file.
    auto dir = support::Dir::open(data_dir);
    if (!dir) {
        return support::unexpected(
            Error::read_control_file_data(data_dir / "global" / "pg_control", std::move(dir).error()));
    }
    return open(*dir);
}

DBState ControlFile::db_state() const noexcept {
    // The word is read unsigned and then cast, so stored bytes FF FF FF FF become -1, which
    // from_raw maps to Unknown.
    return DBState::from_raw(static_cast<std::int32_t>(little_endian<std::uint32_t>(bytes_, kStateOffset)));
}

std::uint64_t ControlFile::system_identifier() const noexcept {
    return little_endian<std::uint64_t>(bytes_, kSystemIdentifierOffset);
}

support::Result<DBState, Error> database_state(const support::Dir& data_dir) {
    // Nothing is cached: every call opens and reads the file again.
    return ControlFile::open(data_dir).transform([](const ControlFile& file) { return file.db_state(); });
}

support::Result<DBState, Error> database_state(const std::filesystem::path& data_dir) {
    return ControlFile::open(data_dir).transform([](const ControlFile& file) { return file.db_state(); });
}

support::Result<bool, Error> is_database_normal_shutdown(const support::Dir& data_dir) {
    // Only Shutdowned gives true; ShutdownedInRecovery and Unknown give false.
    return database_state(data_dir).transform([](DBState state) { return state.is_normal_shutdown(); });
}

support::Result<bool, Error> is_database_normal_shutdown(const std::filesystem::path& data_dir) {
    return database_state(data_dir).transform([](DBState state) { return state.is_normal_shutdown(); });
}

}  // namespace ovbx::pure::control_file
