// Wrapping the master key into a copy and unwrapping it again: under a file
// key (mode fs, Kuznyechik ECB over the two 16-byte halves) or by a token
// (every other mode).
#pragma once

#include <string>
#include <string_view>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/encrypted_key.hpp"
#include "kyv_cfg/fs_key.hpp"
#include "kyv_cfg/master_key.hpp"
#include "kyv_cfg/pkcs11_key.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_cfg {

class Config;

// A failure of the block-cipher binding, which reports no detail.
class FakeError final : public support::Error {
public:
    enum class Kind { Elem };

    Kind kind() const noexcept { return Kind::Elem; }

    std::string message() const override { return "Elem"; }
    std::string debug() const override { return "Elem"; }
    std::string description() const override { return "FakeError :: Elem"; }
};

}  // namespace kyv_cfg

namespace kyv_cfg::master_key_encryptor {

// master_key_encryptor::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        InitCipher,       // no fields
        Encrypt,          // source: FakeError
        Decrypt,          // source: FakeError
        FSKeyErr,         // source: FSKeyError
        Pkcs11KeyErr,     // source: pkcs11_key::Error
        CreateMasterKey,  // source: MasterKeyError
    };

    static Error init_cipher() { return Error(Kind::InitCipher); }
    static Error encrypt(FakeError source) { return Error(Kind::Encrypt, std::move(source)); }
    static Error decrypt(FakeError source) { return Error(Kind::Decrypt, std::move(source)); }
    static Error fs_key_err(FSKeyError source) { return Error(Kind::FSKeyErr, std::move(source)); }
    static Error pkcs11_key_err(pkcs11_key::Error source) { return Error(Kind::Pkcs11KeyErr, std::move(source)); }
    static Error create_master_key(MasterKeyError source) { return Error(Kind::CreateMasterKey, std::move(source)); }

    // FSKeyErr: the file key error; null otherwise.
    const FSKeyError* fs_key_error() const noexcept { return source_as<FSKeyError>(); }
    // Pkcs11KeyErr: the token error; null otherwise.
    const pkcs11_key::Error* pkcs11_key_error() const noexcept { return source_as<pkcs11_key::Error>(); }
    // CreateMasterKey: the master key error; null otherwise.
    const MasterKeyError* master_key_error() const noexcept { return source_as<MasterKeyError>(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

}  // namespace kyv_cfg::master_key_encryptor

namespace kyv_cfg {

class MasterKeyEncryptor {
public:
    // Wraps `master_key` for the entry `key` of `config`. The master key is
    // consumed and wiped on every path.
    static support::Result<EncryptedKey, master_key_encryptor::Error> encrypt_key(MasterKey master_key,
                                                                                  const ConfigKey& key,
                                                                                  const Config& config);
    // Unwraps `encrypted` for the entry `key` of `config`. Unwrapping has no
    // integrity check: a wrong file key gives 32 other bytes.
    static support::Result<MasterKey, master_key_encryptor::Error> decrypt_key(EncryptedKey encrypted,
                                                                               const ConfigKey& key,
                                                                               const Config& config);
};

}  // namespace kyv_cfg
