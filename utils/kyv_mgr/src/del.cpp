#include "del.hpp"

#include "group_dir.hpp"
#include "kyv_cfg/lib.hpp"

namespace kyv_mgr {

support::Result<void, Error> DelOptions::run(const DataDir& data_dir, bool is_key_group_new) && {
    if (auto ready = refuse_while_use_new_unfinished(data_dir); !ready) {
        return ready;
    }
    tidy_group_dir_of(data_dir, is_key_group_new);

    auto config = kyv_cfg::Config::open_with_group(data_dir, is_key_group_new);
    if (!config) {
        return support::unexpected(Error::open_config(std::move(config).error()));
    }

    if (auto forgotten = config->forget_key(num); !forgotten) {
        return support::unexpected(Error::remove_key(std::move(forgotten).error()));
    }
    // kyv.toml without the entry first: a failure or a kill after it leaves
    // at most an unlisted key file, never an entry whose file is gone.
    if (auto saved = config->save(); !saved) {
        return support::unexpected(Error::save_config(std::move(saved).error()));
    }
    if (auto deleted = config->delete_key_file(num); !deleted) {
        return support::unexpected(Error::remove_key(std::move(deleted).error()));
    }

    return KeyChange{KeyChange::Kind::Deleted, is_key_group_new, num}.print();
}

}  // namespace kyv_mgr
