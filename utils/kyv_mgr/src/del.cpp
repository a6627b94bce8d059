#include "del.hpp"

#include "kyv_cfg/lib.hpp"

namespace kyv_mgr {

support::Result<void, Error> DelOptions::run(const std::filesystem::path& data_dir, bool is_key_group_new) && {
    auto config = kyv_cfg::Config::open_with_group(data_dir, is_key_group_new);
    if (!config) return support::unexpected(Error::open_config(std::move(config).error()));

    if (auto deleted = config->delete_key(num); !deleted) {
        return support::unexpected(Error::remove_key(std::move(deleted).error()));
    }
    if (auto saved = config->save(); !saved) return support::unexpected(Error::save_config(std::move(saved).error()));

    KeyChange{KeyChange::Kind::Deleted, is_key_group_new, num}.print();
    return {};
}

}  // namespace kyv_mgr
