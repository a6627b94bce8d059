// Every member of the key store's error types with its display text, debug
// form, description and cause: the texts that callers print and that must
// not change when the error plumbing does.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kyv_cfg/config.hpp"
#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/cryptoki.hpp"
#include "kyv_cfg/decode.hpp"
#include "kyv_cfg/encrypted_key.hpp"
#include "kyv_cfg/file_mover.hpp"
#include "kyv_cfg/fs_key.hpp"
#include "kyv_cfg/master_key.hpp"
#include "kyv_cfg/master_key_encryptor.hpp"
#include "kyv_cfg/pinpad.hpp"
#include "kyv_cfg/pkcs11_binding.hpp"
#include "kyv_cfg/pkcs11_key.hpp"
#include "kyv_pinpad/pinpad.hpp"
#include "support/error.hpp"
#include "testing/error_forms.hpp"

namespace {

using namespace kyv_cfg;

using Form = testing_support::ErrorForm;
using testing_support::box;

// ENOENT is errno 2. Its code and message "No such file or directory" recur in the expected texts
// below, where an IoError's debug form is Os { code, message }. IoError::unexpected_eof uses the
// same form with code 0.
support::IoError io() { return support::IoError(ENOENT); }
// A path with a byte that is not UTF-8.
const std::filesystem::path kPath("/keys/f\xff.key");

// The offset comes first and the byte second, which fixes both "Invalid byte 61, offset 3." and
// InvalidByte(3, 61) below.
decode::Base64Error bad_byte() { return decode::Base64Error::invalid_byte(3, 61); }
// A named PKCS#11 result displays its name and hex value, CKR_PIN_INCORRECT (0xa0), while its
// debug form is the name alone. An unnamed value such as 0x80000123 displays as CKR_VENDOR_DEFINED
// with the hex value, and its debug form is the decimal 2147483939.
pkcs11::BindingError pin_incorrect() { return pkcs11::BindingError::pkcs11(pkcs11::CKR_PIN_INCORRECT); }

// Each row holds a boxed error, its display text, its debug form, its description, and a flag that
// is true exactly where the error wraps another as its cause. The description is the type name the
// error reports, " :: ", then the kind, and most types report plain "Error". Where kPath appears,
// both display and debug texts show its non-UTF-8 byte replaced by the three bytes \357\277\275.
std::vector<Form> forms() {
    using CryptokiKind = cryptoki::Error::Kind;
    using TokenKind = pkcs11_key::Error::Kind;
    // A wrapper's display mostly appends ": " and its cause's display. Exceptions are Encrypt and
    // Decrypt, which show only their own text, and FSKeyErr, Pkcs11KeyErr, EncryptedKeyError,
    // MasterKeyError and FSKeyError, which show only the cause's. MasterKeyError::read_from_file
    // leaves the path out of its display but keeps it in debug. Debug forms nest the cause either
    // as "source:" or in parentheses.
    return {
        // MasterKeyError
        {box(MasterKeyError::key_decode_error(master_key::Source::file(kPath),
                                              decode::Error::missing_armored_ending())),
         "Cannot decode key from file /keys/f\357\277\275.key: Missing \"-----END KEY-----\" in the end of armored key",
         "KeyDecodeError { path: File(\"/keys/f\357\277\275.key\"), source: MissingArmoredEnding }",
         "MasterKeyError :: KeyDecodeError", true},
        {box(MasterKeyError::key_decode_error(master_key::Source::stdin_source(),
                                              decode::Error::invalid_base64(bad_byte()))),
         "Cannot decode key from stdin: Invalid Base64 encoding: Invalid byte 61, offset 3.",
         "KeyDecodeError { path: Stdin, source: InvalidBase64 { source: InvalidByte(3, 61) } }",
         "MasterKeyError :: KeyDecodeError", true},
        {box(MasterKeyError::read_from_file(kPath, io())),
         "Cannot read from file master key: No such file or directory",
         "ReadFromFile { path: \"/keys/f\357\277\275.key\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "MasterKeyError :: ReadFromFile", true},
        {box(MasterKeyError::read_from_stdin(support::IoError::unexpected_eof())),
         "Cannot read master key from stdin: failed to fill whole buffer",
         "ReadFromStdin { source: Os { code: 0, message: \"failed to fill whole buffer\" } }",
         "MasterKeyError :: ReadFromStdin", true},
        {box(MasterKeyError::wrong_key_len(32, 31)), "Wrong master key length: expected 32, actual 31",
         "WrongKeyLen { expected: 32, actual: 31 }", "MasterKeyError :: WrongKeyLen", false},
        // decode::Base64Error
        {box(bad_byte()), "Invalid byte 61, offset 3.", "InvalidByte(3, 61)", "DecodeError :: InvalidByte", false},
        {box(decode::Base64Error::invalid_length()), "Encoded text cannot have a 6-bit remainder.", "InvalidLength",
         "DecodeError :: InvalidLength", false},
        {box(decode::Base64Error::invalid_last_symbol(42, 66)), "Invalid last symbol 66, offset 42.",
         "InvalidLastSymbol(42, 66)", "DecodeError :: InvalidLastSymbol", false},
        // decode::Error
        {box(decode::Error::invalid_base64(decode::Base64Error::invalid_length())),
         "Invalid Base64 encoding: Encoded text cannot have a 6-bit remainder.",
         "InvalidBase64 { source: InvalidLength }", "Error :: InvalidBase64", true},
        {box(decode::Error::missing_armored_beginning()),
         "Missing \"----BEGIN KEY-----\" in the beginning of armored key", "MissingArmoredBeginning",
         "Error :: MissingArmoredBeginning", false},
        {box(decode::Error::missing_armored_ending()), "Missing \"-----END KEY-----\" in the end of armored key",
         "MissingArmoredEnding", "Error :: MissingArmoredEnding", false},
        {box(decode::Error::size_mismatch(32, 48)), "Expected buffer to have size 32 but it has size 48",
         "SizeMismatch { expected: 32, provided: 48 }", "Error :: SizeMismatch", false},
        // FSKeyError
        {box(FSKeyError::read_from_file(kPath, io())),
         "Cannot read key from file /keys/f\357\277\275.key: No such file or directory",
         "ReadFromFile { path: \"/keys/f\357\277\275.key\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "FSKeyError :: ReadFromFile", true},
        {box(FSKeyError::key_decode_error(kPath, decode::Error::size_mismatch(33, 32))),
         "Cannot decode key from file /keys/f\357\277\275.key: Expected buffer to have size 33 but it has size 32",
         "KeyDecodeError { path: \"/keys/f\357\277\275.key\", source: SizeMismatch { expected: 33, provided: 32 } }",
         "FSKeyError :: KeyDecodeError", true},
        {box(FSKeyError::wrong_config_key()), "No path and format supplied for mode = fs", "WrongConfigKey",
         "FSKeyError :: WrongConfigKey", false},
        // FakeError and master_key_encryptor::Error
        {box(FakeError{}), "Elem", "Elem", "FakeError :: Elem", false},
        {box(master_key_encryptor::Error::init_cipher()), "Cannot initialize cipher", "InitCipher",
         "Error :: InitCipher", false},
        {box(master_key_encryptor::Error::encrypt(FakeError{})), "Cannot encrypt master key", "Encrypt(Elem)",
         "Error :: Encrypt", true},
        {box(master_key_encryptor::Error::decrypt(FakeError{})), "Cannot decrypt master key", "Decrypt(Elem)",
         "Error :: Decrypt", true},
        {box(master_key_encryptor::Error::fs_key_err(FSKeyError::read_from_file(kPath, io()))),
         "Cannot read key from file /keys/f\357\277\275.key: No such file or directory",
         "FSKeyErr(ReadFromFile { path: \"/keys/f\357\277\275.key\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "Error :: FSKeyErr", true},
        {box(master_key_encryptor::Error::pkcs11_key_err(pkcs11_key::Error::no_pkcs11_module_path())),
         "PKCS11 Module path not specified", "Pkcs11KeyErr(NoPKCS11ModulePath)", "Error :: Pkcs11KeyErr", true},
        {box(master_key_encryptor::Error::create_master_key(MasterKeyError::wrong_key_len(32, 16))),
         "Cannot create master key: Wrong master key length: expected 32, actual 16",
         "CreateMasterKey(WrongKeyLen { expected: 32, actual: 16 })", "Error :: CreateMasterKey", true},
        // encrypted_key::Error
        {box(encrypted_key::Error::read_key(io())), "Cannot read key: No such file or directory",
         "ReadKey { source: Os { code: 2, message: \"No such file or directory\" } }", "Error :: ReadKey", true},
        {box(encrypted_key::Error::save_key(support::IoError(ENOSPC))), "Cannot save key: No space left on device",
         "SaveKey { source: Os { code: 28, message: \"No space left on device\" } }", "Error :: SaveKey", true},
        {box(encrypted_key::Error::delete_key(io())), "Cannot delete saved key: No such file or directory",
         "DeleteKey { source: Os { code: 2, message: \"No such file or directory\" } }", "Error :: DeleteKey", true},
        {box(encrypted_key::Error::unknown_key_decrypt_mode(7)), "Unknown mode: 7",
         "UnknownKeyDecryptMode { value: 7 }", "Error :: UnknownKeyDecryptMode", false},
        {box(encrypted_key::Error::unsupported_key_version(2)),
         "Unsupported key version 2, maximum supported version 1", "UnsupportedKeyVersion { version: 2 }",
         "Error :: UnsupportedKeyVersion", false},
        {box(encrypted_key::Error::wrong_key_mode(KeyDecryptMode::PKCS11, KeyDecryptMode::FS)),
         "Wrong key mode pkcs11, expected fs", "WrongKeyMode { actual: PKCS11, expected: FS }", "Error :: WrongKeyMode",
         false},
        {box(encrypted_key::Error::wrong_key_len(32, 5)), "Wrong encrypted key length: expected 32, actual 5",
         "WrongKeyLen { expected: 32, actual: 5 }", "Error :: WrongKeyLen", false},
        // pkcs11::BindingError
        {box(pkcs11::BindingError::library_loading("cannot open shared object")), "cannot open shared object",
         "LibraryLoading(\"cannot open shared object\")", "Error :: LibraryLoading", false},
        {box(pkcs11::BindingError::function_not_found("C_Login")), "C_Login function not found",
         "FunctionNotFound(\"C_Login\")", "Error :: FunctionNotFound", false},
        {box(pin_incorrect()), "PKCS#11: CKR_PIN_INCORRECT (0xa0)", "Pkcs11(CKR_PIN_INCORRECT)", "Error :: Pkcs11",
         false},
        {box(pkcs11::BindingError::pkcs11(0x80000123UL)), "PKCS#11: CKR_VENDOR_DEFINED (0x80000123)",
         "Pkcs11(2147483939)", "Error :: Pkcs11", false},
        {box(pkcs11::BindingError::invalid_input("the PIN holds a \"zero\" byte")), "the PIN holds a \"zero\" byte",
         "InvalidInput(\"the PIN holds a \\\"zero\\\" byte\")", "Error :: InvalidInput", false},
        // cryptoki::Error
        {box(cryptoki::Error::create(kPath, pkcs11::BindingError::library_loading("gone"))),
         "Could not load cryptoki with module \"/keys/f\357\277\275.key\": gone",
         "Create { module: \"/keys/f\357\277\275.key\", source: LibraryLoading(\"gone\") }", "Error :: Create", true},
        {box(cryptoki::Error::binding(CryptokiKind::Init, pin_incorrect())),
         "Could not init cryptoki context: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "Init { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: Init", true},
        {box(cryptoki::Error::binding(CryptokiKind::SlotList, pin_incorrect())),
         "Could not get list of slots: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "SlotList { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: SlotList", true},
        {box(cryptoki::Error::binding(CryptokiKind::Login, pin_incorrect())),
         "Could not login to token: PKCS#11: CKR_PIN_INCORRECT (0xa0)", "Login { source: Pkcs11(CKR_PIN_INCORRECT) }",
         "Error :: Login", true},
        {box(cryptoki::Error::binding(CryptokiKind::OpenSession, pin_incorrect())),
         "Could not open session on token: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "OpenSession { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: OpenSession", true},
        {box(cryptoki::Error::key_not_found("key \"1\"")), "Could not find key with ID \"key \\\"1\\\"\" on token",
         "KeyNotFound { encrypt_key_id: \"key \\\"1\\\"\" }", "Error :: KeyNotFound", false},
        {box(cryptoki::Error::binding(CryptokiKind::EncryptInit, pin_incorrect())),
         "Could not initialize encryption: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "EncryptInit { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: EncryptInit", true},
        {box(cryptoki::Error::binding(CryptokiKind::Encrypt, pin_incorrect())),
         "Could not do encryption: PKCS#11: CKR_PIN_INCORRECT (0xa0)", "Encrypt { source: Pkcs11(CKR_PIN_INCORRECT) }",
         "Error :: Encrypt", true},
        {box(cryptoki::Error::binding(CryptokiKind::DecryptInit, pin_incorrect())),
         "Could not initialize decryption: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "DecryptInit { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: DecryptInit", true},
        {box(cryptoki::Error::binding(CryptokiKind::Decrypt, pin_incorrect())),
         "Could not do decryption: PKCS#11: CKR_PIN_INCORRECT (0xa0)", "Decrypt { source: Pkcs11(CKR_PIN_INCORRECT) }",
         "Error :: Decrypt", true},
        {box(cryptoki::Error::binding(CryptokiKind::FindObjectInit, pin_incorrect())),
         "Could not initialize object finding: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "FindObjectInit { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: FindObjectInit", true},
        {box(cryptoki::Error::binding(CryptokiKind::FindObjectFinal, pin_incorrect())),
         "Could not finish object finding: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "FindObjectFinal { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: FindObjectFinal", true},
        {box(cryptoki::Error::binding(CryptokiKind::FindObject, pin_incorrect())),
         "Could not do object finding: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "FindObject { source: Pkcs11(CKR_PIN_INCORRECT) }", "Error :: FindObject", true},
        {box(cryptoki::Error::many_keys_with_same_id("k2")), "Found many keys with ID \"k2\"",
         "ManyKeysWithSameId { id: \"k2\" }", "Error :: ManyKeysWithSameId", false},
        {box(cryptoki::Error::create_master_key(MasterKeyError::wrong_key_len(32, 8))),
         "Could not create master key: Wrong master key length: expected 32, actual 8",
         "CreateMasterKey { source: WrongKeyLen { expected: 32, actual: 8 } }", "Error :: CreateMasterKey", true},
        {box(cryptoki::Error::create_encrypted_key(encrypted_key::Error::wrong_key_len(32, 8))),
         "Could not create enrypted key: Wrong encrypted key length: expected 32, actual 8",
         "CreateEncryptedKey { source: WrongKeyLen { expected: 32, actual: 8 } }", "Error :: CreateEncryptedKey", true},
        // pkcs11_key::Error
        {box(pkcs11_key::Error::wrong_config_key()), "No token serial number and key id supplied for mode = pkcs11",
         "WrongConfigKey", "Error :: WrongConfigKey", false},
        {box(pkcs11_key::Error::no_pkcs11_module_path()), "PKCS11 Module path not specified", "NoPKCS11ModulePath",
         "Error :: NoPKCS11ModulePath", false},
        {box(pkcs11_key::Error::with_source(TokenKind::CreatePKCS11,
                                            box(cryptoki::Error::binding(CryptokiKind::Init, pin_incorrect())))),
         "Could not create PKCS11 context: Could not init cryptoki context: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "CreatePKCS11 { source: Init { source: Pkcs11(CKR_PIN_INCORRECT) } }", "Error :: CreatePKCS11", true},
        {box(pkcs11_key::Error::token_not_found_by_serial_number("SN \"7\"")),
         "Could not find token with serial number \"SN \\\"7\\\"\"",
         "TokenNotFoundBySerialNumber { serial_number: \"SN \\\"7\\\"\" }", "Error :: TokenNotFoundBySerialNumber",
         false},
        {box(pkcs11_key::Error::with_source(TokenKind::TokenList,
                                            box(cryptoki::Error::binding(CryptokiKind::SlotList, pin_incorrect())))),
         "Could not get list of connected tokens: Could not get list of slots: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "TokenList { source: SlotList { source: Pkcs11(CKR_PIN_INCORRECT) } }", "Error :: TokenList", true},
        {box(pkcs11_key::Error::with_source(TokenKind::StartROUserSession,
                                            box(cryptoki::Error::binding(CryptokiKind::Login, pin_incorrect())))),
         "Could not start read-only user session. Maybe PIN is wrong. Could not login to token: PKCS#11: CKR_PIN_INCORRECT (0xa0)",
         "StartROUserSession { source: Login { source: Pkcs11(CKR_PIN_INCORRECT) } }", "Error :: StartROUserSession",
         true},
        {box(pkcs11_key::Error::with_source(TokenKind::EncryptKey, box(cryptoki::Error::key_not_found("k")))),
         "Could not encrypt master key using token: Could not find key with ID \"k\" on token",
         "EncryptKey { source: KeyNotFound { encrypt_key_id: \"k\" } }", "Error :: EncryptKey", true},
        {box(pkcs11_key::Error::with_source(TokenKind::DecryptKey, box(cryptoki::Error::many_keys_with_same_id("k")))),
         "Could not decrypt master key using token: Found many keys with ID \"k\"",
         "DecryptKey { source: ManyKeysWithSameId { id: \"k\" } }", "Error :: DecryptKey", true},
        {box(pkcs11_key::Error::read_encrypted_key(4, encrypted_key::Error::unknown_key_decrypt_mode(9))),
         "Could not read encrypted key 4: Unknown mode: 9",
         "ReadEncryptedKey { index: 4, source: UnknownKeyDecryptMode { value: 9 } }", "Error :: ReadEncryptedKey",
         true},
        {box(pkcs11_key::Error::with_source(TokenKind::AskPin, box(support::IoError(EPIPE)))),
         "Could not ask PIN: Broken pipe", "AskPin { source: Os { code: 32, message: \"Broken pipe\" } }",
         "Error :: AskPin", true},
        // TomlError
        {box(support::TomlError("expected `=`", 2, 7)), "expected `=` at line 2, column 7",
         "TomlError { message: \"expected `=`\", line: 2, column: 7 }", "TomlError :: Parse", false},
        {box(support::TomlError("missing field `keys`")), "missing field `keys`",
         "TomlError { message: \"missing field `keys`\", line: 0, column: 0 }", "TomlError :: Parse", false},
        // file_mover::Error
        {box(file_mover::Error::copy(kPath, io())),
         "Could not copy file to /keys/f\357\277\275.key: No such file or directory",
         "Copy { file: \"/keys/f\357\277\275.key\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: Copy", true},
        {box(file_mover::Error::delete_file(kPath, support::IoError(EACCES))),
         "Could not delete file /keys/f\357\277\275.key: Permission denied",
         "Delete { file: \"/keys/f\357\277\275.key\", source: Os { code: 13, message: \"Permission denied\" } }",
         "Error :: Delete", true},
        {box(file_mover::Error::create_dir("/d/kyv/old", support::IoError(ENOTDIR))),
         "Could not create directory /d/kyv/old: Not a directory",
         "CreateDir { dir: \"/d/kyv/old\", source: Os { code: 20, message: \"Not a directory\" } }",
         "Error :: CreateDir", true},
        // pinpad::Error
        {box(pinpad::Error::connect(kyv_pinpad::Error::socket_creation_timeout())),
         "Could not connect to kyv_pinpad: Timeout reached while waiting for the socket \"/tmp/.s.kyv_pinpad.sock\"",
         "Connect { source: SocketCreationTimeout }", "Error :: Connect", true},
        {box(pinpad::Error::ask_pin(kyv_pinpad::Error::pinpad_exited(256))),
         "Could not ask pin: kyv_pinpad ended before creating the socket \"/tmp/.s.kyv_pinpad.sock\": exit status 1",
         "AskPin { source: PinpadExited { status: 256 } }", "Error :: AskPin", true},
        {box(pinpad::Error::show_info(kyv_pinpad::Error::socket_creation_timeout())),
         "Could not show info on pinpad: Timeout reached while waiting for the socket \"/tmp/.s.kyv_pinpad.sock\"",
         "ShowInfo { source: SocketCreationTimeout }", "Error :: ShowInfo", true},
        {box(pinpad::Error::create_runtime(support::IoError(EAGAIN))),
         "Could not create blocking runtime: Resource temporarily unavailable",
         "CreateRuntime { source: Os { code: 11, message: \"Resource temporarily unavailable\" } }",
         "Error :: CreateRuntime", true},
        {box(pinpad::Error::lock()), "Could not lock blocking runtime", "Lock", "Error :: Lock", false},
        {box(pinpad::Error::no_pin_returned()), "No pin returned", "NoPinReturned", "Error :: NoPinReturned", false},
        {box(pinpad::Error::wrong_pin()), "Wrong PIN", "WrongPin", "Error :: WrongPin", false},
        // kyv_cfg::Error
        {box(Error::cfg_read(kPath, io())), "Cannot open config \"/keys/f\357\277\275.key\": No such file or directory",
         "CfgRead { path: \"/keys/f\357\277\275.key\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: CfgRead", true},
        {box(Error::cfg_parse(support::TomlError("bad", 2, 3))), "Cannot parse config: bad at line 2, column 3",
         "CfgParse { source: TomlError { message: \"bad\", line: 2, column: 3 } }", "Error :: CfgParse", true},
        {box(Error::create_path(kPath, support::IoError(EACCES))),
         "Cannot create /keys/f\357\277\275.key: Permission denied",
         "CreatePath { path: \"/keys/f\357\277\275.key\", source: Os { code: 13, message: \"Permission denied\" } }",
         "Error :: CreatePath", true},
        {box(Error::canonicalize(kPath, io())),
         "Failed to canonicalize path /keys/f\357\277\275.key: No such file or directory",
         "Canonicalize { path: \"/keys/f\357\277\275.key\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: Canonicalize", true},
        {box(Error::cfg_save(kPath, support::IoError(ENOSPC))),
         "Can't save config to /keys/f\357\277\275.key: No space left on device",
         "CfgSave { path: \"/keys/f\357\277\275.key\", source: Os { code: 28, message: \"No space left on device\" } }",
         "Error :: CfgSave", true},
        {box(Error::encrypted_key_error(encrypted_key::Error::unknown_key_decrypt_mode(3))), "Unknown mode: 3",
         "EncryptedKeyError { source: UnknownKeyDecryptMode { value: 3 } }", "Error :: EncryptedKeyError", true},
        {box(Error::master_key_error(MasterKeyError::wrong_key_len(32, 31))),
         "Wrong master key length: expected 32, actual 31",
         "MasterKeyError { source: WrongKeyLen { expected: 32, actual: 31 } }", "Error :: MasterKeyError", true},
        {box(Error::master_key_decoder_error(7, master_key_encryptor::Error::init_cipher())),
         "Error for key with index 7: Cannot initialize cipher",
         "MasterKeyDecoderError { index: 7, source: InitCipher }", "Error :: MasterKeyDecoderError", true},
        {box(Error::fs_key_error(FSKeyError::wrong_config_key())), "No path and format supplied for mode = fs",
         "FSKeyError { source: WrongConfigKey }", "Error :: FSKeyError", true},
        {box(Error::unknown_key_decrypt_mode("F\"S")), "Unknown mode F\"S",
         "UnknownKeyDecryptMode { value: \"F\\\"S\" }", "Error :: UnknownKeyDecryptMode", false},
        {box(Error::unknown_key_format("p\xffm")), "Unknown format p\xffm", "UnknownKeyFormat { value: \"p\\x{ff}m\" }",
         "Error :: UnknownKeyFormat", false},
        {box(Error::master_key_not_found()), "Master key not found", "MasterKeyNotFound", "Error :: MasterKeyNotFound",
         false},
        {box(Error::wrong_key_index(4294967295U)), "Key with index 4294967295 is not exists",
         "WrongKeyIndex { index: 4294967295 }", "Error :: WrongKeyIndex", false},
        {box(Error::delete_last_key()), "Can't delete last key", "DeleteLastKey", "Error :: DeleteLastKey", false},
        {box(Error::move_keys(file_mover::Error::create_dir("/d/kyv/old", io()))),
         "Could not move current keys: Could not create directory /d/kyv/old: No such file or directory",
         "MoveKeys { source: CreateDir { dir: \"/d/kyv/old\", source: Os { code: 2, message: \"No such file or directory\" } } }",
         "Error :: MoveKeys", true},
        {box(Error::pkcs11_key_create(pkcs11_key::Error::no_pkcs11_module_path())),
         "Could not create PKCS11 key helper: PKCS11 Module path not specified",
         "Pkcs11KeyCreate { source: NoPKCS11ModulePath }", "Error :: Pkcs11KeyCreate", true},
        {box(Error::pkcs11_key_decrypt(pkcs11_key::Error::wrong_config_key())),
         "Could not decrypt pkcs11 key: No token serial number and key id supplied for mode = pkcs11",
         "Pkcs11KeyDecrypt { source: WrongConfigKey }", "Error :: Pkcs11KeyDecrypt", true},
        {box(Error::already_has_key_for_token("A\tB")), "Already has key for token with serial number \"A\\tB\"",
         "AlreadyHasKeyForToken { token_serial_number: \"A\\tB\" }", "Error :: AlreadyHasKeyForToken", false},
        {box(Error::no_free_index()), "No free key index: the largest key index 4294967295 is in use", "NoFreeIndex",
         "Error :: NoFreeIndex", false},
    };
}

TEST(ErrorForms, EveryMemberKeepsItsTexts) { testing_support::expect_error_forms(forms()); }

}  // namespace
