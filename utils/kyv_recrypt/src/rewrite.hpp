// Rewriting files without ever leaving a half-rewritten file behind.
//
// The transformed copy of a file is written into a temporary file beside it
// (journal::temp_path). Copies are put in place in batches (Batch): each copy
// is flushed to disk and so are their directories, the batch is recorded in
// the run's journal with each copy's size and inode number (one flush), the
// copies are renamed over their files, each directory is flushed once more
// and the renames are recorded. A crash, a full disk or a failing transform
// before a copy's journal line leaves its file as it was (the copy is removed
// or, after a crash, replaced by the next run); after it, the next run puts
// the recorded copy in place or finds it there. The copy keeps the file's
// permission bits and owner.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "journal.hpp"
#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_recrypt::rewrite {

class Copier;

// A few threads that flush finished copies to disk while the caller goes on
// with the next file, and close the files that copies have replaced (whose
// blocks the file system frees then, which can take as long as a flush).
// Flushes from several threads at once share the disk's cache flushes.
// What is queued is always done, also when the Flusher ends.
class Flusher {
public:
    static constexpr std::size_t thread_count = 4;

    // Starts the threads; when none can be started, each call below does
    // its work before it returns.
    Flusher();
    // Does what is queued, then ends the threads.
    ~Flusher();
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Flushes the file of `fd` to disk and closes it; the first error.
    std::future<std::optional<support::IoError>> flush(support::Fd fd);
    // The same, with the result given to `done`.
    void flush(support::Fd fd, std::promise<std::optional<support::IoError>> done);
    // Closes `fd`.
    void close(support::Fd fd);

private:
    struct Job {
        support::Fd fd;
        // Set for a flush: where its result goes.
        std::optional<std::promise<std::optional<support::IoError>>> done;
    };
    static void run(Job& job) noexcept;
    void work() noexcept;
    void submit(Job job);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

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

// The failure to put a finished copy in place. The run cannot go on after it.
class CommitError final : public support::ModuleError<CommitError> {
public:
    static constexpr std::string_view kTypeName = "CommitError";
    enum class Kind {
        Journal,  // source: journal::Error (its text alone)
        Replace,  // path, source: I/O error
    };

