#include "rewrite.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "support/secure.hpp"

namespace kyv_recrypt::rewrite {
namespace {

Failure failure(Failure::Kind kind, support::IoError cause) { return Failure{kind, std::move(cause)}; }

}  // namespace

// ------------------------------------------------------------------ SourceFile

support::Result<DirectoryRef, support::IoError> open_directory(const std::filesystem::path& path) {
    return support::Dir::open(path, support::ErrorText::Bare).transform([](support::Dir dir) {
        return std::make_shared<const support::Dir>(std::move(dir));
    });
}

support::Result<SourceFile, support::IoError> SourceFile::open(const support::Dir& dir, const std::string& name) {
    auto fd = dir.open_regular(name, O_RDWR);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return SourceFile(std::move(fd).value(), status);
}

support::Result<SourceFile, support::IoError> SourceFile::open(const std::filesystem::path& path) {
    auto dir = open_directory(path.parent_path());
    if (!dir) {
        return support::unexpected(std::move(dir).error());
    }
    return open(**dir, path.filename());
}

// ------------------------------------------------------------------ CommitError

const CommitError::Members CommitError::kMembers = {
    {.name = "Journal", .form = support::DebugForm::Tuple},
    {.name = "Replace", .message = detail::catalog_message<"write_file_err">, .form = support::DebugForm::Struct},
};

// ------------------------------------------------------------------ Replacement

Replacement::Replacement(Replacement&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      out_(std::move(other.out_)),
      flushed_(std::move(other.flushed_)),
      old_(std::move(other.old_)),
      flusher_(std::move(other.flusher_)),
      size_(other.size_),
      inode_(other.inode_),
      recorded_(other.recorded_) {
    other.temp_.clear();
}

Replacement::~Replacement() {
    // The copy is closed before its name goes.
    if (flushed_.valid()) {
        flushed_.wait();
    }
    if (!temp_.empty() && !recorded_) {
        ::unlinkat(dir_->fd(), temp_.c_str(), 0);
    }
}

support::Result<void, CommitError> Replacement::commit(journal::Journal& journal,
                                                       const journal::FileKey& journal_key) && {
    const std::filesystem::path path = path_;
    Batch batch;
    std::optional<Failure> failed;
    batch.add(std::move(*this), journal_key);
    auto r = batch.commit(journal, [&](const std::filesystem::path&, Failure failure) {
        failed = std::move(failure);
        return false;
    });
    if (!r) {
        return r;
    }
    if (!failed) {
        return {};
    }
    // A batch drops a copy only when writing it failed, which has its cause.
    return support::unexpected(CommitError::replace(path, std::move(failed->cause).value_or(support::IoError(EIO))));
}

// ------------------------------------------------------------------ Batch

void Batch::add(Replacement copy, journal::FileKey key) {
    bytes_ += copy.size_;
    entries_.push_back(Entry{std::move(copy), std::move(key)});
}

bool Batch::holds(const journal::FileKey& key) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
}

support::Result<void, CommitError> Batch::commit(journal::Journal& journal, const OnFailure& on_failure) {
    std::vector<Entry> entries = std::move(entries_);
    entries_.clear();
    bytes_ = 0;

    // Every copy and its directory entry must be on disk before the journal
    // names it. Large copies are being flushed already. The others are
    // flushed here: by the flusher's threads at once, so that they share the
    // disk's cache flushes, when there are enough of them to give each
    // thread one; fewer (the end of a pass, a single replacement) in turn.
    std::vector<std::optional<support::IoError>> errors(entries.size());
    const auto unflushed = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const Entry& entry) { return entry.copy.flusher_ && entry.copy.out_; }));
    if (unflushed >= Flusher::thread_count) {
        for (Entry& entry : entries) {
            if (entry.copy.flusher_ && entry.copy.out_) {
                entry.copy.flushed_ = entry.copy.flusher_->flush(std::move(entry.copy.out_));
            }
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Replacement& copy = entries[i].copy;
        if (copy.flushed_.valid()) {
            errors[i] = copy.flushed_.get();
        } else if (::fsync(copy.out_.get()) != 0) {
            errors[i] = support::IoError::last();
        } else if (auto r = copy.out_.close(); !r) {
            errors[i] = std::move(r).error();
        }
    }
    std::vector<const support::Dir*> dirs;
    for (const Entry& entry : entries) {
        const support::Dir* dir = entry.copy.dir_.get();
        if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) {
            continue;
        }
        dirs.push_back(dir);
        if (::fsync(dir->fd()) != 0) {
            const support::IoError error = support::IoError::last();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!errors[i] && entries[i].copy.dir_.get() == dir) {
                    errors[i] = error;
                }
            }
        }
    }
    // The copies that stay, in their order.
    std::vector<Entry> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!errors[i]) {
            kept.push_back(std::move(entries[i]));
            continue;
        }
        if (!on_failure(entries[i].copy.path_, Failure{Failure::Kind::Write, std::move(errors[i])})) {
            break;
        }
    }
    // Copies dropped above are removed here, before anything is recorded.
    entries.clear();
    if (kept.empty()) {
        return {};
    }

    // From here on the copies stay, whatever happens: once their journal
    // lines may have reached the disk, a later run puts them in place; a
    // copy whose line is torn is made anew by a later run.
    std::vector<journal::Journal::CopyRecord> records;
    records.reserve(kept.size());
    for (Entry& entry : kept) {
        entry.copy.recorded_ = true;
        records.push_back(journal::Journal::CopyRecord{entry.key, entry.copy.size_, entry.copy.inode_});
    }
    if (auto r = journal.commit(records); !r) {
        return support::unexpected(CommitError::journal(std::move(r).error()));
    }

    dirs.clear();
    for (Entry& entry : kept) {
        Replacement& copy = entry.copy;
        const int dir = copy.dir_->fd();
        if (::renameat(dir, copy.temp_.c_str(), dir, copy.name_.c_str()) != 0) {
            return support::unexpected(CommitError::replace(copy.path_, support::IoError::last()));
        }
        copy.temp_.clear();
        if (copy.flusher_) {
            copy.flusher_->close(std::move(copy.old_));
        }
        if (std::find(dirs.begin(), dirs.end(), copy.dir_.get()) == dirs.end()) {
            dirs.push_back(copy.dir_.get());
        }
    }
    for (const support::Dir* dir : dirs) {
        if (::fsync(dir->fd()) != 0) {
            // Named by the first of its files, as a single rewrite would be.
            const auto first = std::find_if(kept.begin(), kept.end(),
                                            [&](const Entry& entry) { return entry.copy.dir_.get() == dir; });
            return support::unexpected(CommitError::replace(first->copy.path_, support::IoError::last()));
        }
    }
    std::vector<journal::FileKey> keys;
    keys.reserve(kept.size());
    for (Entry& entry : kept) {
        keys.push_back(std::move(entry.key));
    }
    if (auto r = journal.renamed(keys); !r) {
        return support::unexpected(CommitError::journal(std::move(r).error()));
    }
    return {};
}

