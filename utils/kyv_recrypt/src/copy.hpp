// The rewritten copy of one file: the file it is made from, the copy beside
// it while it is written, and the finished copy waiting to be put in place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "flusher.hpp"
#include "journal.hpp"
#include "support/dir.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::rewrite {

class CommitError;

// A directory whose files are rewritten, open: every name in it is reached
// through its descriptor (so a directory swapped for a link meanwhile
// changes nothing elsewhere), and its path names it in messages. Shared by
// the copies made in it until they are in place.
using DirectoryRef = std::shared_ptr<const support::Dir>;

// Opens the directory at `path` as the path leads (links and all): for
// directories that the caller trusts. Its errors name no path
// (support::ErrorText::Bare): the messages that carry them do.
support::Result<DirectoryRef, support::IoError> open_directory(const std::filesystem::path& path);

// A file opened for rewriting: an existing regular file (not a symbolic
// link), open for reading and writing without blocking.
class SourceFile {
public:
    // The entry `name` of `dir`.
    static support::Result<SourceFile, support::IoError> open(const support::Dir& dir, const std::string& name);
    // The file at `path`, whose directory the caller trusts.
    static support::Result<SourceFile, support::IoError> open(const std::filesystem::path& path);

    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(status_.st_size); }
    int fd() const noexcept { return fd_.get(); }
    const struct stat& status() const noexcept { return status_; }

    // Fails when the file's length is no longer what it was when it was
    // opened: a copy of it would be cut or padded.
    support::Result<void, support::IoError> check_unchanged() const;
    // Gives up the descriptor.
    support::Fd release() && noexcept { return std::move(fd_); }

private:
    SourceFile(support::Fd fd, const struct stat& status) : fd_(std::move(fd)), status_(status) {}

    support::Fd fd_;
    struct stat status_;
};

// Why a copy could not be made.
struct Failure {
    enum class Kind {
        Read,       // reading the file (cause set)
        Write,      // making, writing or flushing the copy (cause set)
        Transform,  // the transform refused a chunk
    };
    Kind kind;
    std::optional<support::IoError> cause;
};

// The copy of the file `name` of a directory while it is made and until it
// is in place: the temporary file journal::temp_name(name) beside it,
// created anew (never through a link) relative to the directory's
// descriptor, with the file's owner and permission bits. Dropped before it
// is kept, it is closed and removed.
class CopyFile {
public:
    // Creates the copy of the file `name` of `dir`, whose status is
    // `source`. A copy left by a run that stopped before recording it is
    // stale and made anew.
    static support::Result<CopyFile, support::IoError> create(DirectoryRef dir, std::string name,
                                                              const struct stat& source);

    CopyFile(CopyFile&& other) noexcept;
    CopyFile& operator=(CopyFile&&) = delete;
    CopyFile(const CopyFile&) = delete;
    ~CopyFile();

    const support::Dir& dir() const noexcept { return *dir_; }
    // The copy's descriptor, until it is taken.
    int fd() const noexcept { return out_.get(); }
    support::Fd take_fd() noexcept { return std::move(out_); }
    // The copy's inode number, by which a later run knows it.
    std::uint64_t inode() const noexcept { return inode_; }
    // The path of the file it replaces, for messages.
    std::filesystem::path path() const { return *dir_ / name_; }

    // From now on the copy may be recorded in the journal, so it must stay
    // until it is in place.
    void keep() noexcept { kept_ = true; }
    // Renames the copy over its file.
    support::Result<void, support::IoError> rename_over();

private:
    CopyFile(DirectoryRef dir, std::string name, std::string temp, support::Fd out) noexcept
        : dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)), out_(std::move(out)) {}

    DirectoryRef dir_;
    std::string name_;
    // The copy's name; empty once it is in place (or moved away).
    std::string temp_;
    support::Fd out_;
    std::uint64_t inode_ = 0;
    bool kept_ = false;
};

// Writes `data` at `offset` of the copy `fd` and starts writing it to disk,
// so that the flush at the commit finds little left to write.
support::Result<void, support::IoError> write_part(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// A finished copy beside its file, not yet in place. Released without a
// commit, the copy is removed and the file stays as it was.
class Replacement {
public:
    // The finished copy `copy` of `size` bytes. `flushing` is the flush of
    // the copy that was started already, if any; else the copy's descriptor
    // is flushed by the commit. `old` is the file that the copy replaces,
    // held open past the rename so that freeing its blocks is left to
    // `flusher`, which closes it then (empty when descriptors run short).
    Replacement(CopyFile copy, std::uint64_t size, std::future<FlushResult> flushing, support::Fd old,
                std::shared_ptr<Flusher> flusher);
    Replacement(Replacement&& other) noexcept = default;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    ~Replacement();

    // Puts the copy in place as a batch of one: records it in `journal`
    // under `journal_key`, renames it over the file, flushes the directory
    // and records that the copy is in place.
    support::Result<void, CommitError> commit(journal::Journal& journal, const journal::FileKey& journal_key) &&;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t inode() const noexcept { return copy_.inode(); }
    const support::Dir& dir() const noexcept { return copy_.dir(); }

    // The steps of a commit (see Batch::commit).
    // True while the copy waits for a flush that has not been started.
    bool unflushed() const noexcept { return !flushing_.valid() && copy_.fd() >= 0; }
    // Hands the copy's flush to the flusher.
    void start_flush();
    // Waits for the copy's flush, or flushes it here when none was started.
    FlushResult flushed();
    // See CopyFile::keep.
    void keep() noexcept { copy_.keep(); }
    // Renames the copy over its file; the replaced file is closed by the flusher.
    support::Result<void, support::IoError> put_in_place();

private:
    CopyFile copy_;
    std::filesystem::path path_;
    std::uint64_t size_;
    std::future<FlushResult> flushing_;
    support::Fd old_;
    std::shared_ptr<Flusher> flusher_;
};

}  // namespace kyv_recrypt::rewrite
