// The data directory's lock: `add` and `recrypt` hold it exclusively for
// their whole run, as the key manager does for its changes, so that no two
// runs change the record, the journal or the data files at the same time.
#pragma once

#include <filesystem>
#include <memory>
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

// The data directory of a run, opened once and locked: everything the run
// reads or writes is reached beneath this open directory, the one it holds
// the lock of, wherever its path leads meanwhile.
struct Held {
    std::shared_ptr<const support::Dir> dir;
    support::DirLock lock;
};

// Opens the data directory at `data_dir` (the operator named it, but its
// parents may belong to its owner: a link on the way is followed only as
// support::Links::FollowSafe allows) and takes its exclusive lock without
// waiting. A directory that cannot be opened is Lock with the cause.
support::Result<Held, Error> hold(const std::filesystem::path& data_dir);

}  // namespace kyv_recrypt::data_dir_lock
