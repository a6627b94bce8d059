// Reading the cluster state and system identifier from
// <data_dir>/global/pg_control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ovbx/pure/control_file/dbstate.hpp"
#include "ovbx/pure/control_file/locale.hpp"
#include "support/dir.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace ovbx::pure::control_file {

// The control file's failures. Display texts come from the message catalogs
// (see locale::setup_phrasebook) in the process's language.
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        // The file could not be opened (a link or anything but a regular file
        // is not) or read, or this user may not write it.
        ReadControlFileData,
        // The file is shorter than 8192 bytes (also: an empty file).
        WrongControlFile,
        // Raised by nothing now that the file is read rather than mapped; the
        // member and its text stay in the error's table.
        CannotMapFile,
    };

    // Display texts: ReadControlFileData its message, ": " and the OS
    // error's text; WrongControlFile, CannotMapFile the message alone.
    static Error read_control_file_data(std::filesystem::path path, support::IoError source) {
        return Error(Kind::ReadControlFileData, std::move(path), std::move(source));
    }
    static Error wrong_control_file(std::filesystem::path path) {
        return Error(Kind::WrongControlFile, std::move(path));
    }
    static Error cannot_map_file(std::filesystem::path path, support::IoError source) {
        return Error(Kind::CannotMapFile, std::move(path), std::move(source));
    }

    const std::filesystem::path& path() const noexcept { return *ModuleError::path(); }
    // The OS error of ReadControlFileData and CannotMapFile; null otherwise.
    const support::IoError* io_error() const noexcept { return source_as<support::IoError>(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// The smallest control file that is accepted; the reader reads this much.
inline constexpr std::size_t kMinControlFileSize = 8192;
// Where the system identifier (unsigned 64-bit little-endian) lies.
inline constexpr std::size_t kSystemIdentifierOffset = 0;
// Where the state word (signed 32-bit little-endian) lies.
inline constexpr std::size_t kStateOffset = 16;

// The first kMinControlFileSize bytes of a control file, read once: what
// happens to the file afterwards does not change them.
class ControlFile {
public:
    // Reads global/pg_control beneath the open data directory `data_dir`:
    // "global" and "pg_control" are opened without following a link,
    // pg_control only as a regular file, without waiting on a FIFO or a
    // device and only for reading. A user who may not write the file is
    // refused all the same (ReadControlFileData with EACCES), so that only
    // one who may change the cluster gets its state. Errors name the file
    // by the directory's path.
    static support::Result<ControlFile, Error> open(const support::Dir& data_dir);
    // The same for the data directory at `data_dir` (links in that path are
    // followed: the caller named it).
    static support::Result<ControlFile, Error> open(const std::filesystem::path& data_dir);

    DBState db_state() const noexcept;
    // The cluster's system identifier, which every server of the cluster
    // reports as its own.
    std::uint64_t system_identifier() const noexcept;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    ControlFile(std::vector<std::uint8_t> bytes, std::filesystem::path path) noexcept
        : bytes_(std::move(bytes)), path_(std::move(path)) {}

    std::vector<std::uint8_t> bytes_;
    std::filesystem::path path_;
};

// The cluster state of the data directory.
support::Result<DBState, Error> database_state(const support::Dir& data_dir);
support::Result<DBState, Error> database_state(const std::filesystem::path& data_dir);
// True exactly when the cluster was shut down cleanly.
support::Result<bool, Error> is_database_normal_shutdown(const support::Dir& data_dir);
support::Result<bool, Error> is_database_normal_shutdown(const std::filesystem::path& data_dir);

}  // namespace ovbx::pure::control_file
