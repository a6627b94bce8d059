#include "kyv_cfg/master_key_encryptor.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "cipherkit/cipher128.hpp"
#include "kyv_cfg/config.hpp"

namespace kyv_cfg::master_key_encryptor {

const Error::Members Error::kMembers = {
    {.name = "InitCipher", .text = "Cannot initialize cipher"},
    // The cipher's error tells nothing: the text stands alone.
    {.name = "Encrypt", .text = "Cannot encrypt master key", .form = support::DebugForm::Tuple, .shows_cause = false},
    {.name = "Decrypt", .text = "Cannot decrypt master key", .form = support::DebugForm::Tuple, .shows_cause = false},
    {.name = "FSKeyErr", .form = support::DebugForm::Tuple},
    {.name = "Pkcs11KeyErr", .form = support::DebugForm::Tuple},
    {.name = "CreateMasterKey", .text = "Cannot create master key", .form = support::DebugForm::Tuple},
};

}  // namespace kyv_cfg::master_key_encryptor

namespace kyv_cfg {

using EncryptorError = master_key_encryptor::Error;

namespace {

// The token branch (every mode other than fs) needs the entry's token part
// and the group's module path, tested in this order. The key material given
// in is released by the caller's frame on these failures.
support::Result<std::filesystem::path, EncryptorError> token_module_path(const ConfigKey& key, const Config& config) {
    if (!key.pkcs11_part) {
        return support::unexpected(EncryptorError::pkcs11_key_err(pkcs11_key::Error::wrong_config_key()));
    }
    const auto& module_path = config.data().options.pkcs11_module_path;
    if (!module_path) {
        return support::unexpected(EncryptorError::pkcs11_key_err(pkcs11_key::Error::no_pkcs11_module_path()));
    }
    return *module_path;
}

// A token operation's result, its error carried by Pkcs11KeyErr.
template <class T>
support::Result<T, EncryptorError> from_token(support::Result<T, pkcs11_key::Error> result) {
    return std::move(result).transform_error(EncryptorError::pkcs11_key_err);
}

support::Result<EncryptedKey, EncryptorError> token_encrypt(MasterKey master_key, const ConfigKey& key,
                                                            const Config& config) {
    return token_module_path(key, config).and_then([&](const std::filesystem::path& module_path) {
        return from_token(Pkcs11Key::encrypt_key(module_path, std::move(master_key), *key.pkcs11_part));
    });
}

support::Result<MasterKey, EncryptorError> token_decrypt(EncryptedKey encrypted, const ConfigKey& key,
                                                         const Config& config) {
    return token_module_path(key, config).and_then([&](const std::filesystem::path& module_path) {
        return from_token(Pkcs11Key::decrypt_key(module_path, encrypted, *key.pkcs11_part));
    });
}

support::Result<FSKey, EncryptorError> read_file_key(const ConfigKey& key) {
    if (!key.fs_part) {
        return support::unexpected(EncryptorError::fs_key_err(FSKeyError::wrong_config_key()));
    }
    return FSKey::read_from(key.fs_part->format, key.fs_part->path).transform_error(EncryptorError::fs_key_err);
}

// The 32 bytes of `input` in a new secret buffer, turned in place by
// `transform` of a `Cipher` built from the entry's file key. Fails with the
// file key's error, or with `refused` where the cipher refuses the buffer's
// length (never: it holds two whole blocks); the buffer is wiped then.
template <class Cipher>
support::Result<support::SecretBytes, EncryptorError> with_file_key(
    const ConfigKey& key, std::span<const std::uint8_t, MasterKey::kSize> input,
    bool (Cipher::*transform)(std::span<std::uint8_t>) const noexcept, EncryptorError (*refused)(FakeError)) {
    auto file_key = read_file_key(key);
    if (!file_key) {
        return support::unexpected(std::move(file_key).error());
    }
    const Cipher cipher(file_key->bytes());
    support::SecretBytes buffer(MasterKey::kSize);
    std::copy(input.begin(), input.end(), buffer.data());
    if (!(cipher.*transform)(buffer.span())) {
        return support::unexpected(refused(FakeError{}));
    }
    return buffer;
}

}  // namespace

support::Result<EncryptedKey, EncryptorError> MasterKeyEncryptor::encrypt_key(MasterKey master_key,
                                                                              const ConfigKey& key,
                                                                              const Config& config) {
    if (key.mode != KeyDecryptMode::FS) {
        return token_encrypt(std::move(master_key), key, config);
    }
    // Whatever happens below, the master key is wiped when this frame ends.
    const MasterKey plain = std::move(master_key);
    // Each 16-byte half is enciphered on its own (ECB, no padding).
    auto buffer = with_file_key<cipherkit::cipher128::KuznyechikEnc>(
        key, plain.bytes(), &cipherkit::cipher128::KuznyechikEnc::ecb_encrypt_nopad, EncryptorError::encrypt);
    if (!buffer) {
        return support::unexpected(std::move(buffer).error());
    }
    std::array<std::uint8_t, EncryptedKey::kSize> wrapped{};
    std::copy(buffer->data(), buffer->data() + buffer->size(), wrapped.begin());
    return EncryptedKey(wrapped);
}

support::Result<MasterKey, EncryptorError> MasterKeyEncryptor::decrypt_key(EncryptedKey encrypted, const ConfigKey& key,
                                                                           const Config& config) {
    if (key.mode != KeyDecryptMode::FS) {
        return token_decrypt(encrypted, key, config);
    }
    // An EncryptedKey always holds 32 bytes, so the cipher always starts.
    return with_file_key<cipherkit::cipher128::KuznyechikDec>(
               key, encrypted.bytes(), &cipherkit::cipher128::KuznyechikDec::ecb_decrypt_nopad, EncryptorError::decrypt)
        .and_then([](support::SecretBytes buffer) {
            return MasterKey::create(std::move(buffer)).transform_error(EncryptorError::create_master_key);
        });
}

}  // namespace kyv_cfg
