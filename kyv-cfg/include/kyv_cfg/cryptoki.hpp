// Access to PKCS#11 tokens: the module loaded from a path (Cryptoki), the
// connected tokens (cryptoki::TokenInfo), user sessions on a token
// (CryptokiSession) and the wrapping and unwrapping of the master key by a
// token's GOST 28147-89 secret key found by its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_cfg/encrypted_key.hpp"
#include "kyv_cfg/master_key.hpp"
#include "kyv_cfg/pkcs11_binding.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_cfg::cryptoki {

// One connected token. The text fields are decoded from their fixed-width
// fields as UTF-8 (invalid sequences as U+FFFD) without their trailing blanks.
struct TokenInfo {
    std::uint64_t slot_id = 0;
    std::uint64_t flags = 0;
    std::string label;
    std::string serial_number;

    bool operator==(const TokenInfo&) const = default;
};

// cryptoki::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        Create,              // module, source: the binding's error
        Init,                // source
        SlotList,            // source
        Login,               // source
        OpenSession,         // source
        KeyNotFound,         // encrypt_key_id
        EncryptInit,         // source
        Encrypt,             // source
        DecryptInit,         // source
        Decrypt,             // source
        FindObjectInit,      // source
        FindObjectFinal,     // source
        FindObject,          // source
        ManyKeysWithSameId,  // id
        CreateMasterKey,     // source: MasterKeyError
        CreateEncryptedKey,  // source: encrypted_key::Error
    };

    static Error create(std::filesystem::path module, pkcs11::BindingError source) {
        Error e(Kind::Create, std::move(source));
        e.module_ = std::move(module);
        return e;
    }
    // Init, SlotList, Login, OpenSession, EncryptInit, Encrypt, DecryptInit,
    // Decrypt, FindObjectInit, FindObjectFinal and FindObject.
    static Error binding(Kind kind, pkcs11::BindingError source) { return Error(kind, std::move(source)); }
    static Error key_not_found(std::string encrypt_key_id) {
        return Error(Kind::KeyNotFound, std::move(encrypt_key_id));
    }
    static Error many_keys_with_same_id(std::string id) { return Error(Kind::ManyKeysWithSameId, std::move(id)); }
    static Error create_master_key(MasterKeyError source) { return Error(Kind::CreateMasterKey, std::move(source)); }
    static Error create_encrypted_key(encrypted_key::Error source) {
        return Error(Kind::CreateEncryptedKey, std::move(source));
    }

    // Create: the module path.
    const std::filesystem::path& module() const noexcept { return module_; }
    // KeyNotFound: the key id; ManyKeysWithSameId: the id.
    const std::string& encrypt_key_id() const noexcept { return key_id_; }
    const std::string& id() const noexcept { return key_id_; }
    // The binding's error for the members that carry one; null otherwise.
    const pkcs11::BindingError* binding_error() const noexcept { return source_as<pkcs11::BindingError>(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
    Error(Kind kind, std::string key_id) : ModuleError(kind), key_id_(std::move(key_id)) {}

    std::filesystem::path module_;
    std::string key_id_;
};

}  // namespace kyv_cfg::cryptoki

namespace kyv_cfg {

class CryptokiSession;

// A loaded and initialised PKCS#11 module, for one key operation of one
// thread. Releasing it finalises the module (a failure is printed on standard
// output as "ERROR: " and the PKCS#11 text) and unloads it.
class Cryptoki {
public:
    // Loads the module (only from where nobody but root and this user could
    // have put it: pkcs11::Module::load; immediate binding, C_GetFunctionList) and initialises
    // it without locking callbacks: Create, or Init (the module is then
    // unloaded without C_Finalize).
    static support::Result<Cryptoki, cryptoki::Error> create(const std::filesystem::path& module_path);

    Cryptoki(Cryptoki&&) noexcept = default;
    Cryptoki& operator=(Cryptoki&& other) noexcept;
    Cryptoki(const Cryptoki&) = delete;
    Cryptoki& operator=(const Cryptoki&) = delete;
    ~Cryptoki();

