// Making the copies of a run: the buffers they pass through, the threads
// that read, transform and write them, and the descriptors they may hold.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "copy.hpp"
#include "flusher.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"
#include "support/work_queue.hpp"

namespace kyv_recrypt::rewrite {

// Chunks passed to a transform: `chunk_size` bytes each (the last may be
// shorter), with their byte offset in the file. The chunks of one part of a
// file come in order on one thread; the parts of a file, and other files,
// are transformed on other threads at the same time.
using Transform = std::function<bool(std::span<std::uint8_t> chunk, std::uint64_t offset)>;

// The most of a file read, transformed and written at a time.
inline constexpr std::size_t kBufferSize = 1U << 20;
// The least, unless the file is shorter.
inline constexpr std::size_t kMinPartSize = 64U << 10;

// The threads that transform parts when the caller names no number: the
// processor cores that the process may run on, at most
// Copier::kMaxCipherThreads.
std::size_t default_cipher_threads() noexcept;

// The buffers that a run's copies are made in, kept for the whole run, and
// the threads that make them while the caller goes on with the next files:
// one thread reads each file into the buffers, part by part in order; a
// pool transforms the parts, several at once; one thread writes each part
// to the copy once it is transformed, in order. Each buffer holds one part
// from its read to its write, so the buffers bound the memory a run uses.
// A copy of several parts is flushed by the Copier's Flusher as soon as its
// last part is written; a copy of one part is flushed by the commit, with
// the batch's other small copies.
class Copier {
    // A file whose copy is being made, and how far it is.
    struct File;

public:
    // Beyond this, more threads gave nothing: the disk bounds the run.
    static constexpr std::size_t kMaxCipherThreads = 4;
    static constexpr std::size_t kBufferCount = 16;
    // The parts a file is cut into, so that its parts keep the pool busy.
    static constexpr std::size_t kPartsPerFile = 8;
    // The most files in flight (see window()).
    static constexpr std::size_t kMaxWindow = 64;

    // Descriptors kept out of a batch's reach: the standard streams, the
    // data directory's lock, the journal and its directory, the data and
    // storage directories, the oldest file in flight (the file and its
    // copy), the directories being listed or walked, and what libraries hold.
    static constexpr std::uint64_t kReservedDescriptors = 24;
    // What each copy of a batch holds until it is in place: its own
    // descriptor (until it is flushed) and its directory's.
    static constexpr std::uint64_t kDescriptorsPerCopy = 2;
    // What each other file in flight holds: the file and its copy.
    static constexpr std::uint64_t kDescriptorsPerFile = 2;

    // A copy being made; it ends before its Copier. Dropped before wait(), it is cancelled: what has not
    // been read is not read, and the copy is removed once its reads and
    // writes have ended.
    class Pending {
    public:
        Pending(Pending&& other) noexcept;
        Pending& operator=(Pending&&) = delete;
        Pending(const Pending&) = delete;
        ~Pending();

        // Waits until the copy has been made: the finished copy, or why it
        // could not be made (the copy is then removed). Every read and write
        // of the file has ended when it returns, and after a failure the
        // buffers the file used are wiped.
        support::Result<Replacement, Failure> wait() &&;
        // Stops making the copy without waiting (see above).
        void cancel() noexcept;

        // Made by Copier::start: the copy of `file`, or the failure to start it.
        Pending(Copier& copier, std::unique_ptr<File> file) noexcept;
        explicit Pending(Failure failure) noexcept;

    private:
        Copier* copier_ = nullptr;
        std::unique_ptr<File> file_;
        std::optional<Failure> failed_;
    };

    // Starts the threads, `cipher_threads` of them for the transform; those
    // that cannot be started leave their work to the threads that hand it
    // on, or to the caller.
    explicit Copier(std::size_t cipher_threads = default_cipher_threads());
    // Ends the threads once they have done what is queued; the buffers are wiped.
    ~Copier();
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // How many copies a batch may hold, and how many files may be in flight
    // besides, under the limit on open files that was in force when the
    // copier was made (each at least one).
    std::size_t batch_files() const noexcept { return batch_files_; }
    std::size_t window() const noexcept { return window_; }

    // Starts the copy of the file `name` of `dir`, open as `source`, made
    // chunk by chunk through `transform` (`chunk_size` divides
    // kMinPartSize) beside it (see CopyFile). Its write-back to disk starts
    // as it is written.
    Pending start(DirectoryRef dir, std::string name, SourceFile source, std::size_t chunk_size, Transform transform);

private:
    void read(File& file) noexcept;
    // Reads part `part` of `file` into buffer `slot`; the failure, if any.
    std::optional<Failure> read_part(File& file, std::size_t slot, std::uint64_t part) noexcept;
    void transform(File& file, std::size_t slot, std::uint64_t part) noexcept;
    void write(File& file, std::size_t slot, std::uint64_t part) noexcept;
    // Counts `parts` parts of `file` as ended; after the last, hands the
    // copy of several parts to the flusher and tells the waiter.
    void end_parts(File& file, std::uint64_t parts) noexcept;
    // Records the first failure of `file`; its other parts are passed over.
    void fail(File& file, Failure failure) noexcept;
    // True when the file's other parts are passed over.
    bool stopped(const File& file) noexcept;
    // A free buffer, once there is one; and giving it back.
    std::size_t take_slot() noexcept;
    void give_back(std::size_t slot, bool wipe) noexcept;
    void wait_finished(const File& file) noexcept;
    std::span<std::uint8_t> part_data(const File& file, std::size_t slot, std::uint64_t part) noexcept;

    support::SecretBytes buffers_;
    std::size_t batch_files_ = 1;
    std::size_t window_ = 1;
    // The replaced files are held open (see Replacement) only on descriptors
    // below this number: those that a full batch, the files in flight and
    // the reserved descriptors leave free.
    std::uint64_t spare_descriptors_ = 0;

    std::mutex mutex_;
    // Guarded by mutex_: the buffers not in use, and whether each buffer in
    // use holds a transformed part.
    std::vector<std::size_t> free_slots_;
    std::vector<bool> transformed_;
    std::condition_variable slot_freed_;
    std::condition_variable part_transformed_;
    std::condition_variable file_finished_;

    // Flushes the copies made here; shared with them, so that it lasts
    // until the last one is in place or dropped.
    std::shared_ptr<Flusher> flusher_;
    // Ended in this order (the reverse of their declaration): each hands its
    // work on to the next.
    support::WorkQueue writer_;
    support::WorkQueue cipher_;
    support::WorkQueue reader_;
};

// Writes the copy of the file at `path` (open as `source`), transformed chunk
// by chunk, beside it, through a copier of its own (see Copier::start), and
// waits for it. The directory of `path` is one that the caller trusts.
support::Result<Replacement, Failure> write_copy(const std::filesystem::path& path, SourceFile source,
                                                 std::size_t chunk_size, Transform transform);

// Raises the soft limit on open files to the hard limit, as servers do, so
// that batches are as large as the system allows (a Copier made afterwards
// sizes them). Where it cannot be raised, it stays as it is.
void raise_open_file_limit() noexcept;

}  // namespace kyv_recrypt::rewrite
