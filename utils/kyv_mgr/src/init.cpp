#include "init.hpp"

#include "ovbx/pure/control_file/control_file.hpp"

namespace kyv_mgr {

support::Result<void, Error> require_normal_shutdown(const std::filesystem::path& data_dir) {
    auto clean = ovbx::pure::control_file::is_database_normal_shutdown(data_dir);
    if (!clean) return support::unexpected(Error::check_shutdown(std::move(clean).error()));
    if (!*clean) return support::unexpected(Error::not_shutdown());
    return {};
}

support::Result<std::uint32_t, RunError> add_copy(kyv_cfg::Config& config, kyv_cfg::MasterKey master_key,
                                                 const CopyOptions& options) {
    const bool on_token = options.mode == kyv_cfg::KeyDecryptMode::PKCS11;
    // Returning here releases the master key read so far, which wipes it.
    if (on_token && !options.token_serial_number) {
        return support::unexpected(RunError(MissingTokenOption{"--token-serial-number is needed for pkcs11 mode"}));
    }
    if (on_token && !options.token_key_id) {
        return support::unexpected(RunError(MissingTokenOption{"--token-key-id is needed for pkcs11 mode"}));
    }
    // The command line refuses mode fs without a file key.
    auto index = on_token ? config.add_key_pkcs11(std::move(master_key), *options.token_serial_number,
                                                  *options.token_key_id)
                          : config.add_key_fs(std::move(master_key), options.key.value_or(std::filesystem::path()),
                                              options.key_format);
    if (!index) return support::unexpected(RunError(Error::add_key(std::move(index).error())));
    return *index;
}

support::Result<void, RunError> InitOptions::run(const std::filesystem::path& data_dir, bool is_key_group_new) && {
    if (!is_key_group_new) {
        if (auto state = require_normal_shutdown(data_dir); !state) {
            return support::unexpected(RunError(std::move(state).error()));
        }
    }

    auto config = kyv_cfg::Config::create(data_dir, is_key_group_new, std::move(pkcs11_module_path));

    auto master = config.read_master_key_from(master_key_format, master_key);
    if (!master) return support::unexpected(RunError(Error::add_key(std::move(master).error())));

    auto index = add_copy(config, std::move(master).value(),
                          CopyOptions{mode, key, key_format, token_serial_number, token_key_id});
    if (!index) return support::unexpected(std::move(index).error());

    if (auto saved = config.save(); !saved) {
        return support::unexpected(RunError(Error::save_config(std::move(saved).error())));
    }
    KeyChange{KeyChange::Kind::Initialized, is_key_group_new, *index}.print();
    return {};
}

}  // namespace kyv_mgr
