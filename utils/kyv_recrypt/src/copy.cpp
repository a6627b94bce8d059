/*
 * Opens source files relative to a directory handle, creates each copy beside its file under a
 * temporary name with the file's permission bits and owner, and writes parts at fixed offsets. A
 * CopyFile removes its temporary name when destroyed unless rename_over has put it in place or it
 * is kept. Replacement wraps a finished copy: it flushes through the shared Flusher or by fsync
 * here, renames the copy over the file, and then hands the old file's descriptor to the flusher to
 * close.
 */
#include "copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kyv_recrypt::rewrite {

// ------------------------------------------------------------------ SourceFile

support::Result<DirectoryRef, support::IoError> open_directory(const std::filesystem::path& path) {
    // The handle is shared so that each CopyFile made beneath it can keep using the directory's
    // descriptor, up to its destructor's unlink.
    return support::Dir::open(path, support::ErrorText::Bare).transform([](support::Dir dir) {
        return std::make_shared<const support::Dir>(std::move(dir));
    });
}

support::Result<SourceFile, support::IoError> SourceFile::open(const support::Dir& dir, const std::string& name) {
    struct stat status {};
    // The status taken at open is the baseline that check_unchanged later compares against.
    auto fd = dir.open_regular(name, O_RDWR, status);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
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

support::Result<void, support::IoError> SourceFile::check_unchanged() const {
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) {
        return support::unexpected(support::IoError::last());
    }
    // Only the size is compared: a file of 3 MiB at open that is 3.5 MiB when its last part has
    // been read fails the copy.
    if (now.st_size != status_.st_size) {
        return support::unexpected(support::IoError(0, "the file changed while it was read"));
    }
    return {};
}

// ------------------------------------------------------------------ CopyFile

support::Result<CopyFile, support::IoError> CopyFile::create(DirectoryRef dir, std::string name,
                                                             const struct stat& source) {
    std::string temp = journal::temp_name(name);
    // The file's permission bits, without set-id bits: the data directory's
    // owner chose them and, in a root run, the copy is made by root.
    const unsigned mode = source.st_mode & 0777;
    auto created = dir->create_replacement(temp, mode);
    // Only one retry: a second EEXIST, or any other error, is returned as the failure.
    if (!created && created.error().code() == EEXIST) {
        // A copy left by a run that stopped before recording it is stale.
        if (auto removed = dir->remove(temp); !removed && removed.error().code() != ENOENT) {
            return support::unexpected(std::move(removed).error());
        }
        created = dir->create_replacement(temp, mode);
    }
    if (!created) {
        return support::unexpected(std::move(created).error());
    }
    // Removes the copy on every failure below.
    CopyFile copy(std::move(dir), std::move(name), std::move(temp), std::move(created).value());
    struct stat status {};
    if (::fstat(copy.fd(), &status) != 0) {
        return support::unexpected(support::IoError::last());
    }
    copy.inode_ = static_cast<std::uint64_t>(status.st_ino);
    // A copy that the server's user could not read must not replace the
    // file: it keeps the file's owner and group where it may.
    if ((source.st_uid != status.st_uid || source.st_gid != status.st_gid) &&
        ::fchown(copy.fd(), source.st_uid, source.st_gid) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return copy;
}

CopyFile::CopyFile(CopyFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, {})),
      out_(std::move(other.out_)),
      inode_(other.inode_),
      kept_(other.kept_) {}

CopyFile::~CopyFile() {
    // The copy is closed before its name goes.
    out_.reset();
    // A moved-from CopyFile has an empty temp_, so it never touches its moved-from dir_.
    if (!temp_.empty() && !kept_) {
        ::unlinkat(dir_->fd(), temp_.c_str(), 0);
    }
}

support::Result<void, support::IoError> CopyFile::rename_over() {
    if (auto renamed = dir_->rename_over(temp_, name_); !renamed) {
        return renamed;
    }
    // From here the copy's name is the file's own name, so the destructor must not unlink it.
    temp_.clear();
    return {};
}

support::Result<void, support::IoError> write_part(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
    for (std::size_t done = 0; done < data.size();) {
        // Each retry writes the rest at offset + done, so a short write resumes where it stopped.
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        // A write of zero bytes would otherwise loop forever.
        if (n == 0) {
            return support::unexpected(support::IoError(0, "failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    // Only a hint: the commit's flush is what makes the copy durable.
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
    return {};
}

// ------------------------------------------------------------------ Replacement

Replacement::Replacement(CopyFile copy, std::uint64_t size, std::future<FlushResult> flushing, support::Fd old,
                         std::shared_ptr<Flusher> flusher)
    : copy_(std::move(copy)),
      path_(copy_.path()),
      size_(size),
      flushing_(std::move(flushing)),
      old_(std::move(old)),
      flusher_(std::move(flusher)) {}

Replacement::~Replacement() {
    // The copy is closed before its name goes (CopyFile's destructor).
    if (flushing_.valid()) {
        flushing_.wait();
    }
}

void Replacement::start_flush() {
    // Only a copy that still holds its descriptor is handed over. Copies of several parts already
    // had their flush started by the Copier.
    if (unflushed()) {
        flushing_ = flusher_->flush(copy_.take_fd());
    }
}

FlushResult Replacement::flushed() {
    // Either the started flush's result, or an fsync done here on the calling thread followed by a
    // close whose error is also reported.
    if (flushing_.valid()) {
        return flushing_.get();
    }
    support::Fd out = copy_.take_fd();
    if (::fsync(out.get()) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return out.close();
}

support::Result<void, support::IoError> Replacement::put_in_place() {
    // If the rename fails, the old file's descriptor stays held, and the copy keeps its temporary
    // name for the destructor to remove.
    if (auto r = copy_.rename_over(); !r) {
        return r;
    }
    flusher_->close(std::move(old_));
    return {};
}

}  // namespace kyv_recrypt::rewrite
