// The journal of a re-encryption run, <data_dir>/kyv/kyv_recrypt.journal.
//
// Re-encrypting a file is the same operation in both directions (the old
// and the new key stream are both XORed in), so a file rewritten twice is
// back under the old key. A run that stops part-way (a crash, a power cut,
// Ctrl+C, a failing file) must therefore be continued, not started again.
// The journal makes that possible: its first line holds check values of the
// two master keys, then one line per file that was rewritten, written and
// flushed before the rewritten copy is renamed over the file, and a last line
// once the whole run has succeeded.
//
// Opening the journal of a new run:
//   - no journal, a finished one from another old key (or one that kept its
//     key), or an unfinished one of other keys in which no file was
//     rewritten: a new journal;
//   - an unfinished one of the same keys: the run continues it; rewritten
//     copies whose rename did not happen are renamed now;
//   - a finished one from the same old key to another key: refused
//     (CompleteWithSameKeys), whatever the new key of this run;
//   - an unfinished one of other keys with rewritten files: refused
//     (UnfinishedWithOtherKeys); the data is half under those keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "kyv_cfg/master_key.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::journal {

class Error final : public support::Error {
public:
    enum class Kind {
        Read,                     // path (the journal), source: I/O error
        Write,                    // path (the journal), source: I/O error
        FinishReplace,            // path (a rewritten file), source: I/O error
        UnfinishedWithOtherKeys,  // path (the journal)
        CompleteWithSameKeys,     // path (the journal)
    };

    static Error io(Kind kind, std::filesystem::path path, support::IoError source);
    static Error state(Kind kind, std::filesystem::path path);

    Kind kind() const noexcept { return kind_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    std::string message() const override;
    const support::Error* source() const override { return source_.get(); }
    std::string debug() const override;
    std::string description() const override;

private:
    Error(Kind kind, std::filesystem::path path, std::shared_ptr<const support::Error> source)
        : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

    Kind kind_;
    std::filesystem::path path_;
    std::shared_ptr<const support::Error> source_;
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

class Journal {
public:
    static std::filesystem::path file_path(const std::filesystem::path& data_dir);

    // Opens the journal for a run with these keys (see above).
    static support::Result<Journal, Error> open(const std::filesystem::path& data_dir, const KeyCheck& keys);

    Journal(Journal&&) noexcept = default;
    Journal& operator=(Journal&&) noexcept = default;

    const std::filesystem::path& path() const noexcept { return path_; }
    // True when the run continues an interrupted one.
    bool resumed() const noexcept { return resumed_; }
    // True when `file` (a path with a canonical directory) has been rewritten in this or an earlier run.
    bool is_done(const std::filesystem::path& file) const;
    // Records that the rewritten copy of `file` is complete and about to
    // replace it; flushed to disk before it returns.
    support::Result<void, Error> commit(const std::filesystem::path& file);
    // Records that the whole run succeeded.
    support::Result<void, Error> complete();

private:
    Journal(std::filesystem::path path, support::Fd fd, std::set<std::string> done, bool resumed)
        : path_(std::move(path)), fd_(std::move(fd)), done_(std::move(done)), resumed_(resumed) {}

    support::Result<void, Error> append(const std::string& line);

    std::filesystem::path path_;
    support::Fd fd_;
    std::set<std::string> done_;
    bool resumed_;
};

}  // namespace kyv_recrypt::journal
