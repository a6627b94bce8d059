// Reading the cluster state from <data_dir>/global/pg_control.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "ovbx/pure/control_file/dbstate.hpp"
#include "ovbx/pure/control_file/locale.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace ovbx::pure::control_file {

// The control file's failures. Display texts come from the message catalogs
// (see locale::setup_phrasebook) in the process's language.
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        // The file could not be opened for reading and writing.
        ReadControlFileData,
        // The file is shorter than 8192 bytes.
        WrongControlFile,
        // The file could not be mapped (also: an empty file).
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

// The smallest control file that is accepted.
inline constexpr std::size_t kMinControlFileSize = 8192;
// Where the state word (signed 32-bit little-endian) lies.
inline constexpr std::size_t kStateOffset = 16;

// The open control file: a mapping of the whole file, released with the
// object. The mapping is only read.
class ControlFile {
public:
    // Opens and maps <data_dir>/global/pg_control.
    static support::Result<ControlFile, Error> open(const std::filesystem::path& data_dir);

    ControlFile(const ControlFile&) = delete;
    ControlFile& operator=(const ControlFile&) = delete;
    ControlFile(ControlFile&& other) noexcept;
    ControlFile& operator=(ControlFile&& other) noexcept;
    ~ControlFile();

    DBState db_state() const noexcept;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    ControlFile(void* map, std::size_t size, std::filesystem::path path) noexcept
        : map_(map), size_(size), path_(std::move(path)) {}
    void release() noexcept;

    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::filesystem::path path_;
};

// The cluster state of the data directory.
support::Result<DBState, Error> database_state(const std::filesystem::path& data_dir);
// True exactly when the cluster was shut down cleanly.
support::Result<bool, Error> is_database_normal_shutdown(const std::filesystem::path& data_dir);

}  // namespace ovbx::pure::control_file
