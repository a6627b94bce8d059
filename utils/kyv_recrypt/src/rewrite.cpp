#include "rewrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "support/secure.hpp"

namespace kyv_recrypt::rewrite {
namespace {

Failure failure(Failure::Kind kind, support::IoError cause) { return Failure{kind, std::move(cause)}; }

}  // namespace

// ------------------------------------------------------------------ SourceFile

support::Result<SourceFile, support::IoError> SourceFile::open(const std::filesystem::path& path) {
    auto fd = support::open_file(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return support::unexpected(std::move(fd).error());
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) return support::unexpected(support::IoError::last());
    if (!S_ISREG(status.st_mode)) return support::unexpected(support::IoError(EINVAL, "not a regular file"));
    return SourceFile(std::move(fd).value(), status);
}

// ------------------------------------------------------------------ CommitError

CommitError CommitError::journal(journal::Error source) {
    return CommitError(Kind::Journal, {}, std::make_shared<journal::Error>(std::move(source)));
}

CommitError CommitError::replace(std::filesystem::path path, support::IoError source) {
    return CommitError(Kind::Replace, std::move(path), std::make_shared<support::IoError>(std::move(source)));
}

std::string CommitError::message() const {
    if (kind_ == Kind::Journal) return source_->message();
    return detail::with_cause(tr("write_file_err", detail::path_args(path_)), *source_);
}

std::string CommitError::description() const {
    return kind_ == Kind::Journal ? "CommitError :: Journal" : "CommitError :: Replace";
}

std::string CommitError::debug() const {
    if (kind_ == Kind::Journal) return "Journal(" + source_->debug() + ")";
    return detail::debug_struct("Replace", {{"path", detail::debug_path(path_)}, {"source", source_->debug()}});
}

// ------------------------------------------------------------------ Replacement

Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      size_(other.size_),
      inode_(other.inode_),
      recorded_(other.recorded_) {
    other.temp_.clear();
}

Replacement::~Replacement() {
    if (!temp_.empty() && !recorded_) ::unlink(temp_.c_str());
}

support::Result<void, CommitError> Replacement::commit(journal::Journal& journal,
                                                       const journal::FileKey& journal_key) && {
    // From here on the copy stays, whatever happens: once its journal line
    // may have reached the disk, a later run puts it in place; if the line is
    // torn, a later run makes the copy anew.
    recorded_ = true;
    if (auto r = journal.commit(journal_key, size_, inode_); !r) {
        return support::unexpected(CommitError::journal(std::move(r).error()));
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        return support::unexpected(CommitError::replace(path_, support::IoError::last()));
    }
    temp_.clear();
    if (auto r = support::sync_dir(path_.parent_path()); !r) {
        return support::unexpected(CommitError::replace(path_, std::move(r).error()));
    }
    if (auto r = journal.renamed(journal_key); !r) return support::unexpected(CommitError::journal(std::move(r).error()));
    return {};
}

// ------------------------------------------------------------------ write_copy

support::Result<Replacement, Failure> write_copy(const std::filesystem::path& path, const SourceFile& source,
                                                 std::size_t chunk_size, const Transform& transform) {
    const std::filesystem::path temp = journal::temp_path(path);
    // A copy left by a run that stopped before recording it is stale.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }
    auto out = support::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) return support::unexpected(failure(Failure::Kind::Write, std::move(out).error()));
    // Removes the copy on every failure below.
    Replacement replacement(path, temp);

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
    // The buffer briefly holds clear text inside the transform; it is wiped when released.
    support::SecretBytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_size)));
    for (std::uint64_t offset = 0; offset < size;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        const std::span<std::uint8_t> data = buffer.span().first(length);
        if (auto r = support::pread_exact(source.fd(), data, offset); !r) {
            return support::unexpected(failure(Failure::Kind::Read, std::move(r).error()));
        }
        for (std::size_t at = 0; at < length; at += chunk_size) {
            const std::size_t n = std::min(chunk_size, length - at);
            if (!transform(data.subspan(at, n), offset + at)) {
                return support::unexpected(Failure{Failure::Kind::Transform, std::nullopt});
            }
        }
        if (auto r = support::write_all(out->get(), data); !r) {
            return support::unexpected(failure(Failure::Kind::Write, std::move(r).error()));
        }
        offset += length;
    }

    // A file that grew or shrank meanwhile would be cut or padded by the copy.
    struct stat after {};
    if (::fstat(source.fd(), &after) != 0) {
        return support::unexpected(failure(Failure::Kind::Read, support::IoError::last()));
    }
    if (after.st_size != status.st_size) {
        return support::unexpected(failure(Failure::Kind::Read, support::IoError(0, "the file changed while it was read")));
    }
    if (::fsync(out->get()) != 0) return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    struct stat copy {};
    if (::fstat(out->get(), &copy) != 0) {
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }
    replacement.size_ = static_cast<std::uint64_t>(copy.st_size);
    replacement.inode_ = static_cast<std::uint64_t>(copy.st_ino);
    if (auto r = out->close(); !r) return support::unexpected(failure(Failure::Kind::Write, std::move(r).error()));
    // The copy's directory entry must be on disk before the journal names it.
    if (auto r = support::sync_dir(path.parent_path()); !r) {
        return support::unexpected(failure(Failure::Kind::Write, std::move(r).error()));
    }
    return replacement;
}

}  // namespace kyv_recrypt::rewrite
