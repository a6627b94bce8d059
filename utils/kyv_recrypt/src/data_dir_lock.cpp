#include "data_dir_lock.hpp"

#include "catalogs.hpp"
#include "error_util.hpp"

namespace kyv_recrypt::data_dir_lock {

Error Error::busy(std::filesystem::path path) { return Error(Kind::Busy, std::move(path), nullptr); }

Error Error::lock(std::filesystem::path path, support::IoError source) {
    return Error(Kind::Lock, std::move(path), std::make_shared<support::IoError>(std::move(source)));
}

std::string Error::message() const {
    const auto args = detail::path_args(path_);
    if (kind_ == Kind::Busy) return tr("data_dir_locked_err", args);
    return detail::with_cause(tr("lock_data_dir_err", args), *source_);
}

std::string Error::description() const { return kind_ == Kind::Busy ? "Error :: Busy" : "Error :: Lock"; }

std::string Error::debug() const {
    if (kind_ == Kind::Busy) return detail::debug_struct("Busy", {{"path", detail::debug_path(path_)}});
    return detail::debug_struct("Lock", {{"path", detail::debug_path(path_)}, {"source", source_->debug()}});
}

support::Result<support::DirLock, Error> lock_exclusive(const std::filesystem::path& data_dir) {
    auto lock = support::try_lock_dir(data_dir, support::LockMode::Exclusive);
    if (lock) return std::move(lock).value();
    if (support::lock_is_busy(lock.error())) return support::unexpected(Error::busy(data_dir));
    return support::unexpected(Error::lock(data_dir, std::move(lock).error()));
}

}  // namespace kyv_recrypt::data_dir_lock
