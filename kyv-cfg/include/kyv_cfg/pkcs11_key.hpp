// Copies of the master key wrapped by the secret key of a PKCS#11 token:
// load the module, find the token named by the copy's entry, get and prove
// the operator's PIN through the PIN pad, log in, and run GOST 28147-89 with
// the token key named by the entry. Nothing survives a call: the module is
// loaded and finalised, and the PIN pad connected, inside every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/encrypted_key.hpp"
#include "kyv_cfg/master_key.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::pkcs11_key {

// pkcs11_key::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        WrongConfigKey,               // no fields
        NoPKCS11ModulePath,           // no fields
        CreatePKCS11,                 // source: the token access error
        TokenNotFoundBySerialNumber,  // serial_number
        TokenList,                    // source: the token access error
        StartROUserSession,           // source: the token access error
        EncryptKey,                   // source: the token access error
        DecryptKey,                   // source: the token access error
        ReadEncryptedKey,             // index, source: encrypted_key::Error
        AskPin,                       // source: the PIN request error
    };

    static Error wrong_config_key() { return Error(Kind::WrongConfigKey); }
    static Error no_pkcs11_module_path() { return Error(Kind::NoPKCS11ModulePath); }
    static Error token_not_found_by_serial_number(std::string serial_number) {
        Error e(Kind::TokenNotFoundBySerialNumber);
        e.serial_number_ = std::move(serial_number);
        return e;
    }
    static Error read_encrypted_key(std::uint32_t index, encrypted_key::Error source) {
        Error e(Kind::ReadEncryptedKey, std::move(source));
        e.index_ = index;
        return e;
    }
    // CreatePKCS11, TokenList, StartROUserSession, EncryptKey, DecryptKey and
    // AskPin: the member and its cause.
    static Error with_source(Kind kind, std::shared_ptr<const support::Error> source) {
        return Error(kind, std::move(source));
    }

    // TokenNotFoundBySerialNumber.
    const std::string& serial_number() const noexcept { return serial_number_; }
    // ReadEncryptedKey.
    std::uint32_t index() const noexcept { return index_; }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::string serial_number_;
    std::uint32_t index_ = 0;
};

}  // namespace kyv_cfg::pkcs11_key

namespace kyv_cfg {

// Wrapping and unwrapping with a token's secret key. Both operations consume
// the key material they are given (a MasterKey is wiped) on every path, and
// each logs the user in twice: once to prove the PIN, once for the operation.
class Pkcs11Key {
public:
    static support::Result<EncryptedKey, pkcs11_key::Error> encrypt_key(const std::filesystem::path& module_path,
                                                                        MasterKey master_key,
                                                                        const ConfigKeyPKCS11& key);
    static support::Result<MasterKey, pkcs11_key::Error> decrypt_key(const std::filesystem::path& module_path,
                                                                     EncryptedKey encrypted,
                                                                     const ConfigKeyPKCS11& key);

    // Unwraps one of the token copies `keys` (entries of the group in
    // `kyv_dir`) with whichever of their tokens is connected; none when no
    // such token is connected. Returns the copy's index and the master key.
    static support::Result<std::optional<std::pair<std::uint32_t, MasterKey>>, pkcs11_key::Error> decrypt_any(
        const std::filesystem::path& module_path, const std::filesystem::path& kyv_dir,
        const std::vector<const ConfigKey*>& keys);
    // The same with the key file of a copy read by `read_wrapped(index)`
    // (expecting mode pkcs11), for a caller that reaches the group's files
    // its own way.
    using ReadWrapped = std::function<support::Result<EncryptedKey, encrypted_key::Error>(std::uint32_t)>;
    static support::Result<std::optional<std::pair<std::uint32_t, MasterKey>>, pkcs11_key::Error> decrypt_any(
        const std::filesystem::path& module_path, const ReadWrapped& read_wrapped,
        const std::vector<const ConfigKey*>& keys);
};

}  // namespace kyv_cfg