// ------------------------------------------------------------------ Flusher

Flusher::Flusher() {
    try {
        for (std::size_t i = 0; i < thread_count; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
        // Fewer threads, or none: then each job is done where it is submitted.
    }
}

Flusher::~Flusher() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void Flusher::run(Job& job) noexcept {
    if (!job.done) {
        job.fd.reset();
        return;
    }
    std::optional<support::IoError> error;
    if (::fsync(job.fd.get()) != 0) {
        error = support::IoError::last();
        job.fd.reset();
    } else if (auto r = job.fd.close(); !r) {
        error = std::move(r).error();
    }
    job.done->set_value(std::move(error));
}

void Flusher::work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run(job);
        lock.lock();
    }
}

void Flusher::submit(Job job) {
    if (threads_.empty()) {
        run(job);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    changed_.notify_one();
}

std::future<std::optional<support::IoError>> Flusher::flush(support::Fd fd) {
    std::promise<std::optional<support::IoError>> done;
    auto result = done.get_future();
    flush(std::move(fd), std::move(done));
    return result;
}

void Flusher::flush(support::Fd fd, std::promise<std::optional<support::IoError>> done) {
    submit(Job{std::move(fd), std::move(done)});
}

void Flusher::close(support::Fd fd) {
    if (fd) {
        submit(Job{std::move(fd), std::nullopt});
    }
}

// ------------------------------------------------------------------ Copier

Copier::Copier() : buffers_(buffer_count * buffer_size), flusher_(std::make_shared<Flusher>()) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Room for the run's other files first, then for a batch's copies;
        // what is left holds replaced files.
        const auto available = static_cast<std::uint64_t>(limit.rlim_cur);
        const std::uint64_t for_copies = available > reserved_descriptors ? available - reserved_descriptors : 0;
        batch_files_ =
            static_cast<std::size_t>(std::clamp<std::uint64_t>(for_copies / descriptors_per_copy, 1, Batch::max_files));
        const std::uint64_t held = reserved_descriptors + batch_files_ * descriptors_per_copy;
        spare_descriptors_ = available > held ? available - held : 0;
    } else {
        spare_descriptors_ = std::numeric_limits<std::uint64_t>::max();
    }
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread: the caller does the reading and writing.
    }
}

