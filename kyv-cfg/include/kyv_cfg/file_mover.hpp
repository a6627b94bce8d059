// Moving the files of a key group from one directory to another: every file is
// copied and flushed to disk before any source is removed, and a move that
// was stopped at any point is finished by making it again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/dir.hpp"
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

// The files of a key group on their way from one directory to another.
//
// Every file is reached by its name in an open directory: a symbolic link is
// never followed, only a regular file is read (without waiting on a FIFO),
// and none is read that is longer than any file of a group can be (1 MiB).
// A target is written through a flushed temporary renamed over its name
// (support::Dir::replace), so that it is either the old file or the whole
// copy. A target that already is an equal copy (content and permission bits,
// not the source file itself) is kept: a move that was stopped at any point
// goes on where it stood when it is made again, and copies nothing twice.
//
// The first name is the file that lists the others (a group's kyv.toml): no
// target directory ever lists a file of another group. Before any other
// target changes, the target's first file is removed; it is written last,
// once every other file is in place and on disk. The sources are removed
// first file first, and the first file's removal is on disk before another
// source goes, so that a move whose sources are partly gone, also after a
// power failure, is told by its listing: the first file in the target
// directory, and no longer in the source directory.
class FileMover {
public:
    std::filesystem::path from_dir;
    std::filesystem::path to_dir;
    // Names relative to both directories, in order, the listing first.
    std::vector<std::filesystem::path> file_names;
    // The content of the first file as the caller read it (a group's
    // kyv.toml as its Config was read from), when it did: that text is
    // written as it stands, with the permission bits of the source file where
    // there is one, so that the listing matches the names. Without it the
    // source file is copied like the others.
    std::optional<std::string> listing = std::nullopt;

    // Creates `to_dir` with its parents, copies every file and only then
    // removes the sources (copy_files, remove_sources). Stops at the first
    // failure; nothing is rolled back: after Copy or CreateDir every file is
    // still in `from_dir`, after Delete every file is in `to_dir`.
    support::Result<void, file_mover::Error> move_files() const;
    // The same beneath directories that the caller holds open (`from_dir` and
    // `to_dir` name them in messages).
    support::Result<void, file_mover::Error> move_files(const support::Dir& from, const support::Dir& to) const;

    // The first half of a move: makes `to` hold an equal copy of every file,
    // each flushed to disk together with `to`, whether this call or an
    // earlier one wrote it. Every source is read, and must be whole, before
    // any target changes: a source that cannot be read is Copy naming its
    // target, and nothing has changed. A source that is gone counts as copied
    // only in a move that was removing its sources: the first source gone,
    // `to` holding the listing, and the file there. Directories that are one
    // and the same are refused (Copy naming the first target).
    support::Result<void, file_mover::Error> copy_files(const support::Dir& from, const support::Dir& to) const;

    // The reading that copy_files does before it changes anything, alone:
    // Copy naming the target of the first source that cannot be read.
    support::Result<void, file_mover::Error> check_sources(const support::Dir& from) const;

    // The second half: removes the sources, each only when `to` holds an
    // equal copy, flushed (else Delete with EEXIST, and nothing is removed);
    // a source that is gone already is passed over. The first file goes
    // first and `from` is flushed before any other source is removed, and
    // once more after them, so that every removal (an earlier run's too) is
    // on disk when it returns. A failed flush is Delete naming the first file
    // (the first flush) or the first other source it removed (the second).
    // Directories that are one and the same are refused.
    support::Result<void, file_mover::Error> remove_sources(const support::Dir& from, const support::Dir& to) const;

    // True when `to` holds the listing and a copy of every other source with
    // equal content (all sources there); reads only.
    bool copied(const support::Dir& from, const support::Dir& to) const;
};

}  // namespace kyv_cfg
