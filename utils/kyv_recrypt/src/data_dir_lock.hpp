// The data directory's lock: `add` and `recrypt` hold it exclusively for
// their whole run, as the key manager does for its changes, so that no two
// runs change the record, the journal or the data files at the same time.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/dir.hpp"
#include "support/lock.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::data_dir_lock {

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        Busy,  // path: another process holds the lock
        Lock,  // path, source: I/O error
    };

    static Error busy(std::filesystem::path path) { return Error(Kind::Busy, std::move(path)); }
    static Error lock(std::filesystem::path path, support::IoError source) {
        return Error(Kind::Lock, std::move(path), std::move(source));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// Takes the exclusive lock on `data_dir` without waiting.
support::Result<support::DirLock, Error> lock_exclusive(const std::filesystem::path& data_dir);
// The same on the data directory that is open already.
support::Result<support::DirLock, Error> lock_exclusive(const support::Dir& data_dir);

}  // namespace kyv_recrypt::data_dir_lock