Copier::~Copier() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::span<std::uint8_t> Copier::buffer(std::size_t index) noexcept {
    return buffers_.span().subspan(index * buffer_size, buffer_size);
}

std::optional<support::IoError> Copier::run(const Job& job) noexcept {
    if (!job.write) {
        if (auto r = support::pread_exact(job.fd, job.data, job.offset); !r) {
            return std::move(r).error();
        }
        return std::nullopt;
    }
    for (std::size_t done = 0; done < job.data.size();) {
        const ssize_t n =
            ::pwrite(job.fd, job.data.data() + done, job.data.size() - done, static_cast<off_t>(job.offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return support::IoError::last();
        }
        if (n == 0) {
            return support::IoError(0, "failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    // Starts writing this part to disk while the next is transformed, so
    // that the flush at the commit finds little left to write. Only a hint:
    // the commit's flush is what makes the copy durable.
    (void)::sync_file_range(job.fd, static_cast<off_t>(job.offset), static_cast<off_t>(job.data.size()),
                            SYNC_FILE_RANGE_WRITE);
    return std::nullopt;
}

void Copier::work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (job.flushed) {
            std::optional<JobFailure> failure;
            if (failure_ && failed_file_ == job.file) {
                failure = std::move(failure_);
                failure_.reset();
            }
            lock.unlock();
            finish_job(std::move(job.copy), std::move(*job.flushed), std::move(failure));
            lock.lock();
        } else if ((!failure_ || failed_file_ != job.file) && cancelled_file_ != job.file) {
            // After a failure the file's other jobs are dropped, so that the
            // first failure is the one reported.
            lock.unlock();
            auto error = run(job);
            lock.lock();
            if (error) {
                failure_ = JobFailure{job.write, std::move(*error)};
                failed_file_ = job.file;
            }
        }
        ++done_;
        changed_.notify_all();
    }
}

void Copier::finish_job(support::Fd copy, std::promise<std::optional<support::IoError>> flushed,
                        std::optional<JobFailure> failure) noexcept {
    if (failure) {
        copy.reset();
        flushed.set_value(std::move(failure->cause));
        return;
    }
    flusher_->flush(std::move(copy), std::move(flushed));
}

void Copier::begin(bool overlapped) noexcept {
    std::unique_lock lock(mutex_);
    overlapped_ = overlapped && thread_.joinable();
    if (!overlapped_) {
        // The thread may still be writing the file before out of the buffers
        // that this one is to use.
        changed_.wait(lock, [&] { return done_ == submitted_; });
    }
    ++file_;
}

std::uint64_t Copier::submit(Job job) {
    std::unique_lock lock(mutex_);
    job.file = file_;
    if (!overlapped_) {
        if (!failure_ || failed_file_ != file_) {
            if (auto error = run(job)) {
                failure_ = JobFailure{job.write, std::move(*error)};
                failed_file_ = file_;
            }
        }
        ++done_;
        return ++submitted_;
    }
    queue_.push_back(std::move(job));
    const std::uint64_t number = ++submitted_;
    lock.unlock();
    changed_.notify_all();
    return number;
}

bool Copier::wait_for(std::uint64_t number) {
    std::unique_lock lock(mutex_);
    const auto failed = [&] { return failure_.has_value() && failed_file_ == file_; };
    changed_.wait(lock, [&] { return done_ >= number || failed(); });
    return failed();
}

std::optional<Copier::JobFailure> Copier::end(bool cancel) noexcept {
    std::unique_lock lock(mutex_);
    if (cancel) {
        cancelled_file_ = file_;
    }
    changed_.wait(lock, [&] { return done_ == submitted_; });
    std::optional<JobFailure> failure;
    if (failure_ && failed_file_ == file_) {
        failure = std::move(failure_);
        failure_.reset();
    }
    return failure;
}

std::future<std::optional<support::IoError>> Copier::finish(support::Fd copy) {
    if (!overlapped_) {
        // Every write has been done already.
        return flusher_->flush(std::move(copy));
    }
    std::promise<std::optional<support::IoError>> flushed;
    auto result = flushed.get_future();
    Job job;
    job.copy = std::move(copy);
    job.flushed = std::move(flushed);
    submit(std::move(job));
    return result;
}

// One file's use of a Copier. Unless the file is handed over with its last
// writes in flight (which the copier waits for before it flushes the copy),
// its jobs have ended before the session does (so that no job outlives the
// descriptors it uses); unless the file succeeded, every job has ended and
// the buffers it used are wiped: a transform that failed may have left clear
// text in them.
class CopierSession {
public:
    CopierSession(Copier& copier, bool overlapped, std::size_t buffers_used) noexcept
        : copier_(copier), buffers_used_(buffers_used) {
        copier_.begin(overlapped);
    }
    CopierSession(const CopierSession&) = delete;
    CopierSession& operator=(const CopierSession&) = delete;
    ~CopierSession() {
        if (!ended_) {
            (void)copier_.end(true);
        }
        if (!succeeded_) {
            support::secure_wipe(copier_.buffers_.data(), buffers_used_ * buffer_size);
        }
    }

    // Waits for every job; the first failure, if any.
    std::optional<Copier::JobFailure> end() noexcept {
        ended_ = true;
        auto failure = copier_.end(false);
        succeeded_ = !failure.has_value();
        return failure;
    }

    // Ends an overlapped file whose reads and transforms have all been done:
    // see Copier::finish.
    std::future<std::optional<support::IoError>> hand_over(support::Fd copy) {
        auto flushed = copier_.finish(std::move(copy));
        ended_ = true;
        succeeded_ = true;
        return flushed;
    }

private:
    Copier& copier_;
    std::size_t buffers_used_;
    bool ended_ = false;
    bool succeeded_ = false;
};

// ------------------------------------------------------------------ write_copy

namespace {

// The part size for a file of `size` bytes: enough parts to keep the
// buffers busy, each a multiple of min_part_size and at most buffer_size.
std::size_t part_size(std::uint64_t size) {
    const std::uint64_t per_buffer = (size + Copier::buffer_count - 1) / Copier::buffer_count;
    const std::uint64_t rounded = (per_buffer + min_part_size - 1) / min_part_size * min_part_size;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rounded, min_part_size, buffer_size));
}

}  // namespace

