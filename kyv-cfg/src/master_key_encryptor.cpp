#include "kyv_cfg/master_key_encryptor.hpp"

#include <algorithm>
#include <array>

#include "cipherkit/cipher128.hpp"
#include "debug_format.hpp"
#include "kyv_cfg/lib.hpp"

namespace kyv_cfg::master_key_encryptor {

Error Error::init_cipher() {
    return Error(Kind::InitCipher, nullptr);
}

Error Error::encrypt(FakeError source) {
    return Error(Kind::Encrypt, std::make_shared<const FakeError>(source));
}

Error Error::decrypt(FakeError source) {
    return Error(Kind::Decrypt, std::make_shared<const FakeError>(source));
}

Error Error::fs_key_err(FSKeyError source) {
    return Error(Kind::FSKeyErr, std::make_shared<const FSKeyError>(std::move(source)));
}

Error Error::pkcs11_key_err(pkcs11_key::Error source) {
    return Error(Kind::Pkcs11KeyErr, std::make_shared<const pkcs11_key::Error>(std::move(source)));
}

Error Error::create_master_key(MasterKeyError source) {
    return Error(Kind::CreateMasterKey, std::make_shared<const MasterKeyError>(std::move(source)));
}

const FSKeyError* Error::fs_key_error() const noexcept {
    return kind_ == Kind::FSKeyErr ? static_cast<const FSKeyError*>(source_.get()) : nullptr;
}

const pkcs11_key::Error* Error::pkcs11_key_error() const noexcept {
    return kind_ == Kind::Pkcs11KeyErr ? static_cast<const pkcs11_key::Error*>(source_.get()) : nullptr;
}

const MasterKeyError* Error::master_key_error() const noexcept {
    return kind_ == Kind::CreateMasterKey ? static_cast<const MasterKeyError*>(source_.get()) : nullptr;
}

namespace {

std::string_view member_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::InitCipher:
            return "InitCipher";
        case Error::Kind::Encrypt:
            return "Encrypt";
        case Error::Kind::Decrypt:
            return "Decrypt";
        case Error::Kind::FSKeyErr:
            return "FSKeyErr";
        case Error::Kind::Pkcs11KeyErr:
            return "Pkcs11KeyErr";
        case Error::Kind::CreateMasterKey:
            return "CreateMasterKey";
    }
    return "?";
}

}  // namespace

std::string Error::message() const {
    switch (kind_) {
        case Kind::InitCipher:
            return "Cannot initialize cipher";
        case Kind::Encrypt:
            return "Cannot encrypt master key";
        case Kind::Decrypt:
            return "Cannot decrypt master key";
        case Kind::FSKeyErr:
        case Kind::Pkcs11KeyErr:
            return detail::source_message(source_.get());
        case Kind::CreateMasterKey:
            return "Cannot create master key: " + detail::source_message(source_.get());
    }
    return {};
}

std::string Error::debug() const {
    if (kind_ == Kind::InitCipher) {
        return "InitCipher";
    }
    // The members with a cause are tuple-like: Member(cause).
    return std::string(member_name(kind_)) + "(" + detail::debug_source(source_.get()) + ")";
}

std::string Error::description() const {
    return "Error :: " + std::string(member_name(kind_));
}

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
    if (!result) {
        return support::unexpected(EncryptorError::pkcs11_key_err(std::move(result).error()));
    }
    return std::move(result).value();
}

support::Result<EncryptedKey, EncryptorError> token_encrypt(MasterKey master_key, const ConfigKey& key,
                                                            const Config& config) {
    auto module_path = token_module_path(key, config);
    if (!module_path) {
        return support::unexpected(std::move(module_path).error());
    }
    return from_token(Pkcs11Key::encrypt_key(*module_path, std::move(master_key), *key.pkcs11_part));
}

support::Result<MasterKey, EncryptorError> token_decrypt(EncryptedKey encrypted, const ConfigKey& key,
                                                         const Config& config) {
    auto module_path = token_module_path(key, config);
    if (!module_path) {
        return support::unexpected(std::move(module_path).error());
    }
    return from_token(Pkcs11Key::decrypt_key(*module_path, std::move(encrypted), *key.pkcs11_part));
}

support::Result<FSKey, EncryptorError> read_file_key(const ConfigKey& key) {
    if (!key.fs_part) {
        return support::unexpected(EncryptorError::fs_key_err(FSKeyError::wrong_config_key()));
    }
    auto file_key = FSKey::read_from(key.fs_part->format, key.fs_part->path);
    if (!file_key) {
        return support::unexpected(EncryptorError::fs_key_err(std::move(file_key).error()));
    }
    return std::move(file_key).value();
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
    auto file_key = read_file_key(key);
    if (!file_key) {
        return support::unexpected(std::move(file_key).error());
    }
    const cipherkit::cipher128::KuznyechikEnc cipher(file_key->bytes());
    // Each 16-byte half is enciphered on its own (ECB, no padding).
    support::SecretBytes buffer(MasterKey::kSize);
    std::copy(plain.bytes().begin(), plain.bytes().end(), buffer.data());
    if (!cipher.ecb_encrypt_nopad(buffer.span())) {
        return support::unexpected(EncryptorError::encrypt(FakeError{}));
    }
    std::array<std::uint8_t, EncryptedKey::kSize> wrapped{};
    std::copy(buffer.data(), buffer.data() + buffer.size(), wrapped.begin());
    return EncryptedKey(wrapped);
}

support::Result<MasterKey, EncryptorError> MasterKeyEncryptor::decrypt_key(EncryptedKey encrypted, const ConfigKey& key,
                                                                           const Config& config) {
    if (key.mode != KeyDecryptMode::FS) {
        return token_decrypt(std::move(encrypted), key, config);
    }
    auto file_key = read_file_key(key);
    if (!file_key) {
        return support::unexpected(std::move(file_key).error());
    }
    // An EncryptedKey always holds 32 bytes, so the cipher always starts.
    const cipherkit::cipher128::KuznyechikDec cipher(file_key->bytes());
    support::SecretBytes buffer(MasterKey::kSize);
    std::copy(encrypted.bytes().begin(), encrypted.bytes().end(), buffer.data());
    if (!cipher.ecb_decrypt_nopad(buffer.span())) {
        return support::unexpected(EncryptorError::decrypt(FakeError{}));
    }
    auto master_key = MasterKey::create(std::move(buffer));
    if (!master_key) {
        return support::unexpected(EncryptorError::create_master_key(std::move(master_key).error()));
    }
    return std::move(master_key).value();
}

}  // namespace kyv_cfg
