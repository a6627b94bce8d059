#include "data_dir_lock.hpp"

#include "error_util.hpp"

namespace kyv_recrypt::data_dir_lock {

const Error::Members Error::kMembers = {
    {.name = "Busy", .message = detail::catalog_message<"data_dir_locked_err">, .form = support::DebugForm::Struct},
    {.name = "Lock", .message = detail::catalog_message<"lock_data_dir_err">, .form = support::DebugForm::Struct},
};

support::Result<Held, Error> hold(const std::filesystem::path& data_dir) {
    auto opened = support::Dir::open(data_dir, support::Links::FollowSafe);
    if (!opened) {
        return support::unexpected(Error::lock(data_dir, std::move(opened).error()));
    }
    auto dir = std::make_shared<const support::Dir>(std::move(opened).value());
    return support::lock_data_dir(*dir, support::LockMode::Exclusive)
        .transform([&](support::DirLock lock) {
            return Held{std::move(dir), std::move(lock)};
        })
        .transform_error([](support::DataDirLockError e) {
            if (e.cause) {
                return Error::lock(std::move(e.data_dir), *std::move(e.cause));
            }
            return Error::busy(std::move(e.data_dir));
        });
}

}  // namespace kyv_recrypt::data_dir_lock