support::Result<Replacement, Failure> write_copy(const DirectoryRef& dir, const std::string& name,
                                                 const SourceFile& source, std::size_t chunk_size,
                                                 const Transform& transform, Copier& copier) {
    std::string temp = journal::temp_name(name);
    const auto create = [&] {
        int fd = -1;
        do {
            fd = ::openat(dir->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    int opened = create();
    if (opened < 0 && errno == EEXIST) {
        // A copy left by a run that stopped before recording it is stale.
        if (::unlinkat(dir->fd(), temp.c_str(), 0) != 0 && errno != ENOENT) {
            return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
        }
        opened = create();
    }
    if (opened < 0) {
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }
    // Removes the copy on every failure below.
    Replacement replacement(dir, name, std::move(temp));
    replacement.out_.reset(opened);
    support::Fd* const out = &replacement.out_;
    struct stat copy {};
    if (::fstat(out->get(), &copy) != 0) {
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }
    replacement.inode_ = static_cast<std::uint64_t>(copy.st_ino);

    const struct stat& status = source.status();
    if ((status.st_uid != ::geteuid() || status.st_gid != ::getegid()) &&
        ::fchown(out->get(), status.st_uid, status.st_gid) != 0) {
        // A copy that the server's user could not read must not replace the file.
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }
    if (::fchmod(out->get(), status.st_mode & 07777) != 0) {
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }

    const std::uint64_t size = source.size();
    const std::size_t part = part_size(size);
    const std::uint64_t parts = (size + part - 1) / part;
    // The file is read once from start to end.
    if (parts > 1) {
        (void)::posix_fadvise(source.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    const auto in_flight = static_cast<std::size_t>(std::min<std::uint64_t>(parts, Copier::buffer_count));
    // Part i lies in buffer i % buffer_count: it is read into it, transformed
    // there and written from it before part i + buffer_count is read into it.
    const auto data_of = [&](std::uint64_t i) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(part, size - i * part));
        return copier.buffer(static_cast<std::size_t>(i % Copier::buffer_count)).first(length);
    };
    CopierSession session(copier, parts > 1, in_flight);
    std::array<std::uint64_t, Copier::buffer_count> read_job{};
    for (std::uint64_t i = 0; i < in_flight; ++i) {
        read_job[i] = copier.submit(Copier::Job::transfer(false, source.fd(), data_of(i), i * part));
    }
    bool failed = false;
    for (std::uint64_t i = 0; i < parts; ++i) {
        // A failed read or write ends the file; session.end() reports it.
        if (copier.wait_for(read_job[i % Copier::buffer_count])) {
            failed = true;
            break;
        }
        const std::uint64_t offset = i * part;
        const std::span<std::uint8_t> data = data_of(i);
        for (std::size_t at = 0; at < data.size(); at += chunk_size) {
            const std::size_t n = std::min(chunk_size, data.size() - at);
            if (!transform(data.subspan(at, n), offset + at)) {
                return support::unexpected(Failure{Failure::Kind::Transform, std::nullopt});
            }
        }
        copier.submit(Copier::Job::transfer(true, out->get(), data, offset));
        if (const std::uint64_t next = i + in_flight; next < parts) {
            read_job[next % Copier::buffer_count] =
                copier.submit(Copier::Job::transfer(false, source.fd(), data_of(next), next * part));
        }
    }
    // The copier's thread may go on writing the last parts while the next
    // file is opened and read: their failure, if any, is reported with the
    // copy's flush. A file done here has all of its I/O done now.
    const bool writing = copier.overlapped_ && !failed;
    if (!writing) {
        if (auto failure_of_job = session.end()) {
            return support::unexpected(failure(failure_of_job->write ? Failure::Kind::Write : Failure::Kind::Read,
                                               std::move(failure_of_job->cause)));
        }
    }

    // A file that grew or shrank meanwhile would be cut or padded by the copy.
    // Every part has been read.
    struct stat after {};
    if (::fstat(source.fd(), &after) != 0) {
        return support::unexpected(failure(Failure::Kind::Read, support::IoError::last()));
    }
    if (after.st_size != status.st_size) {
        return support::unexpected(
            failure(Failure::Kind::Read, support::IoError(0, "the file changed while it was read")));
    }
    // Held past the rename (see Replacement::old_), unless descriptors run
    // short: a batch's copies and the run's own files come first.
    if (const int old = ::fcntl(source.fd(), F_DUPFD_CLOEXEC, 0); old >= 0) {
        replacement.old_.reset(old);
        if (static_cast<std::uint64_t>(old) >= copier.spare_descriptors_) {
            replacement.old_.reset();
        }
    }
    replacement.size_ = size;
    replacement.flusher_ = copier.flusher_;
    // A large copy is flushed as soon as it is written, while the next files
    // are made: most of the wait is for its data. A small one waits for the
    // commit, which flushes the batch's small copies together: flushing it
    // now would mostly write the directory and inode blocks that the next
    // copies' creation then has to wait for.
    if (writing) {
        replacement.flushed_ = session.hand_over(std::move(replacement.out_));
    } else if (parts > 1) {
        replacement.flushed_ = copier.flusher_->flush(std::move(replacement.out_));
    }
    return replacement;
}

support::Result<Replacement, Failure> write_copy(const std::filesystem::path& path, const SourceFile& source,
                                                 std::size_t chunk_size, const Transform& transform) {
    auto dir = open_directory(path.parent_path());
    if (!dir) {
        return support::unexpected(failure(Failure::Kind::Write, std::move(dir).error()));
    }
    Copier copier;
    return write_copy(*dir, path.filename(), source, chunk_size, transform, copier);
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