    static CommitError journal(journal::Error source) { return CommitError(Kind::Journal, std::move(source)); }
    static CommitError replace(std::filesystem::path path, support::IoError source) {
        return CommitError(Kind::Replace, std::move(path), std::move(source));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// Chunks passed to a transform: `chunk_size` bytes each (the last may be
// shorter), with their byte offset in the file.
using Transform = std::function<bool(std::span<std::uint8_t> chunk, std::uint64_t offset)>;

// A finished copy beside its file, not yet in place. Released without a
// commit, the copy is removed and the file stays as it was.
class Replacement {
public:
    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    ~Replacement();

    // Puts the copy in place as a batch of one: records it in `journal`
    // under `journal_key`, renames it over the file, flushes the directory
    // and records that the copy is in place.
    support::Result<void, CommitError> commit(journal::Journal& journal, const journal::FileKey& journal_key) &&;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t size() const noexcept { return size_; }

private:
    friend class Batch;
    friend support::Result<Replacement, Failure> write_copy(const DirectoryRef&, const std::string&, const SourceFile&,
                                                            std::size_t, const Transform&, Copier&);
    Replacement(DirectoryRef dir, std::string name, std::string temp)
        : dir_(std::move(dir)), path_(*dir_ / name), name_(std::move(name)), temp_(std::move(temp)) {}

    // The file's directory, its path (for messages), its name and the
    // copy's name there; the copy's name is empty once it is in place.
    DirectoryRef dir_;
    std::filesystem::path path_;
    std::string name_;
    std::string temp_;
    // The copy, open until it has been flushed; or handed to `flusher_`,
    // which flushes and closes it and reports through `flushed_`.
    support::Fd out_;
    std::future<std::optional<support::IoError>> flushed_;
    // The file that the copy replaces, held open past the rename so that
    // freeing its blocks is left to `flusher_`, which closes it after.
    support::Fd old_;
    std::shared_ptr<Flusher> flusher_;
    // The copy's size and inode number, by which a later run knows it.
    std::uint64_t size_ = 0;
    std::uint64_t inode_ = 0;
    // The copy may be recorded in the journal, so it must stay until it is in place.
    bool recorded_ = false;
};

// Finished copies waiting to be put in place together, in the order they
// were made. A batch dropped without a commit removes its copies.
class Batch {
public:
    // When a batch is full. Each copy holds descriptors until it is in place
    // (see Copier::batch_files), so the count also bounds the descriptors
    // held; a batch of a Copier holds no more copies than its limit allows.
    static constexpr std::size_t max_files = 128;
    static constexpr std::uint64_t max_bytes = std::uint64_t{256} << 20;

    Batch() = default;
    // A batch of at most `files` copies (1 to max_files).
    explicit Batch(std::size_t files) : files_(std::clamp<std::size_t>(files, 1, max_files)) {}

    void add(Replacement copy, journal::FileKey key);
    bool empty() const noexcept { return entries_.empty(); }
    bool full() const noexcept { return entries_.size() >= files_ || bytes_ >= max_bytes; }
    // True when the batch holds a copy of the file of `key`.
    bool holds(const journal::FileKey& key) const;

    // A copy that could not be flushed (Failure::Kind::Write): the callback
    // is told its file and the failure. When it returns true, the copy is
    // dropped and the others go on; when false, that copy and all after it
    // are dropped and only those before it are put in place.
    using OnFailure = std::function<bool(const std::filesystem::path& path, Failure failure)>;

    // Flushes the copies and their directories, records them in `journal`
    // with one flush, renames them over their files, flushes each directory
    // once and records the renames. Empties the batch. After an error the
    // run cannot go on; the copies recorded stay for the next run.
    support::Result<void, CommitError> commit(journal::Journal& journal, const OnFailure& on_failure);

private:
    struct Entry {
        Replacement copy;
        journal::FileKey key;
    };
    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::size_t files_ = max_files;
};

// The most of a file read, transformed and written at a time.
inline constexpr std::size_t buffer_size = 1U << 20;
// The least, unless the file is shorter.
inline constexpr std::size_t min_part_size = 64U << 10;

// The buffers that a run's copies are made in, kept for the whole run, and
// one thread that reads each file into them and writes the copy out of them
// while the caller transforms the parts in between, so that the transform
// and the disk work at the same time. A file is cut into at most
// buffer_count parts in flight; the thread reads and writes them strictly in
// order. A file of one part is read and written by the caller itself. The
// copies are flushed and the replaced files closed by the Copier's Flusher.
class Copier {
public:
    static constexpr std::size_t buffer_count = 8;

    // Descriptors kept out of a batch's reach: the standard streams, the
    // data directory's lock, the journal and its directory, the data and
    // storage directories, the file being read and its duplicate, the
    // directories being listed or walked, and what libraries hold.
    static constexpr std::uint64_t reserved_descriptors = 24;
    // What each copy of a batch holds until it is in place: its own
    // descriptor (until it is flushed) and its directory's.
    static constexpr std::uint64_t descriptors_per_copy = 2;

    // Starts the thread; when it cannot be started, the caller reads and
    // writes every file itself.
    Copier();
    // Ends the thread; the buffers are wiped.
    ~Copier();
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // How many copies a batch may hold under the limit on open files that
    // was in force when the copier was made (at least one).
    std::size_t batch_files() const noexcept { return batch_files_; }

private:
    friend support::Result<Replacement, Failure> write_copy(const DirectoryRef&, const std::string&, const SourceFile&,
                                                            std::size_t, const Transform&, Copier&);
    friend class CopierSession;

    // Reading `data` from a file at `offset`, or writing it there; or, as
    // a file's last job, handing its copy (`copy`) to the flusher, or, when
    // one of the file's writes failed, closing it and reporting the failure
    // through `flushed`.
    struct Job {
        bool write = false;
        int fd = -1;
        std::span<std::uint8_t> data;
        std::uint64_t offset = 0;
        // The file's number; see file_.
        std::uint64_t file = 0;
        support::Fd copy;
        std::optional<std::promise<std::optional<support::IoError>>> flushed;

        static Job transfer(bool write, int fd, std::span<std::uint8_t> data, std::uint64_t offset) {
            Job job;
            job.write = write;
            job.fd = fd;
            job.data = data;
            job.offset = offset;
            return job;
        }
    };
    // The first job of a file that failed.
    struct JobFailure {
        bool write = false;
        support::IoError cause;
    };

    static std::optional<support::IoError> run(const Job& job) noexcept;
    // A file's last job (see Job): its copy and where the result goes.
    void finish_job(support::Fd copy, std::promise<std::optional<support::IoError>> flushed,
                    std::optional<JobFailure> failure) noexcept;
    void work() noexcept;
    // Buffer `index` (of buffer_count), buffer_size bytes.
    std::span<std::uint8_t> buffer(std::size_t index) noexcept;
    // Starts a file: its jobs go to the thread when `overlapped`, else the
    // caller does each as it is submitted (once the thread has done all of
    // the files before).
    void begin(bool overlapped) noexcept;
    // Hands over the next job of the file; its number.
    std::uint64_t submit(Job job);
    // Waits until job `number` has been done or one of the file's has
    // failed; true when one has failed.
    bool wait_for(std::uint64_t number);
    // Ends the file: the jobs not started are dropped when `cancel`, and all
    // jobs are waited for. The failure of the file's jobs, if any.
    std::optional<JobFailure> end(bool cancel) noexcept;
    // Ends an overlapped file whose reads have all been done, without
    // waiting for its last writes: when they have been done, its copy `copy`
    // is flushed by the flusher; the result of the writes and the flush.
    std::future<std::optional<support::IoError>> finish(support::Fd copy);

    support::SecretBytes buffers_;
    std::size_t batch_files_ = Batch::max_files;
    // The replaced files are held open (see Replacement::old_) only on
    // descriptors below this number: those that a full batch and the
    // reserved descriptors leave free.
    std::uint64_t spare_descriptors_ = 0;
    // Flushes the copies made here; shared with them, so that it lasts
    // until the last one is in place or dropped.
    std::shared_ptr<Flusher> flusher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    // Jobs submitted and jobs done (run or dropped), over all files.
    std::uint64_t submitted_ = 0;
    std::uint64_t done_ = 0;
    // The number of the caller's current file. The thread may still be
    // writing the files before, which have all been read.
    std::uint64_t file_ = 0;
    // The first failure of file `failed_file_`, whose other jobs are dropped;
    // and the file whose jobs not started are dropped.
    std::optional<JobFailure> failure_;
    std::uint64_t failed_file_ = 0;
    std::uint64_t cancelled_file_ = 0;
    bool overlapped_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Writes the copy of the file `name` of `dir` (open as `source`), transformed
// chunk by chunk, beside it, through the buffers of `copier`: created anew
// (never through a link) relative to `dir`'s descriptor. Its write-back to
// disk starts as it is written. A copy of more than one part is flushed by
// the copier's Flusher from then on; the commit (of the Replacement or of a
// Batch) waits for that, or flushes a smaller copy itself. `chunk_size`
// divides min_part_size. Every read of the file has ended when it returns,
// on every path, and so has every write, except when a copy of several parts
// is returned while the copier's thread writes its last parts: their failure
// is then reported with the copy's flush. After a failure the buffers are
// wiped.
support::Result<Replacement, Failure> write_copy(const DirectoryRef& dir, const std::string& name,
                                                 const SourceFile& source, std::size_t chunk_size,
                                                 const Transform& transform, Copier& copier);
// The same for the file at `path`, whose directory the caller trusts,
// through buffers of its own.
support::Result<Replacement, Failure> write_copy(const std::filesystem::path& path, const SourceFile& source,
                                                 std::size_t chunk_size, const Transform& transform);

// Raises the soft limit on open files to the hard limit, as servers do, so
// that batches are as large as the system allows (a Copier made afterwards
// sizes them). Where it cannot be raised, it stays as it is.
void raise_open_file_limit() noexcept;

}  // namespace kyv_recrypt::rewrite
