// kyv_mgr use-new: the current key group is kept as a backup in kyv/old and the
// prepared new group becomes the current one.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "group_dir.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

struct UseNewOptions {
    // Prints nothing but, where two steps failed, the first failure on
    // standard error. Refuses while a re-encryption has not finished, then
    // switches the groups with the key store (Config::make_new_group_current):
    // both groups are opened before anything is written; the current group
    // is copied into kyv/old and only then replaced by the new one. A run
    // that failed or was killed is finished by running it again, which never
    // copies anything but that first current group into kyv/old; when the
    // new group cannot be put in place, the previous one is put back.
    support::Result<void, Error> run(const DataDir& data_dir) &&;
};

}  // namespace kyv_mgr
