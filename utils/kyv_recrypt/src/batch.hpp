// Putting finished copies in place, a batch at a time, so that a crash at
// any point leaves every file either as it was or wholly rewritten, and the
// journal tells the next run which.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "copy.hpp"
#include "journal.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::rewrite {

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

// Finished copies waiting to be put in place together, in the order they
// were made. A batch dropped without a commit removes its copies.
class Batch {
public:
    // When a batch is full. Each copy holds descriptors until it is in place
    // (see Copier::batch_files), so the count also bounds the descriptors
    // held; a batch of a Copier holds no more copies than its limit allows.
    static constexpr std::size_t kMaxFiles = 128;
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{256} << 20;

    Batch() = default;
    // A batch of at most `files` copies (1 to kMaxFiles).
    explicit Batch(std::size_t files) : files_(std::clamp<std::size_t>(files, 1, kMaxFiles)) {}

    void add(Replacement copy, journal::FileKey key);
    bool empty() const noexcept { return entries_.empty(); }
    bool full() const noexcept { return entries_.size() >= files_ || bytes_ >= kMaxBytes; }
    // True when the batch holds a copy of the file of `key`.
    bool holds(const journal::FileKey& key) const;

    // A copy that could not be flushed (Failure::Kind::Write): the callback
    // is told its file and the failure. When it returns true, the copy is
    // dropped and the others go on; when false, that copy and all after it
    // are dropped and only those before it are put in place.
    using OnFailure = std::function<bool(const std::filesystem::path& path, Failure failure)>;

    // Puts the copies in place (see batch.cpp for the order of the steps
    // and why). Empties the batch. After an error the run cannot go on; the
    // copies recorded stay for the next run.
    support::Result<void, CommitError> commit(journal::Journal& journal, const OnFailure& on_failure);

private:
    struct Entry {
        Replacement copy;
        journal::FileKey key;
    };

    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::size_t files_ = kMaxFiles;
};

}  // namespace kyv_recrypt::rewrite
