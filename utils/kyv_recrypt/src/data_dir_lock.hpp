// The data directory's lock: `add` and `recrypt` hold it exclusively for
// their whole run, as the key manager does for its changes, so that no two
// runs change the record, the journal or the data files at the same time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/lock.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::data_dir_lock {

class Error final : public support::Error {
public:
    enum class Kind {
        Busy,  // path: another process holds the lock
        Lock,  // path, source: I/O error
    };

    static Error busy(std::filesystem::path path);
    static Error lock(std::filesystem::path path, support::IoError source);

    Kind kind() const noexcept { return kind_; }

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

// Takes the exclusive lock on `data_dir` without waiting.
support::Result<support::DirLock, Error> lock_exclusive(const std::filesystem::path& data_dir);

}  // namespace kyv_recrypt::data_dir_lock
