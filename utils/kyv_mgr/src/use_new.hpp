// kyv_mgr use-new: the current key group is kept as a backup in kyv/old and the
// prepared new group becomes the current one.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

struct UseNewOptions {
    // Prints nothing. The data directory is never left without a current key
    // group: both groups are opened before anything moves, and when the new
    // group cannot be put in place the backup is moved back.
    support::Result<void, Error> run(const std::filesystem::path& data_dir) &&;
};

}  // namespace kyv_mgr
