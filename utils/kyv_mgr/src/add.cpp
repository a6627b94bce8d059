/*
 * Runs `add`. It refuses while a use-new switch is unfinished, tidies the group directory and
 * opens the config of the chosen key group. It then obtains the plaintext master key, wraps it as
 * one more copy with the key and token options, saves the config and prints an "Added" KeyChange
 * line. Each step returns early with its error as a RunError, so the config is saved only after
 * the copy was added.
 */
#include "add.hpp"

#include "group_dir.hpp"
#include "init.hpp"

namespace kyv_mgr {
namespace {

// The master key to wrap: unwrapped from copy `num` of the group, or read from
// the master-key file (or standard input) of a cleanly shut down cluster.
support::Result<kyv_cfg::MasterKey, Error> obtain_master_key(const AddOptions& options, const kyv_cfg::Config& config,
                                                             const DataDir& data_dir, bool is_key_group_new) {
    // With --num the key is unwrapped from that copy, and neither the cluster state nor the
    // master-key file is consulted.
    if (options.num) {
        return config.read_master_key(*options.num).transform_error(Error::read_previous_key);
    }
    // A new group skips the shutdown check; for the current group, the data directory must report
    // a normal shutdown before the key is read from file or standard input.
    if (!is_key_group_new) {
        if (auto state = require_normal_shutdown(*data_dir); !state) {
            return support::unexpected(std::move(state).error());
        }
    }
    return config.read_master_key_from(options.master_key_format, options.master_key).transform_error(Error::add_key);
}

}  // namespace

support::Result<void, RunError> AddOptions::run(const DataDir& data_dir, bool is_key_group_new) && {
    if (auto ready = refuse_while_use_new_unfinished(data_dir); !ready) {
        return support::unexpected(RunError(std::move(ready).error()));
    }
    if (auto tidied = tidy_group_dir_of(data_dir, is_key_group_new); !tidied) {
        return support::unexpected(RunError(std::move(tidied).error()));
    }

    auto config = kyv_cfg::Config::open_with_group(data_dir, is_key_group_new);
    if (!config) {
        return support::unexpected(RunError(Error::open_config(std::move(config).error())));
    }

    auto master = obtain_master_key(*this, *config, data_dir, is_key_group_new);
    if (!master) {
        return support::unexpected(RunError(std::move(master).error()));
    }

    // add_copy's error is already a RunError, so it is returned without wrapping.
    auto index = add_copy(*config, std::move(master).value(),
                          CopyOptions{mode, key, key_format, token_serial_number, token_key_id});
    if (!index) {
        return support::unexpected(std::move(index).error());
    }

    if (auto saved = config->save(); !saved) {
        return support::unexpected(RunError(Error::save_config(std::move(saved).error())));
    }
    // A failure to print comes after the save, so the new copy stays in the config.
    if (auto printed = KeyChange{KeyChange::Kind::Added, is_key_group_new, *index}.print(); !printed) {
        return support::unexpected(RunError(std::move(printed).error()));
    }
    return {};
}

}  // namespace kyv_mgr
