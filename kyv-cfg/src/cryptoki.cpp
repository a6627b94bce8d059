/*
 * Drives a PKCS#11 module to reach a GOST 28147 secret key kept on a token. Cryptoki loads and
 * initialises the module, lists tokens or finds one by serial number, and opens a session logged
 * in as the user. CryptokiSession finds exactly one key by id and runs a single-part encrypt or
 * decrypt with it, producing an EncryptedKey or a MasterKey. A session holds a raw pointer to its
 * Cryptoki's Module, so the Cryptoki must outlive all of its sessions. Destruction logs the
 * session out, and finalises the module.
 */
#include "kyv_cfg/cryptoki.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "support/debug.hpp"
#include "support/text.hpp"

namespace kyv_cfg::cryptoki {

// One entry per error kind: a fixed text, or a message built from the error's module_ or key_id_,
// plus its debug form. KeyNotFound shows its id under the field name `encrypt_key_id`, and
// ManyKeysWithSameId shows it under `id`.
const Error::Members Error::kMembers = {
    {.name = "Create",
     .message =
         [](const Error& e) {
             return "Could not load cryptoki with module \"" + support::lossy_path(e.module_) +
                    "\": " + e.cause_message();
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"module", support::debug_path(e.module_)}};
     }},
    {.name = "Init", .text = "Could not init cryptoki context", .form = support::DebugForm::Struct},
    {.name = "SlotList", .text = "Could not get list of slots", .form = support::DebugForm::Struct},
    {.name = "Login", .text = "Could not login to token", .form = support::DebugForm::Struct},
    {.name = "OpenSession", .text = "Could not open session on token", .form = support::DebugForm::Struct},
    {.name = "KeyNotFound",
     .message = [](const Error& e) { return "Could not find key with ID " + support::quoted(e.key_id_) + " on token"; },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"encrypt_key_id", support::quoted(e.key_id_)}};
     }},
    {.name = "EncryptInit", .text = "Could not initialize encryption", .form = support::DebugForm::Struct},
    {.name = "Encrypt", .text = "Could not do encryption", .form = support::DebugForm::Struct},
    {.name = "DecryptInit", .text = "Could not initialize decryption", .form = support::DebugForm::Struct},
    {.name = "Decrypt", .text = "Could not do decryption", .form = support::DebugForm::Struct},
    {.name = "FindObjectInit", .text = "Could not initialize object finding", .form = support::DebugForm::Struct},
    {.name = "FindObjectFinal", .text = "Could not finish object finding", .form = support::DebugForm::Struct},
    {.name = "FindObject", .text = "Could not do object finding", .form = support::DebugForm::Struct},
    {.name = "ManyKeysWithSameId",
     .message = [](const Error& e) { return "Found many keys with ID " + support::quoted(e.key_id_); },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"id", support::quoted(e.key_id_)}};
     }},
    {.name = "CreateMasterKey", .text = "Could not create master key", .form = support::DebugForm::Struct},
    {.name = "CreateEncryptedKey", .text = "Could not create enrypted key", .form = support::DebugForm::Struct},
};

}  // namespace kyv_cfg::cryptoki

