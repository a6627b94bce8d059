// kyv_mgr init: a key group with its first wrapped copy of the master key.
// Also the steps that add shares: the cluster state check and adding one copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "group_dir.hpp"
#include "kyv_cfg/config.hpp"
#include "support/dir.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

struct InitOptions {
    kyv_cfg::KeyDecryptMode mode = kyv_cfg::KeyDecryptMode::PKCS11;
    // Absent: standard input.
    std::optional<std::filesystem::path> master_key;
    kyv_cfg::KeyFormat master_key_format = kyv_cfg::KeyFormat::bin;
    std::optional<std::filesystem::path> key;
    kyv_cfg::KeyFormat key_format = kyv_cfg::KeyFormat::bin;
    std::optional<std::filesystem::path> pkcs11_module_path;
    std::optional<std::string> token_serial_number;
    std::optional<std::string> token_key_id;

    // Creates the group (current, or new with `is_key_group_new`), saves it and
    // prints the "Initialized" line.
    support::Result<void, RunError> run(const DataDir& data_dir, bool is_key_group_new) &&;
};

// CheckShutdown or NotShutdown unless the cluster of the open data directory
// was shut down cleanly (its control file is read beneath that directory).
support::Result<void, Error> require_normal_shutdown(const support::Dir& data_dir);

// How one copy is wrapped: the options of init and add that choose it.
struct CopyOptions {
    kyv_cfg::KeyDecryptMode mode;
    const std::optional<std::filesystem::path>& key;
    kyv_cfg::KeyFormat key_format;
    const std::optional<std::string>& token_serial_number;
    const std::optional<std::string>& token_key_id;
};

// Wraps `master_key` (consumed, so wiped on every path) into a new copy of the
// group by mode and returns its index. Mode pkcs11 without a token serial
// number or key id stops with MissingTokenOption before anything is written;
// a key store failure is AddKey.
support::Result<std::uint32_t, RunError> add_copy(kyv_cfg::Config& config, kyv_cfg::MasterKey master_key,
                                                  const CopyOptions& options);

}  // namespace kyv_mgr
