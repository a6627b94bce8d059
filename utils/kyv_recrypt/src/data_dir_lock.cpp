#include "data_dir_lock.hpp"

#include "error_util.hpp"

namespace kyv_recrypt::data_dir_lock {

const Error::Members Error::kMembers = {
    {.name = "Busy", .message = detail::catalog_message<"data_dir_locked_err">, .form = support::DebugForm::Struct},
    {.name = "Lock", .message = detail::catalog_message<"lock_data_dir_err">, .form = support::DebugForm::Struct},
};

support::Result<support::DirLock, Error> lock_exclusive(const std::filesystem::path& data_dir) {
    auto lock = support::try_lock_dir(data_dir, support::LockMode::Exclusive);
    if (lock) {
        return std::move(lock).value();
    }
    if (support::lock_is_busy(lock.error())) {
        return support::unexpected(Error::busy(data_dir));
    }
    return support::unexpected(Error::lock(data_dir, std::move(lock).error()));
}

}  // namespace kyv_recrypt::data_dir_lock
