/*
 * Wraps and unwraps a master key with a key held on a PKCS#11 token, and finds which of a group's
 * configured token keys can be opened with the tokens now connected. Every path loads the module
 * through Cryptoki, finds a token by serial number, gets a PIN through the pin pad, opens a user
 * session and runs one operation on it. Each failing step becomes an Error of its own kind, with
 * the lower error kept as its source. encrypt_key and decrypt_key share this path through
 * with_token; decrypt_any first matches the configured entries against the connected tokens and,
 * when several match, lets the user pick one.
 */
#include "kyv_cfg/pkcs11_key.hpp"

#include <map>

#include "kyv_cfg/cryptoki.hpp"
#include "kyv_cfg/pinpad.hpp"

#include "support/text.hpp"

namespace kyv_cfg::pkcs11_key {

// Each kind has either fixed text or a message built from the error's fields; the two kinds with a
// field list show their serial number or key index in the struct debug form.
const Error::Members Error::kMembers = {
    {.name = "WrongConfigKey", .text = "No token serial number and key id supplied for mode = pkcs11"},
    {.name = "NoPKCS11ModulePath", .text = "PKCS11 Module path not specified"},
    {.name = "CreatePKCS11", .text = "Could not create PKCS11 context", .form = support::DebugForm::Struct},
    {.name = "TokenNotFoundBySerialNumber",
     .message =
         [](const Error& e) { return "Could not find token with serial number " + support::quoted(e.serial_number_); },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"serial_number", support::quoted(e.serial_number_)}};
     }},
    {.name = "TokenList", .text = "Could not get list of connected tokens", .form = support::DebugForm::Struct},
    // The cause follows the text without a colon.
    {.name = "StartROUserSession",
     .message =
         [](const Error& e) {
             return "Could not start read-only user session. Maybe PIN is wrong. " + e.cause_message();
         },
     .form = support::DebugForm::Struct},
    {.name = "EncryptKey", .text = "Could not encrypt master key using token", .form = support::DebugForm::Struct},
    {.name = "DecryptKey", .text = "Could not decrypt master key using token", .form = support::DebugForm::Struct},
    {.name = "ReadEncryptedKey",
     .message =
         [](const Error& e) {
             // Unlike StartROUserSession, the cause comes after a colon: index 3 gives "Could not
             // read encrypted key 3: " followed by the cause's text.
             return "Could not read encrypted key " + std::to_string(e.index_) + ": " + e.cause_message();
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"index", std::to_string(e.index_)}};
     }},
    {.name = "AskPin", .text = "Could not ask PIN", .form = support::DebugForm::Struct},
};

}  // namespace kyv_cfg::pkcs11_key

