#include "kyv_cfg/pkcs11_key.hpp"

#include "debug_format.hpp"
#include "support/text.hpp"

namespace kyv_cfg::pkcs11_key {

Error Error::wrong_config_key() {
    return Error(Kind::WrongConfigKey);
}

Error Error::no_pkcs11_module_path() {
    return Error(Kind::NoPKCS11ModulePath);
}

Error Error::token_not_found_by_serial_number(std::string serial_number) {
    Error e(Kind::TokenNotFoundBySerialNumber);
    e.serial_number_ = std::move(serial_number);
    return e;
}

Error Error::read_encrypted_key(std::uint32_t index, encrypted_key::Error source) {
    Error e(Kind::ReadEncryptedKey);
    e.index_ = index;
    e.source_ = std::make_shared<const encrypted_key::Error>(std::move(source));
    return e;
}

Error Error::unsupported() {
    return Error(Kind::Unsupported);
}

Error Error::with_source(Kind kind, std::shared_ptr<const support::Error> source) {
    Error e(kind);
    e.source_ = std::move(source);
    return e;
}

namespace {

std::string_view member_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::WrongConfigKey:
            return "WrongConfigKey";
        case Error::Kind::NoPKCS11ModulePath:
            return "NoPKCS11ModulePath";
        case Error::Kind::CreatePKCS11:
            return "CreatePKCS11";
        case Error::Kind::TokenNotFoundBySerialNumber:
            return "TokenNotFoundBySerialNumber";
        case Error::Kind::TokenList:
            return "TokenList";
        case Error::Kind::StartROUserSession:
            return "StartROUserSession";
        case Error::Kind::EncryptKey:
            return "EncryptKey";
        case Error::Kind::DecryptKey:
            return "DecryptKey";
        case Error::Kind::ReadEncryptedKey:
            return "ReadEncryptedKey";
        case Error::Kind::AskPin:
            return "AskPin";
        case Error::Kind::Unsupported:
            return "Unsupported";
    }
    return "?";
}

}  // namespace

std::string Error::message() const {
    const std::string cause = detail::source_message(source_.get());
    switch (kind_) {
        case Kind::WrongConfigKey:
            return "No token serial number and key id supplied for mode = pkcs11";
        case Kind::NoPKCS11ModulePath:
            return "PKCS11 Module path not specified";
        case Kind::CreatePKCS11:
            return "Could not create PKCS11 context: " + cause;
        case Kind::TokenNotFoundBySerialNumber:
            return "Could not find token with serial number " + support::quoted(serial_number_);
        case Kind::TokenList:
            return "Could not get list of connected tokens: " + cause;
        case Kind::StartROUserSession:
            return "Could not start read-only user session. Maybe PIN is wrong. " + cause;
        case Kind::EncryptKey:
            return "Could not encrypt master key using token: " + cause;
        case Kind::DecryptKey:
            return "Could not decrypt master key using token: " + cause;
        case Kind::ReadEncryptedKey:
            return "Could not read encrypted key " + std::to_string(index_) + ": " + cause;
        case Kind::AskPin:
            return "Could not ask PIN: " + cause;
        case Kind::Unsupported:
            return "PKCS#11 token copies (mode = pkcs11) are not supported by this build";
    }
    return {};
}

std::string Error::debug() const {
    const std::string_view name = member_name(kind_);
    switch (kind_) {
        case Kind::WrongConfigKey:
        case Kind::NoPKCS11ModulePath:
        case Kind::Unsupported:
            return std::string(name);
        case Kind::TokenNotFoundBySerialNumber:
            return detail::debug_struct(name, {{"serial_number", support::quoted(serial_number_)}});
        case Kind::ReadEncryptedKey:
            return detail::debug_struct(
                name, {{"index", std::to_string(index_)}, {"source", detail::debug_source(source_.get())}});
        default:
            return detail::debug_struct(name, {{"source", detail::debug_source(source_.get())}});
    }
}

std::string Error::description() const {
    return "Error :: " + std::string(member_name(kind_));
}

}  // namespace kyv_cfg::pkcs11_key

namespace kyv_cfg {

// Token operations are not built yet: a pkcs11 copy ends in a clear error.
// The given key material is released (the master key wiped) as it will be.

support::Result<EncryptedKey, pkcs11_key::Error> Pkcs11Key::encrypt_key(const std::filesystem::path& /*module_path*/,
                                                                        MasterKey master_key,
                                                                        const ConfigKeyPKCS11& /*key*/) {
    { const MasterKey released = std::move(master_key); }
    return support::unexpected(pkcs11_key::Error::unsupported());
}

support::Result<MasterKey, pkcs11_key::Error> Pkcs11Key::decrypt_key(const std::filesystem::path& /*module_path*/,
                                                                     EncryptedKey /*encrypted*/,
                                                                     const ConfigKeyPKCS11& /*key*/) {
    return support::unexpected(pkcs11_key::Error::unsupported());
}

}  // namespace kyv_cfg

namespace kyv_cfg {

support::Result<std::optional<std::pair<std::uint32_t, MasterKey>>, pkcs11_key::Error> Pkcs11Key::decrypt_any(
    const std::filesystem::path& /*module_path*/, const std::filesystem::path& /*kyv_dir*/,
    const std::vector<const ConfigKey*>& /*keys*/) {
    return support::unexpected(pkcs11_key::Error::unsupported());
}

}  // namespace kyv_cfg
