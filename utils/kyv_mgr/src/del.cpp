#include "del.hpp"

#include "group_dir.hpp"
#include "kyv_cfg/config.hpp"

namespace kyv_mgr {

support::Result<void, Error> DelOptions::run(const DataDir& data_dir, bool is_key_group_new) && {
    if (auto ready = refuse_while_use_new_unfinished(data_dir); !ready) {
        return ready;
    }
    if (auto tidied = tidy_group_dir_of(data_dir, is_key_group_new); !tidied) {
        return tidied;
    }

    auto config = kyv_cfg::Config::open_with_group(data_dir, is_key_group_new);
    if (!config) {
        return support::unexpected(Error::open_config(std::move(config).error()));
    }

    // The key store saves kyv.toml without the entry before the key file
    // goes: a failure or a kill leaves at most an unlisted key file.
    if (auto deleted = config->delete_key(num); !deleted) {
        const auto kind = deleted.error().kind();
        const bool saving = kind == kyv_cfg::Error::Kind::CreatePath || kind == kyv_cfg::Error::Kind::CfgSave;
        return support::unexpected(saving ? Error::save_config(std::move(deleted).error())
                                          : Error::remove_key(std::move(deleted).error()));
    }

    return KeyChange{KeyChange::Kind::Deleted, is_key_group_new, num}.print();
}

}  // namespace kyv_mgr
