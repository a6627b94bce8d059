// Moving the files of a key group from one directory to another: every file is
// copied and flushed to disk before any source is removed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::file_mover {

// file_mover::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        Copy,       // path (shown as `file`): the target path, source
        Delete,     // path (shown as `file`): the source path, source
        CreateDir,  // path (shown as `dir`): to_dir, source
    };

    static Error copy(std::filesystem::path file, support::IoError source) {
        return Error(Kind::Copy, std::move(file), std::move(source));
    }
    static Error delete_file(std::filesystem::path file, support::IoError source) {
        return Error(Kind::Delete, std::move(file), std::move(source));
    }
    static Error create_dir(std::filesystem::path dir, support::IoError source) {
        return Error(Kind::CreateDir, std::move(dir), std::move(source));
    }

    // Every member has path() and this cause.
    const support::IoError& io_error() const noexcept { return *source_as<support::IoError>(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

}  // namespace kyv_cfg::file_mover

namespace kyv_cfg {

class FileMover {
public:
    std::filesystem::path from_dir;
    std::filesystem::path to_dir;
    // Names relative to both directories, moved in this order.
    std::vector<std::filesystem::path> file_names;

    // Creates `to_dir` with its parents, copies every file (content and
    // permission bits, flushed to disk together with `to_dir`), and only then
    // removes the sources. Stops at the first failure; nothing is rolled back.
    support::Result<void, file_mover::Error> move_files() const;

    // The first half of move_files: creates `to_dir`, copies every file and
    // flushes `to_dir`; no source is removed.
    support::Result<void, file_mover::Error> copy_files() const;
};

// Copies a regular file's content and permission bits over `to` (created or
// truncated) and flushes the copy to disk. A FIFO or other special file in
// the source's or the target's place is refused without waiting, a link at
// the target's name is not followed, and a target that is the source itself
// is refused.
support::Result<void, support::IoError> copy_file_durably(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

}  // namespace kyv_cfg
