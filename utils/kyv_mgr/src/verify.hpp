// kyv_mgr verify: unwraps every copy of a group and reports, copy by copy,
// whether it gives the same master key as the first copy that unwrapped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "group_dir.hpp"
#include "kyv_cfg/config.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

struct VerifyOptions {
    // Accepted and checked on the command line; every copy is examined anyway.
    std::optional<std::uint32_t> num;

    // Prints the report on standard output; fails when the group cannot be
    // opened (OpenConfig) or the report cannot be written (WriteStdout).
    support::Result<void, Error> run(const DataDir& data_dir, bool is_key_group_new) &&;

    // The report line of one copy (and, for a failure, the detail line). The
    // first key that unwraps becomes `reference`; later keys are compared with
    // it in constant time and released.
    static std::string result_text(std::string label, std::optional<kyv_cfg::MasterKey>& reference,
                                   support::Result<kyv_cfg::MasterKey, kyv_cfg::Error> outcome);
    // Prints result_text on standard output.
    static support::Result<void, Error> print_result(std::string label, std::optional<kyv_cfg::MasterKey>& reference,
                                                     support::Result<kyv_cfg::MasterKey, kyv_cfg::Error> outcome);
};

}  // namespace kyv_mgr
