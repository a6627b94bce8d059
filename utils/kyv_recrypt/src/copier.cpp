#include "copier.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "batch.hpp"

namespace kyv_recrypt::rewrite {

// ------------------------------------------------------------------ a file in flight

namespace {

// The part size for a file of `size` bytes: enough parts to keep the pool
// busy, each a multiple of kMinPartSize and at most kBufferSize.
std::size_t part_size(std::uint64_t size) {
    const std::uint64_t per_part = (size + Copier::kPartsPerFile - 1) / Copier::kPartsPerFile;
    const std::uint64_t rounded = (per_part + kMinPartSize - 1) / kMinPartSize * kMinPartSize;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rounded, kMinPartSize, kBufferSize));
}

}  // namespace

// Its fields up to `parts` are set before its first job is queued and only
// read afterwards; the jobs hand the copy's descriptor on after its last
// write. The others are guarded by the copier's mutex. The file outlives its
// jobs: its Pending waits until `finished` is set, which the last job does
// last.
struct Copier::File {
    File(CopyFile copy_file, SourceFile source_file, Transform transform_of, std::size_t chunk)
        : copy(std::move(copy_file)),
          source(std::move(source_file)),
          transform(std::move(transform_of)),
          chunk_size(chunk),
          size(source.size()),
          part(part_size(size)),
          parts((size + part - 1) / part) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        // The copy is closed before its name goes (CopyFile's destructor).
        if (flushing.valid()) {
            flushing.wait();
        }
    }

    CopyFile copy;
    SourceFile source;
    const Transform transform;
    const std::size_t chunk_size;
    const std::uint64_t size;
    const std::size_t part;
    const std::uint64_t parts;

    std::optional<Failure> failure;
    bool cancelled = false;
    // Parts whose write has ended, or that were passed over.
    std::uint64_t ended = 0;
    // The flush of a copy of several parts, started after its last write.
    std::future<FlushResult> flushing;
    bool finished = false;
};

// ------------------------------------------------------------------ Pending

Copier::Pending::Pending(Copier& copier, std::unique_ptr<File> file) noexcept
    : copier_(&copier), file_(std::move(file)) {}

Copier::Pending::Pending(Failure failure) noexcept : failed_(std::move(failure)) {}

Copier::Pending::Pending(Pending&& other) noexcept = default;

Copier::Pending::~Pending() {
    if (file_) {
        cancel();
        copier_->wait_finished(*file_);
    }
}

void Copier::Pending::cancel() noexcept {
    if (file_) {
        const std::lock_guard lock(copier_->mutex_);
        file_->cancelled = true;
    }
}

support::Result<Replacement, Failure> Copier::Pending::wait() && {
    if (!file_) {
        return support::unexpected(std::move(failed_).value_or(Failure{Failure::Kind::Write, std::nullopt}));
    }
    copier_->wait_finished(*file_);
    // The file is done with: it is removed on every path.
    const std::unique_ptr<File> file = std::move(file_);
    if (std::optional<Failure>& failure = file->failure; failure) {
        return support::unexpected(std::move(*failure));
    }
    // Held past the rename (see Replacement), unless descriptors run short:
    // a batch's copies and the run's own files come first.
    support::Fd old = std::move(file->source).release();
    if (static_cast<std::uint64_t>(old.get()) >= copier_->spare_descriptors_) {
        old.reset();
    }
    return Replacement(std::move(file->copy), file->size, std::move(file->flushing), std::move(old), copier_->flusher_);
}

// ------------------------------------------------------------------ Copier

std::size_t default_cipher_threads() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t cores = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        // More processors than the set can show.
        cores = std::thread::hardware_concurrency();
    }
    return std::clamp<std::size_t>(cores, 1, Copier::kMaxCipherThreads);
}

Copier::Copier(std::size_t cipher_threads)
    : buffers_(kBufferCount * kBufferSize),
      transformed_(kBufferCount, false),
      flusher_(std::make_shared<Flusher>()),
      writer_(1),
      cipher_(std::max<std::size_t>(cipher_threads, 1)),
      reader_(1) {
    for (std::size_t slot = kBufferCount; slot > 0; --slot) {
        free_slots_.push_back(slot - 1);
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        batch_files_ = Batch::kMaxFiles;
        window_ = kMaxWindow;
        spare_descriptors_ = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    // Room for the run's other files first, then for a batch's copies, then
    // for more files in flight; what is left holds replaced files.
    const auto available = static_cast<std::uint64_t>(limit.rlim_cur);
    std::uint64_t left = available > kReservedDescriptors ? available - kReservedDescriptors : 0;
    batch_files_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(left / kDescriptorsPerCopy, 1, Batch::kMaxFiles));
    left -= std::min<std::uint64_t>(left, batch_files_ * kDescriptorsPerCopy);
    window_ = static_cast<std::size_t>(std::min<std::uint64_t>(1 + left / kDescriptorsPerFile, kMaxWindow));
    const std::uint64_t held =
        kReservedDescriptors + batch_files_ * kDescriptorsPerCopy + (window_ - 1) * kDescriptorsPerFile;
    spare_descriptors_ = available > held ? available - held : 0;
}

Copier::~Copier() = default;

Copier::Pending Copier::start(DirectoryRef dir, std::string name, SourceFile source, std::size_t chunk_size,
                              Transform transform) {
    auto copy = CopyFile::create(std::move(dir), std::move(name), source.status());
    if (!copy) {
        return Pending(Failure{Failure::Kind::Write, std::move(copy).error()});
    }
    auto file = std::make_unique<File>(std::move(copy).value(), std::move(source), std::move(transform), chunk_size);
    if (file->parts == 0) {
        file->finished = true;
    } else {
        reader_.post([this, raw = file.get()]() noexcept { read(*raw); });
    }
    return Pending(*this, std::move(file));
}

