/*
 * Takes the data directory's exclusive lock through support::lock_data_dir and maps each failure
 * onto this module's Error, so callers see Busy or Lock with the directory's path.
 */
#include "data_dir_lock.hpp"

#include "error_util.hpp"

namespace kyv_recrypt::data_dir_lock {

const Error::Members Error::kMembers = {
    {.name = "Busy", .message = detail::catalog_message<"data_dir_locked_err">, .form = support::DebugForm::Struct},
    {.name = "Lock", .message = detail::catalog_message<"lock_data_dir_err">, .form = support::DebugForm::Struct},
};

namespace {

// A failure with an I/O cause becomes Lock, carrying that cause as its source; one without a cause
// means the lock is held, so it becomes Busy.
Error from_lock_error(support::DataDirLockError e) {
    if (e.cause) {
        return Error::lock(std::move(e.data_dir), *std::move(e.cause));
    }
    return Error::busy(std::move(e.data_dir));
}

}  // namespace

support::Result<support::DirLock, Error> lock_exclusive(const std::filesystem::path& data_dir) {
    return support::lock_data_dir(data_dir, support::LockMode::Exclusive).transform_error(from_lock_error);
}

support::Result<support::DirLock, Error> lock_exclusive(const support::Dir& data_dir) {
    return support::lock_data_dir(data_dir, support::LockMode::Exclusive).transform_error(from_lock_error);
}

}  // namespace kyv_recrypt::data_dir_lock