namespace kyv_cfg {

namespace {

using pkcs11_key::Error;

// Moves a lower-level error of any concrete type onto the heap as a shared immutable object, so
// that Error::with_source can hold it as its cause.
template <class T>
std::shared_ptr<const support::Error> share(T source) {
    return std::make_shared<const T>(std::move(source));
}

// Any failure to create the module context is reported as CreatePKCS11 with the Cryptoki error as
// its source, so callers handle only Error.
support::Result<Cryptoki, Error> load(const std::filesystem::path& module_path) {
    auto ctx = Cryptoki::create(module_path);
    if (!ctx) {
        return support::unexpected(Error::with_source(Error::Kind::CreatePKCS11, share(std::move(ctx).error())));
    }
    return std::move(ctx).value();
}

// Steps 1 to 4 of both directions: the module, the token with the entry's
// serial number (the PIN pad is not touched when it is absent), the PIN
// proved through the pad, and the user session; then `operation` on the
// session (step 5), whose failure is `failure`. Released in this order: the
// PIN (wiped) and the token description before the operation, then the
// session (logout) and the module (finalised and unloaded).
template <class T, class Operation>
support::Result<T, Error> with_token(const std::filesystem::path& module_path, const ConfigKeyPKCS11& key,
                                     Error::Kind failure, Operation operation) {
    auto ctx = load(module_path);
    if (!ctx) {
        return support::unexpected(std::move(ctx).error());
    }
    // The immediately called lambda is what gives the release order described above: the token
    // description and the PIN are its locals and end when it returns, before operation runs.
    auto session = [&]() -> support::Result<CryptokiSession, Error> {
        auto token = ctx->get_token_with_serial_number(key.token_serial_number);
        if (!token) {
            return support::unexpected(Error::with_source(Error::Kind::TokenList, share(std::move(token).error())));
        }
        // The lookup itself worked but gave no token: no connected token has this serial, which is
        // its own kind rather than TokenList.
        if (!*token) {
            return support::unexpected(Error::token_not_found_by_serial_number(key.token_serial_number));
        }
        // The same slot id picks the slot for the PIN prompt and, next, the slot the session is
        // opened on, so both refer to one token.
        auto pin = pinpad::ask_pin(**token, *ctx, (*token)->slot_id);
        if (!pin) {
            return support::unexpected(Error::with_source(Error::Kind::AskPin, share(std::move(pin).error())));
        }
        auto opened = ctx->open_user_session((*token)->slot_id, *pin);
        if (!opened) {
            return support::unexpected(
                Error::with_source(Error::Kind::StartROUserSession, share(std::move(opened).error())));
        }
        return std::move(opened).value();
    }();
    if (!session) {
        return support::unexpected(std::move(session).error());
    }
    // operation gets the open session; its error, whatever its type, is wrapped with the caller's
    // failure kind (EncryptKey or DecryptKey).
    auto result = operation(*session);
    if (!result) {
        return support::unexpected(Error::with_source(failure, share(std::move(result).error())));
    }
    return std::move(result).value();
}

}  // namespace

support::Result<EncryptedKey, Error> Pkcs11Key::encrypt_key(const std::filesystem::path& module_path,
                                                            MasterKey master_key, const ConfigKeyPKCS11& key) {
    // Wiped when this frame ends, on every path.
    const MasterKey plain = std::move(master_key);
    // plain is captured by reference; with_token calls the lambda before it returns, so the
    // reference never outlives this frame.
    return with_token<EncryptedKey>(module_path, key, Error::Kind::EncryptKey, [&](const CryptokiSession& session) {
        return session.encrypt_key(plain.bytes(), key.key_id);
    });
}

support::Result<MasterKey, Error> Pkcs11Key::decrypt_key(const std::filesystem::path& module_path,
                                                         EncryptedKey encrypted, const ConfigKeyPKCS11& key) {
    // wrapped is a const local initialised from encrypted; as with encrypt_key, the lambda runs
    // inside with_token, so capturing it by reference is enough.
    const EncryptedKey wrapped = encrypted;
    return with_token<MasterKey>(module_path, key, Error::Kind::DecryptKey, [&](const CryptokiSession& session) {
        return session.decrypt_key(wrapped.bytes(), key.key_id);
    });
}

namespace {

using Found = std::optional<std::pair<std::uint32_t, MasterKey>>;

// decrypt_any with the group's key files read by `read_wrapped(index)`.
template <class ReadWrapped>
support::Result<Found, Error> decrypt_any_with(const std::filesystem::path& module_path,
                                               const std::vector<const ConfigKey*>& keys, ReadWrapped read_wrapped) {
    auto ctx = load(module_path);
    if (!ctx) {
        return support::unexpected(std::move(ctx).error());
    }
    auto tokens = ctx->get_tokens();
    if (!tokens) {
        return support::unexpected(Error::with_source(Error::Kind::TokenList, share(std::move(tokens).error())));
    }
    // Entries by serial number (a later entry replaces an earlier one), and
    // the connected tokens that hold one (a later slot replaces an earlier one).
    struct TokenEntry {
        const ConfigKey* key;
        const ConfigKeyPKCS11* part;
    };
    // Keys without a pkcs11_part are skipped. Example: index 0 and index 2 both naming serial "A"
    // leave one entry, for index 2.
    std::map<std::string, TokenEntry> entries;
    for (const ConfigKey* key : keys) {
        if (const auto& part = key->pkcs11_part; part) {
            entries.insert_or_assign(part->token_serial_number, TokenEntry{key, &*part});
        }
    }
    pinpad::ConnectedTokens connected;
    // connected holds pointers into *tokens, which lives until this function returns, so they stay
    // valid through the PIN prompt and the session below.
    for (const cryptoki::TokenInfo& token : *tokens) {
        if (entries.contains(token.serial_number)) {
            connected.insert_or_assign(token.serial_number, &token);
        }
    }
    // No configured token is connected: the result is an empty Found rather than an error, and no
    // PIN is asked.
    if (connected.empty()) {
        return Found();
    }

    std::string chosen;
    pinpad::Pin pin;
    // With exactly one candidate its PIN is asked directly; with several, ask_pin_for_tokens
    // returns both the chosen serial and its PIN.
    if (connected.size() == 1) {
        const cryptoki::TokenInfo& token = *connected.begin()->second;
        auto asked = pinpad::ask_pin(token, *ctx, token.slot_id);
        if (!asked) {
            return support::unexpected(Error::with_source(Error::Kind::AskPin, share(std::move(asked).error())));
        }
        chosen = token.serial_number;
        pin = std::move(asked).value();
    } else {
        auto asked = pinpad::ask_pin_for_tokens(connected, *ctx);
        if (!asked) {
            return support::unexpected(Error::with_source(Error::Kind::AskPin, share(std::move(asked).error())));
        }
        chosen = std::move(asked->first);
        pin = std::move(asked->second);
    }

    // chosen comes from the pin pad when several tokens match, so it is checked against connected;
    // an unknown serial gives TokenNotFoundBySerialNumber.
    const auto token = connected.find(chosen);
    if (token == connected.end()) {
        return support::unexpected(Error::token_not_found_by_serial_number(chosen));
    }
    auto session = ctx->open_user_session(token->second->slot_id, pin);
    if (!session) {
        return support::unexpected(
            Error::with_source(Error::Kind::StartROUserSession, share(std::move(session).error())));
    }
    // Each serial in connected was taken from entries, so this finds the entry whose index and
    // key_id belong to the chosen token.
    const auto entry = entries.find(chosen);
    if (entry == entries.end()) {
        return support::unexpected(Error::token_not_found_by_serial_number(chosen));
    }
    const ConfigKey& key = *entry->second.key;
    // The wrapped key is read only after login succeeds, by the entry's index; a read failure
    // becomes ReadEncryptedKey carrying that index.
    auto wrapped = read_wrapped(key.index);
    if (!wrapped) {
        return support::unexpected(Error::read_encrypted_key(key.index, std::move(wrapped).error()));
    }
    auto master_key = session->decrypt_key(wrapped->bytes(), entry->second.part->key_id);
    if (!master_key) {
        return support::unexpected(Error::with_source(Error::Kind::DecryptKey, share(std::move(master_key).error())));
    }
    // The entry's index comes back with the master key, so the caller learns which key of the
    // group was opened.
    return Found(std::in_place, key.index, std::move(master_key).value());
}

}  // namespace

support::Result<Found, Error> Pkcs11Key::decrypt_any(const std::filesystem::path& module_path,
                                                     const std::filesystem::path& kyv_dir,
                                                     const std::vector<const ConfigKey*>& keys) {
    // Each wrapped key is read from kyv_dir by its index, in PKCS11 mode.
    return decrypt_any_with(module_path, keys, [&](std::uint32_t index) {
        return EncryptedKey::read_key(kyv_dir, index, KeyDecryptMode::PKCS11);
    });
}

// The same search with the caller's reader in place of reading key files from a directory.
support::Result<Found, Error> Pkcs11Key::decrypt_any(const std::filesystem::path& module_path,
                                                     const ReadWrapped& read_wrapped,
                                                     const std::vector<const ConfigKey*>& keys) {
    return decrypt_any_with(module_path, keys, read_wrapped);
}

}  // namespace kyv_cfg
