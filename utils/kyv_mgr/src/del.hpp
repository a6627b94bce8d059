// kyv_mgr del: removes one wrapped copy of the master key.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.hpp"
#include "group_dir.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

struct DelOptions {
    std::uint32_t num = 0;
    // Accepted for compatibility; nothing is ever asked before deleting.
    bool quiet = false;

    // Deletes copy `num` with the key store, which saves the group before
    // the key file goes, and prints the "Deleted" line. A failure to save is
    // SaveConfig, any other RemoveKey.
    support::Result<void, Error> run(const DataDir& data_dir, bool is_key_group_new) &&;
};

}  // namespace kyv_mgr
