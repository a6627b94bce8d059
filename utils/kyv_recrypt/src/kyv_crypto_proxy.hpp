// The binding to the cipher plug-in libkyv_crypto, which the program is
// linked against: its operation table, fetched once per process.
#pragma once

#include <optional>

#include "kyv_crypto/kyv_crypto_plugin.hpp"

namespace kyv_recrypt::kyv_crypto_proxy {

using kyv_crypto_plugin::CipherKey;
using kyv_crypto_plugin::Plugin;
using kyv_crypto_plugin::Reencryptor;

// The plug-in, from kyv_crypto_get_plugin on first use; never reset.
const Plugin& plugin();

// A re-encryptor from `old_key` to `new_key`; both keys pass to the plug-in,
// which wipes and frees them. Nothing when the plug-in gives no object.
std::optional<Reencryptor> kyv_create_reencryptor(CipherKey old_key, CipherKey new_key);

}  // namespace kyv_recrypt::kyv_crypto_proxy
