// The order in which a batch's copies are put in place, and why:
//
//   1. Every copy is flushed to disk, and then every directory that holds
//      one, once: a journal line may name only a copy whose content and
//      whose name are both on disk, or a power cut after the line could
//      leave a name that leads to lost content.
//   2. The copies that could not be flushed are dropped (removed): their
//      files stay as they were.
//   3. The others are recorded in the journal, with each copy's size and
//      inode number, in one write and one flush. From here on the copies
//      stay, whatever happens: once their lines may have reached the disk,
//      a later run puts them in place; a copy whose line is torn is made
//      anew by a later run.
//   4. The copies are renamed over their files, and then every directory is
//      flushed once more, so that the renames are on disk.
//   5. The renames are recorded (not flushed: without these lines a later
//      run finds each copy in place by its inode number).
#include "batch.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "catalogs.hpp"
#include "error_util.hpp"

namespace kyv_recrypt::rewrite {

const CommitError::Members CommitError::kMembers = {
    {.name = "Journal", .form = support::DebugForm::Tuple},
    {.name = "Replace", .message = detail::catalog_message<"write_file_err">, .form = support::DebugForm::Struct},
};

namespace {

template <class Entry>
using Entries = std::vector<Entry>;

// Flushes each directory that holds a copy of `entries` once, in the order
// first met; `failed(dir, error)` is told each that fails.
template <class Entry, class Failed>
void flush_directories(const Entries<Entry>& entries, Failed&& failed) {
    std::vector<const support::Dir*> dirs;
    for (const Entry& entry : entries) {
        const support::Dir* dir = &entry.copy.dir();
        if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) {
            continue;
        }
        dirs.push_back(dir);
        if (::fsync(dir->fd()) != 0) {
            failed(*dir, support::IoError::last());
        }
    }
}

// Step 1: flushes the copies and their directories; the error of each copy.
// Large copies are being flushed already. The others are flushed here: by
// the flusher's threads at once, so that they share the disk's cache
// flushes, when there are enough of them to give each thread one; fewer
// (the end of a pass, a single replacement) in turn.
template <class Entry>
std::vector<std::optional<support::IoError>> flush_copies(Entries<Entry>& entries) {
    const auto unflushed = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& entry) { return entry.copy.unflushed(); }));
    if (unflushed >= Flusher::kThreadCount) {
        for (Entry& entry : entries) {
            entry.copy.start_flush();
        }
    }
    std::vector<std::optional<support::IoError>> errors(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto r = entries[i].copy.flushed(); !r) {
            errors[i] = std::move(r).error();
        }
    }
    flush_directories(entries, [&](const support::Dir& dir, const support::IoError& error) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!errors[i] && &entries[i].copy.dir() == &dir) {
                errors[i] = error;
            }
        }
    });
    return errors;
}

// Step 2: the copies that stay, in their order; the others are removed.
template <class Entry>
Entries<Entry> keep_flushed(Entries<Entry> entries, std::vector<std::optional<support::IoError>> errors,
                            const Batch::OnFailure& on_failure) {
    Entries<Entry> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!errors[i]) {
            kept.push_back(std::move(entries[i]));
            continue;
        }
        if (!on_failure(entries[i].copy.path(), Failure{Failure::Kind::Write, std::move(errors[i])})) {
            break;
        }
    }
    return kept;
}

// Step 3.
template <class Entry>
support::Result<void, CommitError> record_copies(Entries<Entry>& kept, journal::Journal& journal) {
    std::vector<journal::CopyRecord> records;
    records.reserve(kept.size());
    for (Entry& entry : kept) {
        entry.copy.keep();
        records.push_back(journal::CopyRecord{entry.key, entry.copy.size(), entry.copy.inode()});
    }
    return journal.commit(records).transform_error(CommitError::journal);
}

// Step 4.
template <class Entry>
support::Result<void, CommitError> rename_copies(Entries<Entry>& kept) {
    for (Entry& entry : kept) {
        if (auto r = entry.copy.put_in_place(); !r) {
            return support::unexpected(CommitError::replace(entry.copy.path(), std::move(r).error()));
        }
    }
    std::optional<CommitError> failure;
    flush_directories(kept, [&](const support::Dir& dir, const support::IoError& error) {
        if (failure) {
            return;
        }
        // Named by the first of its files, as a single rewrite would be.
        const auto first =
            std::find_if(kept.begin(), kept.end(), [&](const Entry& entry) { return &entry.copy.dir() == &dir; });
        failure = CommitError::replace(first->copy.path(), error);
    });
    if (failure) {
        return support::unexpected(std::move(*failure));
    }
    return {};
}

// Step 5.
template <class Entry>
support::Result<void, CommitError> record_renames(Entries<Entry>& kept, journal::Journal& journal) {
    std::vector<journal::FileKey> keys;
    keys.reserve(kept.size());
    for (Entry& entry : kept) {
        keys.push_back(std::move(entry.key));
    }
    return journal.renamed(keys).transform_error(CommitError::journal);
}

}  // namespace

void Batch::add(Replacement copy, journal::FileKey key) {
    bytes_ += copy.size();
    entries_.push_back(Entry{std::move(copy), std::move(key)});
}

bool Batch::holds(const journal::FileKey& key) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
}

support::Result<void, CommitError> Batch::commit(journal::Journal& journal, const OnFailure& on_failure) {
    std::vector<Entry> entries = std::exchange(entries_, {});
    bytes_ = 0;
    auto errors = flush_copies(entries);
    std::vector<Entry> kept = keep_flushed(std::move(entries), std::move(errors), on_failure);
    if (kept.empty()) {
        return {};
    }
    if (auto r = record_copies(kept, journal); !r) {
        return r;
    }
    if (auto r = rename_copies(kept); !r) {
        return r;
    }
    return record_renames(kept, journal);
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

}  // namespace kyv_recrypt::rewrite
