/*
 * Loads the master keys of the current and the new key group from the configuration beneath a data
 * directory, and builds a re-encryptor from the pair. Keys::load calls master_key twice, for the
 * old group first, and stops at the first failure. Each failure carries a Kind that names the
 * group and the step that failed, with the kyv_cfg::Error as its source. create_reencryptor hands
 * copies of both keys' bytes to the plug-in proxy, so a Keys object keeps its own keys and can
 * make further re-encryptors.
 */
#include "keys.hpp"

#include "error_util.hpp"
#include "kyv_crypto_proxy.hpp"

namespace kyv_recrypt {
namespace keys {

// One entry for each of the five kinds. The four key-store kinds show their kyv_cfg::Error source
// as a tuple in debug output, while CreateReencryptor has no source to show.
const Error::Members Error::kMembers = {
    {.name = "LoadOldConfig",
     .message = detail::catalog_message<"load_old_config_err">,
     .form = support::DebugForm::Tuple},
    {.name = "LoadNewConfig",
     .message = detail::catalog_message<"load_new_config_err">,
     .form = support::DebugForm::Tuple},
    {.name = "GetOldMasterKey",
     .message = detail::catalog_message<"get_old_master_key_err">,
     .form = support::DebugForm::Tuple},
    {.name = "GetNewMasterKey",
     .message = detail::catalog_message<"get_new_master_key_err">,
     .form = support::DebugForm::Tuple},
    {.name = "CreateReencryptor", .message = detail::catalog_message<"create_reencryptor_err">},
};

namespace {

// The master key of the current key group, or of the new one.
support::Result<kyv_cfg::MasterKey, Error> master_key(const std::shared_ptr<const support::Dir>& data_dir,
                                                      bool new_group) {
    using Kind = Error::Kind;
    // new_group chooses which group's configuration is opened, so one function serves both keys; a
    // failure here becomes LoadNewConfig or LoadOldConfig.
    auto config = kyv_cfg::Config::open_with_group(data_dir, new_group);
    if (!config) {
        return support::unexpected(
            Error::key_store(new_group ? Kind::LoadNewConfig : Kind::LoadOldConfig, std::move(config).error()));
    }
    // get_master_key gives a number paired with the key, and only the key is kept; its failure
    // becomes GetNewMasterKey or GetOldMasterKey.
    return config->get_master_key()
        .transform([](std::pair<std::uint32_t, kyv_cfg::MasterKey> found) { return std::move(found.second); })
        .transform_error([&](kyv_cfg::Error e) {
            return Error::key_store(new_group ? Kind::GetNewMasterKey : Kind::GetOldMasterKey, std::move(e));
        });
}

}  // namespace
}  // namespace keys

support::Result<Keys, keys::Error> Keys::load(const std::shared_ptr<const support::Dir>& data_dir) {
    // The old key comes first. If it fails, the new group is never opened and the old key's error
    // is returned unchanged.
    auto old_key = keys::master_key(data_dir, false);
    if (!old_key) {
        return support::unexpected(std::move(old_key).error());
    }
    // A Keys is built only when both loads succeed; a failed new key passes its error through
    // transform unchanged.
    return keys::master_key(data_dir, true).transform([&](kyv_cfg::MasterKey new_key) {
        return Keys(std::move(old_key).value(), std::move(new_key));
    });
}

support::Result<kyv_crypto_plugin::Reencryptor, keys::Error> Keys::create_reencryptor() const {
    using kyv_crypto_plugin::CipherKey;
    // These are copies because the proxy takes the keys by value, so old_key_ and new_key_ stay
    // intact for later calls.
    auto reencryptor = kyv_crypto_proxy::kyv_create_reencryptor(CipherKey::copy_of(old_key_.bytes()),
                                                                CipherKey::copy_of(new_key_.bytes()));
    // The proxy's empty optional carries no cause, so the error is the field-less
    // CreateReencryptor.
    if (!reencryptor) {
        return support::unexpected(keys::Error::create_reencryptor());
    }
    return std::move(reencryptor).value();
}

}  // namespace kyv_recrypt
