#include "rewrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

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

const CommitError::Member CommitError::kMembers[] = {
    {.name = "Journal", .form = support::DebugForm::Tuple},
    {.name = "Replace", .message = detail::catalog_message<"write_file_err">, .form = support::DebugForm::Struct},
};

// ------------------------------------------------------------------ Replacement

Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      out_(std::move(other.out_)),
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
    const std::filesystem::path path = path_;
    Batch batch;
    std::optional<Failure> failed;
    batch.add(std::move(*this), journal_key);
    auto r = batch.commit(journal, [&](const std::filesystem::path&, Failure failure) {
        failed = std::move(failure);
        return false;
    });
    if (!r) return r;
    if (failed) return support::unexpected(CommitError::replace(path, std::move(*failed->cause)));
    return {};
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
    // names it. Most of the data is on its way already.
    std::vector<std::optional<support::IoError>> errors(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Replacement& copy = entries[i].copy;
        if (::fsync(copy.out_.get()) != 0) {
            errors[i] = support::IoError::last();
        } else if (auto r = copy.out_.close(); !r) {
            errors[i] = std::move(r).error();
        }
    }
    std::vector<std::filesystem::path> dirs;
    for (const Entry& entry : entries) {
        const std::filesystem::path dir = entry.copy.path_.parent_path();
        if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
        dirs.push_back(dir);
        if (auto r = support::sync_dir(dir); !r) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!errors[i] && entries[i].copy.path_.parent_path() == dir) errors[i] = r.error();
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
        if (!on_failure(entries[i].copy.path_, Failure{Failure::Kind::Write, std::move(errors[i])})) break;
    }
    // Copies dropped above are removed here, before anything is recorded.
    entries.clear();
    if (kept.empty()) return {};

    // From here on the copies stay, whatever happens: once their journal
    // lines may have reached the disk, a later run puts them in place; a
    // copy whose line is torn is made anew by a later run.
    std::vector<journal::Journal::CopyRecord> records;
    records.reserve(kept.size());
    for (Entry& entry : kept) {
        entry.copy.recorded_ = true;
        records.push_back(journal::Journal::CopyRecord{entry.key, entry.copy.size_, entry.copy.inode_});
    }
    if (auto r = journal.commit(records); !r) return support::unexpected(CommitError::journal(std::move(r).error()));

    dirs.clear();
    for (Entry& entry : kept) {
        Replacement& copy = entry.copy;
        if (::rename(copy.temp_.c_str(), copy.path_.c_str()) != 0) {
            return support::unexpected(CommitError::replace(copy.path_, support::IoError::last()));
        }
        copy.temp_.clear();
        const std::filesystem::path dir = copy.path_.parent_path();
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    for (const std::filesystem::path& dir : dirs) {
        if (auto r = support::sync_dir(dir); !r) {
            // Named by the first of its files, as a single rewrite would be.
            const auto first = std::find_if(kept.begin(), kept.end(),
                                            [&](const Entry& entry) { return entry.copy.path_.parent_path() == dir; });
            return support::unexpected(CommitError::replace(first->copy.path_, std::move(r).error()));
        }
    }
    std::vector<journal::FileKey> keys;
    keys.reserve(kept.size());
    for (Entry& entry : kept) keys.push_back(std::move(entry.key));
    if (auto r = journal.renamed(keys); !r) return support::unexpected(CommitError::journal(std::move(r).error()));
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
    auto opened = support::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened) return support::unexpected(failure(Failure::Kind::Write, std::move(opened).error()));
    // Removes the copy on every failure below.
    Replacement replacement(path, temp);
    replacement.out_ = std::move(opened).value();
    support::Fd* const out = &replacement.out_;
    // The file is read once from start to end.
    (void)::posix_fadvise(source.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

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
        // Starts writing this part to disk while the next is transformed, so
        // that the flush at the commit finds little left to write. Only a
        // hint: the commit's flush is what makes the copy durable.
        (void)::sync_file_range(out->get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                                SYNC_FILE_RANGE_WRITE);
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
    struct stat copy {};
    if (::fstat(out->get(), &copy) != 0) {
        return support::unexpected(failure(Failure::Kind::Write, support::IoError::last()));
    }
    replacement.size_ = static_cast<std::uint64_t>(copy.st_size);
    replacement.inode_ = static_cast<std::uint64_t>(copy.st_ino);
    return replacement;
}

}  // namespace kyv_recrypt::rewrite