// The reader's job for one file: reads it part by part into free buffers,
// in order, and hands each part to the pool and then to the writer. Once the
// last part is handed on, the file may be gone.
void Copier::read(File& file) noexcept {
    const std::uint64_t parts = file.parts;
    // The file is read once from start to end.
    if (parts > 1) {
        (void)::posix_fadvise(file.source.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    for (std::uint64_t part = 0; part < parts; ++part) {
        const std::size_t slot = take_slot();
        std::optional<Failure> failure;
        if (!stopped(file)) {
            failure = read_part(file, slot, part);
            if (!failure) {
                cipher_.post([this, &file, slot, part]() noexcept { transform(file, slot, part); });
                writer_.post([this, &file, slot, part]() noexcept { write(file, slot, part); });
                continue;
            }
            fail(file, std::move(*failure));
        }
        give_back(slot, false);
        end_parts(file, parts - part);
        return;
    }
}

std::optional<Failure> Copier::read_part(File& file, std::size_t slot, std::uint64_t part) noexcept {
    if (auto r = support::pread_exact(file.source.fd(), part_data(file, slot, part), part * file.part); !r) {
        return Failure{Failure::Kind::Read, std::move(r).error()};
    }
    // A file that grew or shrank meanwhile would be cut or padded by the
    // copy. Every part has been read.
    if (part + 1 == file.parts) {
        if (auto r = file.source.check_unchanged(); !r) {
            return Failure{Failure::Kind::Read, std::move(r).error()};
        }
    }
    return std::nullopt;
}

void Copier::transform(File& file, std::size_t slot, std::uint64_t part) noexcept {
    if (!stopped(file)) {
        const std::span<std::uint8_t> data = part_data(file, slot, part);
        const std::uint64_t offset = part * file.part;
        for (std::size_t at = 0; at < data.size(); at += file.chunk_size) {
            const std::size_t n = std::min(file.chunk_size, data.size() - at);
            if (!file.transform(data.subspan(at, n), offset + at)) {
                fail(file, Failure{Failure::Kind::Transform, std::nullopt});
                break;
            }
        }
    }
    {
        const std::lock_guard lock(mutex_);
        transformed_[slot] = true;
    }
    part_transformed_.notify_all();
}

void Copier::write(File& file, std::size_t slot, std::uint64_t part) noexcept {
    {
        std::unique_lock lock(mutex_);
        part_transformed_.wait(lock, [&] { return transformed_[slot]; });
    }
    if (!stopped(file)) {
        if (auto r = write_part(file.copy.fd(), part_data(file, slot, part), part * file.part); !r) {
            fail(file, Failure{Failure::Kind::Write, std::move(r).error()});
        }
    }
    // A transform that failed may have left clear text in its buffer.
    give_back(slot, stopped(file));
    end_parts(file, 1);
}

void Copier::end_parts(File& file, std::uint64_t parts) noexcept {
    bool succeeded = false;
    {
        const std::lock_guard lock(mutex_);
        file.ended += parts;
        if (file.ended < file.parts) {
            return;
        }
        succeeded = !file.failure && !file.cancelled;
    }
    // Every part has ended, so nothing else touches the copy's descriptor.
    std::future<FlushResult> flushing;
    if (succeeded && file.parts > 1) {
        // A large copy is flushed as soon as it is written, while the next
        // files are made: most of the wait is for its data. A small one
        // waits for the commit, which flushes the batch's small copies
        // together: flushing it now would mostly write the directory and
        // inode blocks that the next copies' creation then has to wait for.
        flushing = flusher_->flush(file.copy.take_fd());
    }
    {
        const std::lock_guard lock(mutex_);
        file.flushing = std::move(flushing);
        file.finished = true;
    }
    file_finished_.notify_all();
}

void Copier::fail(File& file, Failure failure) noexcept {
    const std::lock_guard lock(mutex_);
    // The first failure is the one reported.
    if (!file.failure) {
        file.failure = std::move(failure);
    }
}

bool Copier::stopped(const File& file) noexcept {
    const std::lock_guard lock(mutex_);
    return file.failure.has_value() || file.cancelled;
}

std::size_t Copier::take_slot() noexcept {
    std::unique_lock lock(mutex_);
    slot_freed_.wait(lock, [&] { return !free_slots_.empty(); });
    const std::size_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
}

void Copier::give_back(std::size_t slot, bool wipe) noexcept {
    if (wipe) {
        support::secure_wipe(buffers_.data() + slot * kBufferSize, kBufferSize);
    }
    {
        const std::lock_guard lock(mutex_);
        transformed_[slot] = false;
        free_slots_.push_back(slot);
    }
    slot_freed_.notify_one();
}

void Copier::wait_finished(const File& file) noexcept {
    std::unique_lock lock(mutex_);
    file_finished_.wait(lock, [&] { return file.finished; });
}

std::span<std::uint8_t> Copier::part_data(const File& file, std::size_t slot, std::uint64_t part) noexcept {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(file.part, file.size - part * file.part));
    return buffers_.span().subspan(slot * kBufferSize, length);
}

// ------------------------------------------------------------------ one copy, one open-file limit

support::Result<Replacement, Failure> write_copy(const std::filesystem::path& path, SourceFile source,
                                                 std::size_t chunk_size, Transform transform) {
    auto dir = open_directory(path.parent_path());
    if (!dir) {
        return support::unexpected(Failure{Failure::Kind::Write, std::move(dir).error()});
    }
    Copier copier;
    return copier.start(std::move(dir).value(), path.filename(), std::move(source), chunk_size, std::move(transform))
        .wait();
}

void raise_open_file_limit() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Refused above the system's own ceiling: the limit stays.
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace kyv_recrypt::rewrite
