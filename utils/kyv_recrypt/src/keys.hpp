// The master keys of a re-encryption: that of the current key group and
// that of the new one, and the re-encryptor made from them.
#pragma once

#include <memory>
#include <string_view>

#include "kyv_cfg/config.hpp"
#include "kyv_cfg/master_key.hpp"
#include "kyv_crypto/kyv_crypto_plugin.hpp"
#include "support/dir.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

namespace keys {

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        LoadOldConfig,      // source: kyv_cfg::Error
        LoadNewConfig,      // source: kyv_cfg::Error
        GetOldMasterKey,    // source: kyv_cfg::Error
        GetNewMasterKey,    // source: kyv_cfg::Error
        CreateReencryptor,  // no fields
    };

    static Error key_store(Kind kind, kyv_cfg::Error source) { return Error(kind, std::move(source)); }
    static Error create_reencryptor() { return Error(Kind::CreateReencryptor); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

}  // namespace keys

// Both master keys, owned; wiped when released.
class Keys {
public:
    Keys(kyv_cfg::MasterKey old_key, kyv_cfg::MasterKey new_key)
        : old_key_(std::move(old_key)), new_key_(std::move(new_key)) {}

    // The master key of the current group, then that of the new group, each
    // from whichever of its copies can be unwrapped (a token may ask for a
    // PIN); the groups are read beneath the data directory held open.
    static support::Result<Keys, keys::Error> load(const std::shared_ptr<const support::Dir>& data_dir);

    // A re-encryptor from the old to the new key, made by the plug-in from
    // copies of the two keys.
    support::Result<kyv_crypto_plugin::Reencryptor, keys::Error> create_reencryptor() const;

    const kyv_cfg::MasterKey& old_key() const noexcept { return old_key_; }
    const kyv_cfg::MasterKey& new_key() const noexcept { return new_key_; }

private:
    kyv_cfg::MasterKey old_key_;
    kyv_cfg::MasterKey new_key_;
};

}  // namespace kyv_recrypt
