// Moving the files of a key group from one directory to another: every file is
// copied and flushed to disk before any source is removed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::file_mover {

// file_mover::Error
class Error final : public support::Error {
public:
    enum class Kind {
        Copy,       // file: the target path, source
        Delete,     // file: the source path, source
        CreateDir,  // dir: to_dir, source
    };

    static Error copy(std::filesystem::path file, support::IoError source);
    static Error delete_file(std::filesystem::path file, support::IoError source);
    static Error create_dir(std::filesystem::path dir, support::IoError source);

    Kind kind() const noexcept { return kind_; }
    // Copy, Delete: `file`; CreateDir: `dir`.
    const std::filesystem::path& path() const noexcept { return path_; }
    const support::IoError& io_error() const noexcept { return *source_; }

    std::string message() const override;
    const support::Error* source() const override { return source_.get(); }
    std::string debug() const override;
    std::string description() const override;

private:
    Error(Kind kind, std::filesystem::path path, support::IoError source);

    Kind kind_;
    std::filesystem::path path_;
    std::shared_ptr<const support::IoError> source_;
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
// the source's place is refused without waiting; so is a target that is the
// source itself.
support::Result<void, support::IoError> copy_file_durably(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

}  // namespace kyv_cfg