namespace kyv_cfg {

using cryptoki::Error;
using namespace pkcs11;

namespace {

// A fixed-width text field: UTF-8 with invalid sequences replaced, without
// its trailing blanks (0x20 only).
std::string field_text(const CK_UTF8CHAR* field, std::size_t size) {
    // The field is fixed-width and not NUL-terminated. With "token1" padded to 32 bytes, the
    // result is "token1". An all-blank field gives npos, and npos + 1 wraps to 0, so the whole
    // text is erased and the result is "".
    std::string text = support::lossy_utf8(std::string_view(reinterpret_cast<const char*>(field), size));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Label and serial number are trimmed, so later serial comparisons use the trimmed text.
cryptoki::TokenInfo token_info(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
    return cryptoki::TokenInfo{slot, info.flags, field_text(info.label, sizeof info.label),
                               field_text(info.serialNumber, sizeof info.serialNumber)};
}

}  // namespace

// A load failure becomes a Create error that names the module path, and an initialise failure
// becomes an Init error.
support::Result<Cryptoki, Error> Cryptoki::create(const std::filesystem::path& module_path) {
    auto module = Module::load(module_path);
    if (!module) {
        return support::unexpected(Error::create(module_path, std::move(module).error()));
    }
    // A module that did not initialise is unloaded without C_Finalize.
    auto ctx = std::make_unique<Module>(std::move(module).value());
    if (auto r = ctx->initialize(); !r) {
        return support::unexpected(Error::binding(Error::Kind::Init, std::move(r).error()));
    }
    return Cryptoki(std::move(ctx));
}

// Finalises this object's own module before taking the other's; the moved-from object is left with
// a null ctx_.
Cryptoki& Cryptoki::operator=(Cryptoki&& other) noexcept {
    if (this != &other) {
        release();
        ctx_ = std::move(other.ctx_);
    }
    return *this;
}

Cryptoki::~Cryptoki() { release(); }

// A moved-from object has a null ctx_ and does nothing. A finalise failure cannot be returned from
// a destructor, so it is printed to stdout and the module is still released.
void Cryptoki::release() noexcept {
    if (!ctx_) {
        return;
    }
    if (auto r = ctx_->finalize(); !r) {
        static_cast<void>(std::printf("ERROR: %s\n", r.error().message().c_str()));
        static_cast<void>(std::fflush(stdout));
    }
    ctx_.reset();
}

// A slot whose token information fails is left out of the list instead of failing the call.
support::Result<std::vector<cryptoki::TokenInfo>, Error> Cryptoki::get_tokens() const {
    auto slots = ctx_->get_slot_list(true);
    if (!slots) {
        return support::unexpected(Error::binding(Error::Kind::SlotList, std::move(slots).error()));
    }
    std::vector<cryptoki::TokenInfo> tokens;
    for (const CK_SLOT_ID slot : *slots) {
        // A token whose information cannot be read counts as absent.
        if (auto info = ctx_->get_token_info(slot)) {
            tokens.push_back(token_info(slot, *info));
        }
    }
    return tokens;
}

// Gives the first slot whose trimmed serial number equals `serial_number` exactly, or an empty
// optional when none does. Slots whose information cannot be read are skipped.
support::Result<std::optional<cryptoki::TokenInfo>, Error> Cryptoki::get_token_with_serial_number(
    std::string_view serial_number) const {
    auto slots = ctx_->get_slot_list(true);
    if (!slots) {
        return support::unexpected(Error::binding(Error::Kind::SlotList, std::move(slots).error()));
    }
    for (const CK_SLOT_ID slot : *slots) {
        auto info = ctx_->get_token_info(slot);
        if (!info) {
            continue;
        }
        cryptoki::TokenInfo token = token_info(slot, *info);
        if (token.serial_number == serial_number) {
            return std::optional<cryptoki::TokenInfo>(std::move(token));
        }
    }
    return std::optional<cryptoki::TokenInfo>();
}

// Opens a serial session and logs in as the user. With no PIN, login receives nullopt.
support::Result<CryptokiSession, Error> Cryptoki::open_user_session(
    std::uint64_t slot_id, const std::optional<support::SecretString>& pin) const {
    auto handle = ctx_->open_session(slot_id, CKF_SERIAL_SESSION);
    if (!handle) {
        return support::unexpected(Error::binding(Error::Kind::OpenSession, std::move(handle).error()));
    }
    CryptokiSession session(slot_id, *handle, ctx_.get());
    const std::optional<std::string_view> text = pin ? std::optional<std::string_view>(pin->view()) : std::nullopt;
    if (auto r = ctx_->login(*handle, CKU_USER, text); !r) {
        return support::unexpected(Error::binding(Error::Kind::Login, std::move(r).error()));
    }
    // The flag is set only after a successful login, so a failed login returns a session that
    // release will not log out.
    session.logged_in_ = true;
    return session;
}

// The source's ctx_ is nulled and its flag cleared, so its destructor does nothing.
CryptokiSession::CryptokiSession(CryptokiSession&& other) noexcept
    : slot_id_(other.slot_id_),
      session_(other.session_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      logged_in_(std::exchange(other.logged_in_, false)) {}

// Logs this session out first, then takes over the other's handle, pointer and flag.
CryptokiSession& CryptokiSession::operator=(CryptokiSession&& other) noexcept {
    if (this != &other) {
        release();
        slot_id_ = other.slot_id_;
        session_ = other.session_;
        ctx_ = std::exchange(other.ctx_, nullptr);
        logged_in_ = std::exchange(other.logged_in_, false);
    }
    return *this;
}

CryptokiSession::~CryptokiSession() { release(); }

// Logout failures go to stderr, since a destructor cannot return them. The object ends with a null
// ctx_ either way, so a second release is harmless.
void CryptokiSession::release() noexcept {
    if (ctx_ != nullptr && logged_in_) {
        if (auto r = ctx_->logout(session_); !r) {
            static_cast<void>(std::fprintf(stderr, "Cannot close session: %s\n", r.error().message().c_str()));
        }
    }
    logged_in_ = false;
    ctx_ = nullptr;
}

// Searches for a secret key of GOST 28147 type whose CKA_ID bytes equal `key_id`. The result is
// empty when nothing matches, and an error when two keys match.
support::Result<std::optional<CK_OBJECT_HANDLE>, Error> CryptokiSession::find_key_by_id(std::string_view key_id) const {
    CK_OBJECT_CLASS object_class = CKO_SECRET_KEY;
    CK_KEY_TYPE key_type = CKK_GOST28147;
    CK_ATTRIBUTE search[] = {
        {CKA_ID, const_cast<char*>(key_id.data()), key_id.size()},
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_KEY_TYPE, &key_type, sizeof key_type},
    };
    if (auto r = ctx_->find_objects_init(session_, search); !r) {
        return support::unexpected(Error::binding(Error::Kind::FindObjectInit, std::move(r).error()));
    }
    // Two handles at most: a second one is all it takes to refuse the id.
    auto found = ctx_->find_objects(session_, 2);
    if (!found) {
        return support::unexpected(Error::binding(Error::Kind::FindObject, std::move(found).error()));
    }
    // The search is closed before its result is judged, so an empty or duplicate result still ends
    // it.
    if (auto r = ctx_->find_objects_final(session_); !r) {
        return support::unexpected(Error::binding(Error::Kind::FindObjectFinal, std::move(r).error()));
    }
    if (found->empty()) {
        return std::optional<CK_OBJECT_HANDLE>();
    }
    if (found->size() > 1) {
        return support::unexpected(Error::many_keys_with_same_id(std::string(key_id)));
    }
    return std::optional<CK_OBJECT_HANDLE>(found->front());
}

// Turns an absent key into a KeyNotFound error, so callers get either a handle or an error.
support::Result<CK_OBJECT_HANDLE, Error> CryptokiSession::key_for(std::string_view key_id) const {
    auto key = find_key_by_id(key_id);
    if (!key) {
        return support::unexpected(std::move(key).error());
    }
    const std::optional<CK_OBJECT_HANDLE>& handle = *key;
    if (!handle) {
        return support::unexpected(Error::key_not_found(std::string(key_id)));
    }
    return *handle;
}

// A single-part operation of the token: its start and its one call, and the
// members that their failures give.
struct CryptokiSession::KeyOperation {
    support::Result<void, BindingError> (pkcs11::Module::*init)(CK_SESSION_HANDLE, CK_MECHANISM,
                                                                CK_OBJECT_HANDLE) const;
    support::Result<support::SecretBytes, BindingError> (pkcs11::Module::*run)(CK_SESSION_HANDLE,
                                                                               std::span<const std::uint8_t>) const;
    Error::Kind init_failure;
    Error::Kind run_failure;
};

// Encryption entry: its init and run calls, and the error kinds each failure maps to.
const CryptokiSession::KeyOperation CryptokiSession::kEncrypt = {.init = &pkcs11::Module::encrypt_init,
                                                                 .run = &pkcs11::Module::encrypt,
                                                                 .init_failure = Error::Kind::EncryptInit,
                                                                 .run_failure = Error::Kind::Encrypt};
const CryptokiSession::KeyOperation CryptokiSession::kDecrypt = {.init = &pkcs11::Module::decrypt_init,
                                                                 .run = &pkcs11::Module::decrypt,
                                                                 .init_failure = Error::Kind::DecryptInit,
                                                                 .run_failure = Error::Kind::Decrypt};

// Finds the key, starts the operation with the GOST 28147 mechanism and no parameter, then passes
// the whole input in one call. A failure at either step is reported with the operation's own error
// kind.
support::Result<support::SecretBytes, Error> CryptokiSession::run_with_key(std::string_view key_id,
                                                                           const KeyOperation& operation,
                                                                           std::span<const std::uint8_t> input) const {
    auto key = key_for(key_id);
    if (!key) {
        return support::unexpected(std::move(key).error());
    }
    if (auto r = (ctx_->*operation.init)(session_, CK_MECHANISM{CKM_GOST28147, nullptr, 0}, *key); !r) {
        return support::unexpected(Error::binding(operation.init_failure, std::move(r).error()));
    }
    auto output = (ctx_->*operation.run)(session_, input);
    if (!output) {
        return support::unexpected(Error::binding(operation.run_failure, std::move(output).error()));
    }
    return std::move(output).value();
}

// The wrapped bytes are copied into a plain vector for EncryptedKey::create. A refusal there
// becomes a CreateEncryptedKey error.
support::Result<EncryptedKey, Error> CryptokiSession::encrypt_key(std::span<const std::uint8_t> data,
                                                                  std::string_view key_id) const {
    return run_with_key(key_id, kEncrypt, data).and_then([](const support::SecretBytes& wrapped) {
        return EncryptedKey::create(std::vector<std::uint8_t>(wrapped.data(), wrapped.data() + wrapped.size()))
            .transform_error(Error::create_encrypted_key);
    });
}

support::Result<MasterKey, Error> CryptokiSession::decrypt_key(std::span<const std::uint8_t> encrypted,
                                                               std::string_view key_id) const {
    // MasterKey takes exactly 32 bytes and wipes the buffer in every case.
    return run_with_key(key_id, kDecrypt, encrypted).and_then([](support::SecretBytes plain) {
        // A refusal by MasterKey::create becomes a CreateMasterKey error.
        return MasterKey::create(std::move(plain)).transform_error(Error::create_master_key);
    });
}

}  // namespace kyv_cfg
