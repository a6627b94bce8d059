#include "kyv_crypto_proxy.hpp"

namespace kyv_recrypt::kyv_crypto_proxy {

const Plugin& plugin() {
    // Initialised once, also when several threads get here at once.
    static const Plugin instance(kyv_crypto_get_plugin());
    return instance;
}

std::optional<Reencryptor> kyv_create_reencryptor(CipherKey old_key, CipherKey new_key) {
    return plugin().create_reencryptor(std::move(old_key), std::move(new_key));
}

}  // namespace kyv_recrypt::kyv_crypto_proxy
