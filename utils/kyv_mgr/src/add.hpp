// kyv_mgr add: one more wrapped copy of the master key in an existing group.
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

struct AddOptions {
    kyv_cfg::KeyDecryptMode mode = kyv_cfg::KeyDecryptMode::PKCS11;
    // The copy to unwrap the master key from; then the cluster state and the
    // master-key file and format are not looked at.
    std::optional<std::uint32_t> num;
    // Absent: standard input.
    std::optional<std::filesystem::path> master_key;
    kyv_cfg::KeyFormat master_key_format = kyv_cfg::KeyFormat::bin;
    std::optional<std::filesystem::path> key;
    kyv_cfg::KeyFormat key_format = kyv_cfg::KeyFormat::bin;
    std::optional<std::string> token_serial_number;
    std::optional<std::string> token_key_id;

    // Adds the copy, saves the group and prints the "Added" line.
    support::Result<void, RunError> run(const DataDir& data_dir, bool is_key_group_new) &&;
};

}  // namespace kyv_mgr
