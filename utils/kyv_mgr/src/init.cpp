#include "init.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "group_dir.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "support/fs.hpp"

namespace kyv_mgr {

support::Result<void, Error> require_normal_shutdown(const support::Dir& data_dir) {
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
support::Result<void, Error> require_no_group(const support::Dir& dir) {
    auto found = group_files_in(dir);
    if (!found) {
        return support::unexpected(Error::group_dir(dir.path(), std::move(found).error()));
    }
    if (found->empty()) {
        return {};
    }
    if (has_entry(dir, kInitMarker) && *found == std::vector<std::string>{"0.key"}) {
        return {};
    }
    return support::unexpected(Error::group_exists(dir.path(), found->front()));
}

// Undoes what a failed init wrote: its key file, which the marker shows to be
// its own, and then the marker. Best effort; a rerun of init finds the same.
void remove_unfinished_init(const support::Dir& dir) {
    // A save that failed only after its rename has made the group complete.
    if (has_entry(dir, "kyv.toml")) {
        return;
    }
    // The marker goes only once the key file's removal is on disk: a key
    // file left without it would make the next init refuse the directory.
    // When either fails the marker stays, and the next init may replace
    // whatever key file is left.
    if (auto removed = dir.remove(kyv_cfg::EncryptedKey::file_name(0)); !removed && removed.error().code() != ENOENT) {
        return;
    }
    if (!dir.sync()) {
        return;
    }
    // Not flushed: a marker alone explains no file, and the next init uses it.
    (void)dir.remove(kInitMarker);
}

// The copy of `master_key` (consumed, so wiped on every path) that `options`
// ask for, made by `config`'s `by_token` or, in mode fs, `by_file_key`. Mode
// pkcs11 without a token serial number or key id stops with
// MissingTokenOption before either is called; their key store failure is
// AddKey.
template <class T, class Config, class ByToken, class ByFileKey>
support::Result<T, RunError> make_copy(Config& config, kyv_cfg::MasterKey master_key, const CopyOptions& options,
                                       ByToken by_token, ByFileKey by_file_key) {
    auto checked = token_key_of(options);
    if (!checked) {
        return support::unexpected(std::move(checked).error());
    }
    const std::optional<TokenKey>& token = *checked;
    // The command line refuses mode fs without a file key.
    auto made = token ? (config.*by_token)(std::move(master_key), token->serial_number, token->key_id)
                      : (config.*by_file_key)(std::move(master_key), options.key.value_or(std::filesystem::path()),
                                              options.key_format);
    if (!made) {
        return support::unexpected(RunError(Error::add_key(std::move(made).error())));
    }
    return std::move(made).value();
}

// The copy that `options` ask for, wrapped but not written yet.
support::Result<kyv_cfg::WrappedCopy, RunError> wrap_copy(const kyv_cfg::Config& config, kyv_cfg::MasterKey master_key,
                                                          const CopyOptions& options) {
    return make_copy<kyv_cfg::WrappedCopy>(config, std::move(master_key), options, &kyv_cfg::Config::wrap_key_pkcs11,
                                           &kyv_cfg::Config::wrap_key_fs);
}

}  // namespace

support::Result<std::uint32_t, RunError> add_copy(kyv_cfg::Config& config, kyv_cfg::MasterKey master_key,
                                                  const CopyOptions& options) {
    // Returning here releases the master key read so far, which wipes it.
    return make_copy<std::uint32_t>(config, std::move(master_key), options, &kyv_cfg::Config::add_key_pkcs11,
                                    &kyv_cfg::Config::add_key_fs);
}

support::Result<void, RunError> InitOptions::run(const DataDir& data_dir, bool is_key_group_new) && {
    if (auto ready = refuse_while_use_new_unfinished(data_dir); !ready) {
        return support::unexpected(RunError(std::move(ready).error()));
    }
    // Before the master key is read: nothing of an existing group is touched.
    auto existing = group_dir(data_dir, is_key_group_new);
    if (!existing) {
        return support::unexpected(RunError(std::move(existing).error()));
    }
    if (const std::optional<support::Dir>& present = *existing; present.has_value()) {
        if (auto tidied = tidy_group_dir(*present); !tidied) {
            return support::unexpected(RunError(std::move(tidied).error()));
        }
        if (auto empty = require_no_group(*present); !empty) {
            return support::unexpected(RunError(std::move(empty).error()));
        }
    }
    if (!is_key_group_new) {
        if (auto state = require_normal_shutdown(*data_dir); !state) {
            return support::unexpected(RunError(std::move(state).error()));
        }
    }

    auto config = kyv_cfg::Config::create(data_dir, is_key_group_new, std::move(pkcs11_module_path));

    auto master = config.read_master_key_from(master_key_format, master_key);
    if (!master) {
        return support::unexpected(RunError(Error::add_key(std::move(master).error())));
    }

    // The copy is wrapped (a token asks for its PIN) before anything is
    // written: an init stopped until then leaves nothing behind.
    const CopyOptions copy{mode, key, key_format, token_serial_number, token_key_id};
    auto wrapped = wrap_copy(config, std::move(master).value(), copy);
    if (!wrapped) {
        return support::unexpected(std::move(wrapped).error());
    }

    // The marker goes first, so that a rerun after a kill knows the key file
    // that this run may leave without a kyv.toml as its own.
    auto dir = config.open_group_dir(true);
    if (!dir) {
        return support::unexpected(
            RunError(Error::add_key(kyv_cfg::Error::create_path(config.kyv_dir(), std::move(dir).error()))));
    }
    if (auto marked = create_marker(*dir, kInitMarker); !marked) {
        return support::unexpected(RunError(Error::write_file(*dir / kInitMarker, std::move(marked).error())));
    }

    auto index = config.add_wrapped(std::move(wrapped).value());
    if (!index) {
        remove_unfinished_init(*dir);
        return support::unexpected(RunError(Error::add_key(std::move(index).error())));
    }
    if (auto saved = config.save(); !saved) {
        remove_unfinished_init(*dir);
        return support::unexpected(RunError(Error::save_config(std::move(saved).error())));
    }
    // The group is complete (its kyv.toml on disk: save flushed it). The
    // marker's removal is not flushed: a marker left beside kyv.toml, by a
    // failure or a power cut, means nothing, and the next run that writes the
    // group removes it.
    (void)dir->remove(kInitMarker);

    if (auto printed = KeyChange{KeyChange::Kind::Initialized, is_key_group_new, *index}.print(); !printed) {
        return support::unexpected(RunError(std::move(printed).error()));
    }
    return {};
}

}  // namespace kyv_mgr
