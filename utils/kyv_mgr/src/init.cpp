#include "init.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "group_dir.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "support/fs.hpp"

namespace kyv_mgr {

support::Result<void, Error> require_normal_shutdown(const std::filesystem::path& data_dir) {
    auto clean = ovbx::pure::control_file::is_database_normal_shutdown(data_dir);
    if (!clean) {
        return support::unexpected(Error::check_shutdown(std::move(clean).error()));
    }
    if (!*clean) {
        return support::unexpected(Error::not_shutdown());
    }
    return {};
}

namespace {

// The token key that mode pkcs11 wraps a copy with.
struct TokenKey {
    const std::string& serial_number;
    const std::string& key_id;
};

// The token options that mode pkcs11 needs (none in mode fs), checked before
// anything is written.
support::Result<std::optional<TokenKey>, RunError> token_key_of(const CopyOptions& options) {
    if (options.mode != kyv_cfg::KeyDecryptMode::PKCS11) {
        return std::optional<TokenKey>();
    }
    if (!options.token_serial_number) {
        return support::unexpected(RunError(MissingTokenOption{"--token-serial-number is needed for pkcs11 mode"}));
    }
    if (!options.token_key_id) {
        return support::unexpected(RunError(MissingTokenOption{"--token-key-id is needed for pkcs11 mode"}));
    }
    return std::optional<TokenKey>(TokenKey{*options.token_serial_number, *options.token_key_id});
}

// An init never replaces a key group: GroupExists when the directory holds a
// kyv.toml or any key file, except the 0.key of an earlier init that was
// stopped before its kyv.toml (its marker tells).
support::Result<void, Error> require_no_group(const std::filesystem::path& dir) {
    auto found = group_files_in(dir);
    if (!found) {
        return support::unexpected(Error::io(std::move(found).error()));
    }
    if (found->empty()) {
        return {};
    }
    std::error_code ec;
    const bool unfinished_init = std::filesystem::exists(std::filesystem::symlink_status(init_marker(dir), ec));
    if (unfinished_init && *found == std::vector<std::string>{"0.key"}) {
        return {};
    }
    return support::unexpected(Error::group_exists(dir, found->front()));
}

// Undoes what a failed init wrote: its key file, which the marker shows to be
// its own, and then the marker. Best effort; a rerun of init finds the same.
void remove_unfinished_init(const std::filesystem::path& dir) {
    std::error_code ec;
    // A save that failed only after its rename has made the group complete.
    if (std::filesystem::exists(std::filesystem::symlink_status(kyv_cfg::Config::cfg_path(dir), ec))) {
        return;
    }
    (void)::unlink((dir / kyv_cfg::EncryptedKey::file_name(0)).c_str());
    (void)::unlink(init_marker(dir).c_str());
}

}  // namespace

support::Result<std::uint32_t, RunError> add_copy(kyv_cfg::Config& config, kyv_cfg::MasterKey master_key,
                                                  const CopyOptions& options) {
    // Returning here releases the master key read so far, which wipes it.
    auto checked = token_key_of(options);
    if (!checked) {
        return support::unexpected(std::move(checked).error());
    }
    const std::optional<TokenKey>& token = *checked;
    // The command line refuses mode fs without a file key.
    auto index = token ? config.add_key_pkcs11(std::move(master_key), token->serial_number, token->key_id)
                       : config.add_key_fs(std::move(master_key), options.key.value_or(std::filesystem::path()),
                                           options.key_format);
    if (!index) {
        return support::unexpected(RunError(Error::add_key(std::move(index).error())));
    }
    return *index;
}

support::Result<void, RunError> InitOptions::run(const std::filesystem::path& data_dir, bool is_key_group_new) && {
    const std::filesystem::path dir = kyv_cfg::Config::kyv_dir(data_dir, is_key_group_new);
    if (auto ready = refuse_while_use_new_unfinished(data_dir); !ready) {
        return support::unexpected(RunError(std::move(ready).error()));
    }
    tidy_group_dir(dir);
    // Before the master key is read: nothing of an existing group is touched.
    if (auto empty = require_no_group(dir); !empty) {
        return support::unexpected(RunError(std::move(empty).error()));
    }
    if (!is_key_group_new) {
        if (auto state = require_normal_shutdown(data_dir); !state) {
            return support::unexpected(RunError(std::move(state).error()));
        }
    }

    auto config = kyv_cfg::Config::create(data_dir, is_key_group_new, std::move(pkcs11_module_path));

    auto master = config.read_master_key_from(master_key_format, master_key);
    if (!master) {
        return support::unexpected(RunError(Error::add_key(std::move(master).error())));
    }

    const CopyOptions copy{mode, key, key_format, token_serial_number, token_key_id};
    if (auto checked = token_key_of(copy); !checked) {
        return support::unexpected(std::move(checked).error());
    }

    // The marker goes first, so that a rerun after a kill knows the key file
    // that this run may leave without a kyv.toml as its own.
    if (auto created = kyv_cfg::Config::create_kyv_dir_if_needed(dir); !created) {
        return support::unexpected(RunError(Error::add_key(std::move(created).error())));
    }
    if (auto marked = create_marker(init_marker(dir)); !marked) {
        return support::unexpected(RunError(Error::io(std::move(marked).error())));
    }

    auto index = add_copy(config, std::move(master).value(), copy);
    if (!index) {
        remove_unfinished_init(dir);
        return support::unexpected(std::move(index).error());
    }
    if (auto saved = config.save(); !saved) {
        remove_unfinished_init(dir);
        return support::unexpected(RunError(Error::save_config(std::move(saved).error())));
    }
    // The group is complete; a marker left by a failure here is removed by
    // the next run that writes the group.
    if (::unlink(init_marker(dir).c_str()) == 0) {
        (void)support::sync_dir(dir);
    }

    if (auto printed = KeyChange{KeyChange::Kind::Initialized, is_key_group_new, *index}.print(); !printed) {
        return support::unexpected(RunError(std::move(printed).error()));
    }
    return {};
}

}  // namespace kyv_mgr
