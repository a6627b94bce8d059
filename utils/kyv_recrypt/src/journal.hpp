// The journal of a re-encryption run, <data_dir>/kyv/kyv_recrypt.journal.
//
// Re-encrypting a file is the same operation in both directions (the old
// and the new key stream are both XORed in), so a file rewritten twice is
// back under the old key. A run that stops part-way (a crash, a power cut,
// Ctrl+C, a failing file) must therefore be continued, not started again.
// The journal makes that possible: its first line holds check values of the
// two master keys; for every rewritten file one line, written and flushed
// before the rewritten copy is renamed over the file, that names the file
// and the size and inode number of the copy, and one line once the copy is
// in place; a last line once the whole run has succeeded.
//
// Files are named relative to the data directory or to the lobref storage
// directory (FileKey), so the journal means the same files when the data
// directory has been moved or is reached through a symbolic link.
//
// Opening the journal of a new run (the caller holds the data directory's
// lock, so no other run writes it meanwhile):
//   - no journal, a finished one from another old key (or one that kept its
//     key), or an unfinished one of other keys in which no file was
//     rewritten: a new journal;
//   - an unfinished one of the same keys: the run continues it. Every file
//     it names must be one that the run's record would rewrite, else the
//     journal is refused as malformed; in a root run, each recorded copy to
//     be put in place, and the file it replaces, must be the data
//     directory's owner's alone (see support::Dir::check_file). What was
//     read is first written anew and flushed (a new file renamed over the
//     journal), since the lines read back may never have reached the disk:
//     the run that wrote them may have failed or been killed before its
//     flush, and after a failed flush the kernel may even take them for
//     written. Then rewritten copies whose rename did not happen are renamed,
//     those found in place are flushed in their directory (this run cannot
//     know whether the rename that put them there reached the disk), and a
//     file whose copy is neither beside it nor in its place is refused
//     (Undecidable);
//   - a finished one from the same old key to any new key: refused
//     (FinishedFromSameOldKey);
//   - an unfinished one of other keys with rewritten files: refused
//     (UnfinishedWithOtherKeys); the data is half under those keys;
//   - an unfinished one of the earlier journal format with rewritten files:
//     refused (UnfinishedOfEarlierVersion).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_cfg/master_key.hpp"
#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::journal {

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        Read,                        // path (the journal), source: I/O error
        Write,                       // path (the journal), source: I/O error
        FinishReplace,               // path (a rewritten file), source: I/O error
        Complete,                    // path (the journal), source: I/O error; every file was rewritten
        UnfinishedWithOtherKeys,     // path (the journal)
        FinishedFromSameOldKey,      // path (the journal)
        UnfinishedOfEarlierVersion,  // path (the journal)
        Undecidable,                 // path (a rewritten file)
    };

    static Error io(Kind kind, std::filesystem::path path, support::IoError source) {
        return Error(kind, std::move(path), std::move(source));
    }
    static Error state(Kind kind, std::filesystem::path path) { return Error(kind, std::move(path)); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// Check values of the two master keys: the first 8 bytes of a fixed block
// enciphered under each key. They tell the keys of two runs apart and reveal
// nothing of the keys.
struct KeyCheck {
    std::array<std::uint8_t, 8> old_key{};
    std::array<std::uint8_t, 8> new_key{};

    static KeyCheck of(const kyv_cfg::MasterKey& old_key, const kyv_cfg::MasterKey& new_key);
    bool operator==(const KeyCheck&) const = default;
};

// The temporary file beside `path` into which a rewrite writes: "." + its
// name + ".kyv_recrypt". Its name starts with a dot, so neither the data
// pass nor the lobref pass ever takes it for a file to rewrite.
std::filesystem::path temp_path(const std::filesystem::path& path);
// The same for the file name `name`.
std::string temp_name(std::string_view name);

// What a journal entry's path is relative to.
enum class Base {
    DataDir,        // the data directory
    LobrefStorage,  // the lobref storage directory
    Absolute,       // nothing: a canonical absolute path, for a file under neither
};

// A file as the journal names it.
struct FileKey {
    Base base = Base::DataDir;
    std::filesystem::path path;

    // The key of the entry `name` of the directory this key names.
    FileKey child(std::string_view name) const;
    auto operator<=>(const FileKey&) const = default;
};

// The two directories journal entries are relative to, as this run reaches
// them, each also known by its device and inode number, and open: the data
// directory that the run holds open, the storage directory (a path from the
// record, which the data directory's owner can write) following a link only
// where support::Links::FollowSafe allows, and used on the data directory's
// behalf (support::Dir::on_behalf_of: in a root run it must be the data
// directory's owner's or root's). Beneath both, a root run uses only what
// the data directory's owner owns (support::Owners::Owner). Their errors
// name no path (support::ErrorText::Bare): the messages that carry them do.
class Places {
public:
    Places(const support::Dir& data_dir, std::optional<std::filesystem::path> storage);
    // The same for the data directory at `data_dir`, opened now.
    Places(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> storage);

    // The key of directory `dir`: its path below the innermost of the two
    // directories that it lies in, found first by the path's text and then
    // by looking up each of its parents (so a moved or linked data directory
    // gives the same key); else its canonical path. Fails only when the
    // canonical path cannot be found.
    support::Result<FileKey, support::IoError> key(const std::filesystem::path& dir) const;

    // Where the file of `key` is now; none for a lobref entry when no storage
    // directory is recorded.
    std::optional<std::filesystem::path> path_of(const FileKey& key) const;

    // Opens the directory of `key` below its root, one name at a time,
    // following no link: the tree belongs to the data directory's owner, who
    // could plant one that leads anywhere. The one exception is a
    // tablespace, "pg_tblspc/<name>" below the data directory: that link is
    // followed where support::Links::FollowSafe allows. A key outside both
    // directories, or naming a root that could not be opened, fails.
    support::Result<support::Dir, support::IoError> open_dir(const FileKey& key) const;

private:
    struct Root {
        Base base;
        std::filesystem::path path;
        std::optional<std::pair<dev_t, ino_t>> id;
        // The open directory, or why it could not be opened.
        std::shared_ptr<const support::Dir> dir;
        std::optional<support::IoError> error;
    };
    std::vector<Root> roots_;
};

// A file whose rewritten copy is recorded, with the copy's size and inode number.
struct CopyRecord {
    FileKey file;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
};

// What the text of a journal says.
struct Contents {
    // The journal format: 1 (paths only, from an earlier version) or 2.
    int version = 0;
    // The text of the key check values.
    std::string keys;
    // Files whose copy was recorded, in journal order, and their line numbers.
    std::vector<CopyRecord> copies;
    std::vector<std::size_t> copy_lines;
    // Files whose copy was recorded in place afterwards, and their line numbers.
    std::vector<FileKey> renamed;
    std::vector<std::size_t> renamed_lines;
    // Version 1: the number of files recorded.
    std::size_t earlier_commits = 0;
    bool complete = false;
    // The length of its whole lines; a torn last line lies beyond.
    std::size_t whole_length = 0;
};

// Reads the text of a journal; a line that is not whole is left out, any
// malformed whole line is an error that names it.
support::Result<Contents, support::IoError> parse(std::string_view text);

// Which files the record of a run would have it rewrite, told the places of
// the run: a journal that is continued may name no other.
using Recorded = std::function<bool(const Places&, const FileKey&)>;

class Journal {
public:
    static std::filesystem::path file_path(const std::filesystem::path& data_dir);

    // Opens the journal for a run with these keys (see above) on this data
    // directory and lobref storage directory: read, then start.
    static support::Result<Journal, Error> open(const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& storage,
                                                const KeyCheck& keys, const Recorded& recorded);
    // Reads the journal and decides what the run does with it, without
    // writing anything; is_done() then tells the files that it records. The
    // journal and its directory are reached beneath the data directory that
    // the run holds open, following a link only at the directory (kyv/, as
    // kyv_cfg::open_group_subdir allows), and must be a regular file and a
    // directory. `recorded` tells the files that the run's record would
    // rewrite.
    static support::Result<Journal, Error> read(const support::Dir& data_dir,
                                                const std::optional<std::filesystem::path>& storage,
                                                const KeyCheck& keys, const Recorded& recorded);
    // The same for the data directory at `data_dir`, opened now.
    static support::Result<Journal, Error> read(const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& storage,
                                                const KeyCheck& keys, const Recorded& recorded);
    // Writes the journal that read() decided on, flushed, and puts the
    // copies of an interrupted run in place. Removes the temporary files that
    // an earlier run, killed while it wrote a new journal, left behind.
    // What this creates takes the owner of the journal's directory.
    support::Result<void, Error> start();

    Journal(Journal&&) noexcept = default;
    Journal& operator=(Journal&&) noexcept = default;

    const std::filesystem::path& path() const noexcept { return path_; }
    // How this run's files are named in the journal.
    const Places& places() const noexcept { return places_; }
    // True when the run continues an interrupted one.
    bool resumed() const noexcept { return resumed_; }
    // When the finished re-encryption whose journal this run replaces was
    // recorded as complete (the journal's last change); none when there was
    // no such journal.
    const std::optional<struct timespec>& finished_at() const noexcept { return finished_at_; }
    // True when `file` has been rewritten in this or an earlier run.
    bool is_done(const FileKey& file) const;
    // Records that the rewritten copy of `file` (of `size` bytes and inode
    // number `inode`) is complete and about to replace it; flushed to disk
    // before it returns.
    support::Result<void, Error> commit(const FileKey& file, std::uint64_t size, std::uint64_t inode);
    // The same for several copies at once, with one write and one flush.
    support::Result<void, Error> commit(std::span<const CopyRecord> copies);
    // Records that the copy of `file` has been renamed into place and its
    // directory flushed. Not flushed by itself: without this line a later
    // run finds the copy in place by its inode number.
    support::Result<void, Error> renamed(const FileKey& file);
    // The same for several files at once, with one write.
    support::Result<void, Error> renamed(std::span<const FileKey> files);
    // Records that the whole run succeeded (Complete when that fails).
    support::Result<void, Error> complete();

private:
    Journal(std::filesystem::path path, Places places, support::Dir dir)
        : path_(std::move(path)), places_(std::move(places)), dir_(std::move(dir)) {}

    // Appends `line`, flushed when asked; `failure` is the error's kind.
    support::Result<void, Error> append(const std::string& line, bool flush, Error::Kind failure = Error::Kind::Write);
    // Puts the recorded copy of an interrupted run in place, or finds it there.
    support::Result<void, Error> finish(const CopyRecord& copy);
    // Checks, before anything is written, what the journal read would have
    // the run do: every file it names is one `recorded` accepts, and in a
    // root run every copy to be put in place, and its file, may be used.
    support::Result<void, Error> check_entries(const Contents& contents, const Recorded& recorded) const;

    std::filesystem::path path_;
    Places places_;
    // The journal's directory, and the journal once started.
    support::Dir dir_;
    support::Fd fd_;
    std::set<FileKey> done_;
    bool resumed_ = false;
    std::optional<struct timespec> finished_at_;
    // What start() writes as the journal, and the recorded copies it puts in place.
    std::string text_;
    std::vector<CopyRecord> unfinished_;
};

}  // namespace kyv_recrypt::journal