    // The first slot with a token whose serial number equals `serial_number`
    // byte for byte; slots whose token information cannot be read are
    // skipped. SlotList.
    support::Result<std::optional<cryptoki::TokenInfo>, cryptoki::Error> get_token_with_serial_number(
        std::string_view serial_number) const;

    // Every connected token whose information can be read, in slot order. SlotList.
    support::Result<std::vector<cryptoki::TokenInfo>, cryptoki::Error> get_tokens() const;

    // A read-only serial session on `slot_id`, logged in as the user with
    // `pin` (absent: a null PIN pointer and length 0, for a token that
    // authenticates by itself). OpenSession or Login; a session whose login
    // failed stays open, not logged in, until the module is finalised.
    support::Result<CryptokiSession, cryptoki::Error> open_user_session(
        std::uint64_t slot_id, const std::optional<support::SecretString>& pin) const;

private:
    explicit Cryptoki(std::unique_ptr<pkcs11::Module> ctx) noexcept : ctx_(std::move(ctx)) {}
    void release() noexcept;

    std::unique_ptr<pkcs11::Module> ctx_;
};

// A session on a token; it never outlives the Cryptoki that opened it.
// Releasing a logged-in session logs out (a failure is reported on standard
// error as "Cannot close session: " and the PKCS#11 text); sessions are never
// closed, they end when the module is finalised.
class CryptokiSession {
public:
    CryptokiSession(CryptokiSession&& other) noexcept;
    CryptokiSession& operator=(CryptokiSession&& other) noexcept;
    CryptokiSession(const CryptokiSession&) = delete;
    CryptokiSession& operator=(const CryptokiSession&) = delete;
    ~CryptokiSession();

    std::uint64_t slot_id() const noexcept { return slot_id_; }
    bool logged_in() const noexcept { return logged_in_; }

    // The secret GOST 28147-89 key with CKA_ID = the UTF-8 bytes of `key_id`:
    // none, one handle, or ManyKeysWithSameId when a second one exists.
    support::Result<std::optional<pkcs11::CK_OBJECT_HANDLE>, cryptoki::Error> find_key_by_id(
        std::string_view key_id) const;

    // Wraps the 32 master-key bytes `data` with the key `key_id` (mechanism
    // CKM_GOST28147 without a parameter); the result must be 32 bytes.
    support::Result<EncryptedKey, cryptoki::Error> encrypt_key(std::span<const std::uint8_t> data,
                                                               std::string_view key_id) const;
    // Unwraps `encrypted`; the result must be 32 bytes.
    support::Result<MasterKey, cryptoki::Error> decrypt_key(std::span<const std::uint8_t> encrypted,
                                                            std::string_view key_id) const;

private:
    friend class Cryptoki;
    CryptokiSession(std::uint64_t slot_id, pkcs11::CK_SESSION_HANDLE session, const pkcs11::Module* ctx) noexcept
        : slot_id_(slot_id), session_(session), ctx_(ctx) {}
    void release() noexcept;
    support::Result<pkcs11::CK_OBJECT_HANDLE, cryptoki::Error> key_for(std::string_view key_id) const;
    // A single-part operation of the token; encryption and decryption.
    struct KeyOperation;
    static const KeyOperation kEncrypt;
    static const KeyOperation kDecrypt;
    // Runs `operation` on `input` with the key `key_id` (mechanism
    // CKM_GOST28147 without a parameter): the key's lookup failures pass
    // through, the operation's give its members.
    support::Result<support::SecretBytes, cryptoki::Error> run_with_key(std::string_view key_id,
                                                                        const KeyOperation& operation,
                                                                        std::span<const std::uint8_t> input) const;

    std::uint64_t slot_id_ = 0;
    pkcs11::CK_SESSION_HANDLE session_ = 0;
    const pkcs11::Module* ctx_ = nullptr;
    bool logged_in_ = false;
};

}  // namespace kyv_cfg
