// Token-wrapped copies of the master key end to end in the key store: the
// software token, a pad of the test answering the PIN requests, and the
// Config operations that add, unwrap and look up copies.
#include "kyv_cfg/pkcs11_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "kyv_cfg/config.hpp"
#include "kyv_cfg/cryptoki.hpp"
#include "kyv_cfg/pinpad.hpp"
#include "scripted_pad.hpp"
#include "token_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_cfg::Config;
using kyv_cfg::ConfigKeyPKCS11;
using kyv_cfg::EncryptedKey;
using kyv_cfg::KeyDecryptMode;
using kyv_cfg::MasterKey;
using kyv_cfg::Pkcs11Key;
using kyv_cfg::pkcs11_key::Error;
using kyv_cfg_test::counting_bytes;
using kyv_cfg_test::ScriptedPad;
using kyv_cfg_test::to_vector;
using kyv_cfg_test::TokenPadTest;
using testing_support::softtoken_key_bytes;
using testing_support::SoftTokenFailure;
using Requests = std::vector<std::string>;

// Each test builds its master key with the same `counting_bytes(32, first)` call that it later
// compares against. The default of 40 matches the first test's expected bytes.
MasterKey master_key(std::uint8_t first = 40) { return MasterKey::create(counting_bytes(32, first)).value(); }

// A cause of `error` as its own type (the first of that type in the chain).
template <class T>
const T* cause_of(const support::Error& error) {
    // The walk starts at the direct source, not at `error` itself. It follows `source()` until it
    // reaches null, so a type nested several levels deep is still found.
    for (const support::Error* e = error.source(); e != nullptr; e = e->source()) {
        if (const auto* t = dynamic_cast<const T*>(e)) {
            return t;
        }
    }
    return nullptr;
}

class Pkcs11KeyTest : public TokenPadTest {
protected:
    // Every test in this group wraps with key "key1" on the token with serial "TK0042".
    const ConfigKeyPKCS11 entry_{"TK0042", "key1"};
};

// Two PIN answers are needed because `encrypt_key` and `decrypt_key` each connect to the pad and
// ask once.
TEST_F(Pkcs11KeyTest, WrapThenUnwrapWithTheExactCallSequence) {
    write_token();
    ScriptedPad pad({ScriptedPad::pin("1234"), ScriptedPad::pin("1234")});
    auto wrapped = Pkcs11Key::encrypt_key(module(), master_key(), entry_);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    // The wrapped bytes must equal the test's own wrap of the master key under the token's key
    // number 1.
    EXPECT_EQ(to_vector(wrapped->bytes()), token_wrap(softtoken_key_bytes(1), counting_bytes(32, 40)));
    // Module, token by serial, PIN proved by one login and logout, a second
    // login for the operation, logout, finalise, unload.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "C_GetFunctionList -> CKR_OK",
                  "C_Initialize args=null -> CKR_OK",
                  "C_GetSlotList present=true list=null -> CKR_OK",
                  "C_GetSlotList present=true list=given -> CKR_OK",
                  "C_GetTokenInfo slot=7 -> CKR_OK",
                  "C_OpenSession slot=7 flags=0x4 callback=none session=1 -> CKR_OK",
                  "C_Login session=1 user=1 pin_len=4 -> CKR_OK",
                  "C_Logout session=1 -> CKR_OK",
                  "C_OpenSession slot=7 flags=0x4 callback=none session=2 -> CKR_OK",
                  "C_Login session=2 user=1 pin_len=4 -> CKR_OK",
                  "C_FindObjectsInit session=2 template=CKA_ID:6b657931,CKA_CLASS:0x4,CKA_KEY_TYPE:0x32 -> CKR_OK",
                  "C_FindObjects session=2 max=2 found=1 -> CKR_OK",
                  "C_FindObjectsFinal session=2 -> CKR_OK",
                  "C_EncryptInit session=2 mechanism=0x1222 param_len=0 key=1001 -> CKR_OK",
                  "C_Encrypt session=2 in_len=32 out=null -> CKR_OK",
                  "C_Encrypt session=2 in_len=32 out_len=32 -> CKR_OK",
                  "C_Logout session=2 -> CKR_OK",
                  "C_Finalize args=null -> CKR_OK",
                  "unload",
              }));

    // The log is cleared so that the decrypt checks see only the second call.
    clear_log();
    // The encrypted key is moved out of `wrapped` and into `decrypt_key`.
    auto unwrapped = Pkcs11Key::decrypt_key(module(), std::move(wrapped).value(), entry_);
    ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
    EXPECT_EQ(to_vector(unwrapped->bytes()), counting_bytes(32, 40));
    // The trailing space in "C_Decrypt " keeps `C_DecryptInit` lines out of the match. Decryption
    // repeats the two-step pattern of a length query with a null output, then the real call.
    EXPECT_EQ(calls("C_Decrypt "), (std::vector<std::string>{"C_Decrypt session=2 in_len=32 out=null -> CKR_OK",
                                                             "C_Decrypt session=2 in_len=32 out_len=32 -> CKR_OK"}));
    EXPECT_EQ(log().back(), "unload");
    // Each call connected to the pad anew.
    EXPECT_EQ(pad.requests(),
              (Requests{"connect", "PinSingleRequest Main token 0x0", "connect", "PinSingleRequest Main token 0x0"}));
}

// The token's serial is changed so that the entry's "TK0042" no longer matches any connected
// token.
TEST_F(Pkcs11KeyTest, AbsentTokenIsReportedBeforeThePadIsTouched) {
    token_.tokens.front().serial = "TK0043";
    write_token();
    // No pad runs: contacting one would print "Starting kyv_pinpad...".
    testing::internal::CaptureStdout();
    auto wrapped = Pkcs11Key::encrypt_key(module(), master_key(), entry_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(wrapped.has_value());
    // The error names the serial that was asked for, not the one that is connected. It carries no
    // source.
    EXPECT_EQ(wrapped.error().kind(), Error::Kind::TokenNotFoundBySerialNumber);
    EXPECT_EQ(wrapped.error().message(), "Could not find token with serial number \"TK0042\"");
    EXPECT_EQ(wrapped.error().serial_number(), "TK0042");
    EXPECT_EQ(wrapped.error().source(), nullptr);
    // Even on this failure the module is still unloaded, and no session is opened.
    EXPECT_EQ(log().back(), "unload");
    EXPECT_TRUE(calls("C_OpenSession").empty());
}

// Each case makes one step of `encrypt_key` fail, then checks the error kind and the full message
// chain.
TEST_F(Pkcs11KeyTest, FailuresOfEachStep) {
    struct Case {
        std::string name;
        std::function<void(testing_support::SoftTokenConfig&)> setup;
        std::vector<ScriptedPad::Answer> answers;
        Error::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"slot list",
         [](auto& t) { t.failures = {SoftTokenFailure("C_GetSlotList", "CKR_DEVICE_ERROR")}; },
         {},
         Error::Kind::TokenList,
         "Could not get list of connected tokens: Could not get list of slots: PKCS#11: CKR_DEVICE_ERROR (0x30)"},
        {"three wrong PINs",
         [](auto&) {},
         {ScriptedPad::pin("1"), ScriptedPad::pin("2"), ScriptedPad::pin("3")},
         Error::Kind::AskPin,
         "Could not ask PIN: Wrong PIN"},
        {"pad ends", [](auto&) {}, {ScriptedPad::hang_up()}, Error::Kind::AskPin, "Could not ask PIN: No pin returned"},
        {"second login refused",
         [](auto& t) { t.failures = {SoftTokenFailure("C_Login", "CKR_DEVICE_REMOVED", 1)}; },
         {ScriptedPad::pin("1234")},
         Error::Kind::StartROUserSession,
         "Could not start read-only user session. Maybe PIN is wrong. Could not login to token: PKCS#11: "
         "CKR_DEVICE_REMOVED (0x32)"},
        {"second session refused",
         [](auto& t) { t.failures = {SoftTokenFailure("C_OpenSession", "CKR_SESSION_COUNT", 1)}; },
         {ScriptedPad::pin("1234")},
         Error::Kind::StartROUserSession,
         "Could not start read-only user session. Maybe PIN is wrong. Could not open session on token: PKCS#11: "
         "CKR_SESSION_COUNT (0xb1)"},
        {"no such key",
         [](auto& t) { t.tokens.front().keys.front().id = "key2"; },
         {ScriptedPad::pin("1234")},
         Error::Kind::EncryptKey,
         "Could not encrypt master key using token: Could not find key with ID \"key1\" on token"},
    };
    // Each case writes its own copy of `token_`, so setups do not leak between cases. The pad
    // lives for one iteration only.
    for (const auto& c : cases) {
        // `SCOPED_TRACE` tags any failure with the case's name.
        SCOPED_TRACE(c.name);
        auto config = token_;
        c.setup(config);
        config.write(config_path_);
        ScriptedPad pad(c.answers);
        auto wrapped = Pkcs11Key::encrypt_key(module(), master_key(), entry_);
        ASSERT_FALSE(wrapped.has_value());
        EXPECT_EQ(wrapped.error().kind(), c.kind);
        EXPECT_EQ(wrapped.error().message(), c.message);
    }
}

// No pad is scripted, because loading the module fails before any PIN is needed.
TEST_F(Pkcs11KeyTest, WrongModulePathIsCreatePkcs11) {
    auto unwrapped =
        Pkcs11Key::decrypt_key(dir_ / "missing.so", EncryptedKey::create(counting_bytes()).value(), entry_);
    ASSERT_FALSE(unwrapped.has_value());
    EXPECT_EQ(unwrapped.error().kind(), Error::Kind::CreatePKCS11);
    // The cryptoki error is kept as the source. It records which module path failed to load.
    const auto* cause = unwrapped.error().source_as<kyv_cfg::cryptoki::Error>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), kyv_cfg::cryptoki::Error::Kind::Create);
    EXPECT_EQ(cause->module(), dir_ / "missing.so");
}

// With the key ID changed to "other", the PIN check passes but "key1" cannot be found. That
// failure surfaces as `DecryptKey`.
TEST_F(Pkcs11KeyTest, UnwrappingWithoutTheKeyIsDecryptKey) {
    token_.tokens.front().keys.front().id = "other";
    write_token();
    ScriptedPad pad({ScriptedPad::pin("1234")});
    auto unwrapped = Pkcs11Key::decrypt_key(module(), EncryptedKey::create(counting_bytes()).value(), entry_);
    ASSERT_FALSE(unwrapped.has_value());
    EXPECT_EQ(unwrapped.error().kind(), Error::Kind::DecryptKey);
    EXPECT_EQ(unwrapped.error().message(),
              "Could not decrypt master key using token: Could not find key with ID \"key1\" on token");
}

// ----------------------------------------------------------------- the key store

class TokenConfigTest : public TokenPadTest {
protected:
    // Every key-store file lives under `dir_ / "data"`, so each test starts with an empty store.
    fs::path data_dir() const { return dir_ / "data"; }
    fs::path kyv_dir() const { return Config::kyv_dir(data_dir(), false); }
};

// The two PIN answers are for `add_key_pkcs11` and then `read_master_key`.
TEST_F(TokenConfigTest, AddAndReadTokenCopyThroughTheKeyStore) {
    write_token();
    ScriptedPad pad({ScriptedPad::pin("1234"), ScriptedPad::pin("1234")});
    Config config = Config::create(data_dir(), false, module());
    auto index = config.add_key_pkcs11(master_key(7), "TK0042", "key1");
    ASSERT_TRUE(index.has_value()) << index.error().message();
    // The first key added to an empty store gets index 0 and is written to "0.key".
    EXPECT_EQ(*index, 0U);
    const auto file = kyv_cfg_test::read_bytes(kyv_dir() / "0.key");
    ASSERT_EQ(file.size(), EncryptedKey::kFileSize);
    EXPECT_EQ(file[1], 2);  // mode pkcs11
    // The wrapped key starts at byte 4 of the key file, after the header whose byte 1 holds the
    // mode.
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 4, file.end()),
              token_wrap(softtoken_key_bytes(1), counting_bytes(32, 7)));

    auto read = config.read_master_key(0);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(to_vector(read->bytes()), counting_bytes(32, 7));
}

// A missing token during `add_key_pkcs11` is reported as `MasterKeyDecoderError`, prefixed with
// the index the key would have had. `is_token_not_found()` tells it apart from other failures.
TEST_F(TokenConfigTest, AbsentTokenIsTokenNotFoundForTheKeyStore) {
    write_token();
    Config config = Config::create(data_dir(), false, module());
    auto index = config.add_key_pkcs11(master_key(), "TK9999", "key1");
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), kyv_cfg::Error::Kind::MasterKeyDecoderError);
    EXPECT_TRUE(index.error().is_token_not_found());
    EXPECT_EQ(index.error().message(),
              "Error for key with index 0: Could not find token with serial number \"TK9999\"");
    // On failure no key file is written and no entry is added to the configuration.
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
    EXPECT_TRUE(config.data().keys.empty());
}

// ----------------------------------------------------------------- get_master_key

// A group of token copies (and optionally file-key copies) on tokens of the
// software token, wrapped here with the tokens' keys.
class TokenLookupTest : public TokenConfigTest {
protected:
    // Three tokens are set up. Alpha is on slot 7 with key1. Beta is on slot 8 with PIN 9999 and
    // key2. Unrelated is on slot 9 with no keys. The labels are what the pad requests show.
    TokenLookupTest() {
        auto& first = token_.tokens.front();
        first.label = "Alpha";
        auto second = first;
        second.slot = 8;
        second.serial = "TK0099";
        second.label = "Beta";
        second.pin = "9999";
        second.keys = {{"key2", softtoken_key_bytes(2)}};
        auto other = first;
        other.slot = 9;
        other.serial = "OTHER";
        other.label = "Unrelated";
        other.keys.clear();
        token_.tokens.push_back(second);
        token_.tokens.push_back(other);
    }

    // A `Copy` is one configured key entry. Its file holds the master key starting at
    // `master_first`, wrapped with the token key numbered `token_key_seed`.
    struct Copy {
        std::uint32_t index;
        std::string serial;
        std::string key_id;
        unsigned token_key_seed;  // the key the copy is wrapped with
        std::uint8_t master_first;
    };

    // The helper writes a configuration file with one `[[keys]]` table per copy and saves each
    // wrapped key file in PKCS11 mode. It then opens the store with `open_with_group`. A failed
    // save is recorded but does not stop the test.
    Config group(const std::vector<Copy>& copies, bool with_module = true) const {
        std::string text = "[options]\n";
        if (with_module) {
            text += "pkcs11_module_path = \"" + module().string() + "\"\n";
        }
        fs::create_directories(kyv_dir());
        for (const Copy& copy : copies) {
            text += "\n[[keys]]\nindex = " + std::to_string(copy.index) +
                    "\nmode = \"pkcs11\"\ntoken_serial_number = \"" + copy.serial + "\"\nkey_id = \"" + copy.key_id +
                    "\"\n";
            const auto wrapped =
                token_wrap(softtoken_key_bytes(copy.token_key_seed), counting_bytes(32, copy.master_first));
            EXPECT_TRUE(EncryptedKey::create(wrapped).value().save_key(kyv_dir(), copy.index, KeyDecryptMode::PKCS11));
        }
        testing_support::write_file(Config::cfg_path(kyv_dir()), text);
        return Config::open_with_group(data_dir(), false).value();
    }
};

// Neither configured serial is connected, so `get_master_key` fails without contacting a pad or
// opening a session.
TEST_F(TokenLookupTest, NoConfiguredTokenConnectedIsMasterKeyNotFound) {
    write_token();
    const Config config = group({{0, "GONE1", "key1", 1, 5}, {1, "GONE2", "key1", 1, 5}});
    // No pad runs: contacting one would print "Starting kyv_pinpad...".
    testing::internal::CaptureStdout();
    auto found = config.get_master_key();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), kyv_cfg::Error::Kind::MasterKeyNotFound);
    // The module was loaded, finalised and unloaded.
    const auto lines = log();
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[lines.size() - 2], "C_Finalize args=null -> CKR_OK");
    EXPECT_EQ(lines.back(), "unload");
    EXPECT_TRUE(calls("C_OpenSession").empty());
}

// Only one configured token is connected, so a single request is sent, using that token's label.
// The entry for "GONE" is skipped.
TEST_F(TokenLookupTest, OneConfiguredTokenAmongSeveralGetsTheSingleRequest) {
    write_token();
    const Config config = group({{3, "TK0042", "key1", 1, 11}, {4, "GONE", "key1", 1, 11}});
    ScriptedPad pad({ScriptedPad::pin("1234")});
    auto found = config.get_master_key();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->first, 3U);
    EXPECT_EQ(to_vector(found->second.bytes()), counting_bytes(32, 11));
    EXPECT_EQ(pad.requests(), (Requests{"connect", "PinSingleRequest Alpha 0x0"}));
    EXPECT_EQ(log().back(), "unload");
}

// Both configured tokens are connected, so a multiple request lists them. The serial in the answer
// picks which entry, and therefore which index, is unwrapped.
TEST_F(TokenLookupTest, TwoConfiguredTokensGetTheListAndTheAnswerSelectsTheCopy) {
    write_token();
    const Config config = group({{0, "TK0042", "key1", 1, 21}, {5, "TK0099", "key2", 2, 21}});
    ScriptedPad pad({ScriptedPad::pin("9999", "TK0099")});
    auto found = config.get_master_key();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->first, 5U);
    EXPECT_EQ(to_vector(found->second.bytes()), counting_bytes(32, 21));
    EXPECT_EQ(pad.requests(), (Requests{"connect", "PinMultipleRequest TK0042=Alpha/0x0,TK0099=Beta/0x0"}));
    // The second login is on the chosen token's slot.
    EXPECT_EQ(calls("C_OpenSession").back(), "C_OpenSession slot=8 flags=0x4 callback=none session=2 -> CKR_OK");
}

// The error chain has three levels: `Pkcs11KeyDecrypt`, then the token-key error, then the
// pinpad's `WrongPin`. So `cause_of` has to look past the direct source.
TEST_F(TokenLookupTest, ThreeWrongPinsArePkcs11KeyDecrypt) {
    write_token();
    const Config config = group({{0, "TK0042", "key1", 1, 1}});
    ScriptedPad pad({ScriptedPad::pin("1"), ScriptedPad::pin("2"), ScriptedPad::pin("3")});
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), kyv_cfg::Error::Kind::Pkcs11KeyDecrypt);
    EXPECT_EQ(found.error().message(), "Could not decrypt pkcs11 key: Could not ask PIN: Wrong PIN");
    const auto* pin_error = cause_of<kyv_cfg::pinpad::Error>(found.error());
    ASSERT_NE(pin_error, nullptr);
    EXPECT_EQ(pin_error->kind(), kyv_cfg::pinpad::Error::Kind::WrongPin);
    const Requests requests = pad.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "InfoRequest Entered wrong PIN"), 3);
}

// The key file of the entry for the chosen token is deleted. The lookup then fails with that
// entry's index, and it does not fall back to the other token.
TEST_F(TokenLookupTest, MissingKeyFileOfTheChosenCopyEndsTheLookup) {
    write_token();
    const Config config = group({{0, "TK0042", "key1", 1, 1}, {6, "TK0099", "key2", 2, 1}});
    fs::remove(kyv_dir() / "6.key");
    ScriptedPad pad({ScriptedPad::pin("9999", "TK0099")});
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), kyv_cfg::Error::Kind::Pkcs11KeyDecrypt);
    const auto* token_error = found.error().source_as<Error>();
    ASSERT_NE(token_error, nullptr);
    EXPECT_EQ(token_error->kind(), Error::Kind::ReadEncryptedKey);
    EXPECT_EQ(token_error->index(), 6U);
    // `rfind` starting at position 0 returns 0 only if the message begins with the given text.
    // This makes it a prefix check.
    EXPECT_EQ(token_error->message().rfind("Could not read encrypted key 6: ", 0), 0U) << token_error->message();
    // The other connected token is not tried.
    EXPECT_EQ(calls("C_OpenSession").size(), 2U);
}

// Both entries name "TK0042". The entry with the later index 2, wrapped with key3, is the one that
// gets decrypted, and it needs a single PIN.
TEST_F(TokenLookupTest, LaterEntryForTheSameTokenIsUsed) {
    write_token();
    token_.tokens.front().keys.push_back({"key3", softtoken_key_bytes(3)});
    write_token();
    const Config config = group({{0, "TK0042", "key1", 1, 1}, {2, "TK0042", "key3", 3, 33}});
    ScriptedPad pad({ScriptedPad::pin("1234")});
    auto found = config.get_master_key();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->first, 2U);
    EXPECT_EQ(to_vector(found->second.bytes()), counting_bytes(32, 33));
}

// A serial that differs in case or has a trailing space matches no connected token, so no pad is
// contacted.
TEST_F(TokenLookupTest, SerialNumbersMatchExactly) {
    write_token();
    const Config config = group({{0, "tk0042", "key1", 1, 1}, {1, "TK0042 ", "key1", 1, 1}});
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), kyv_cfg::Error::Kind::MasterKeyNotFound);
}

// A failure to list slots during the lookup is wrapped as a `Pkcs11KeyDecrypt` error. The full
// chain of causes appears in its message.
TEST_F(TokenLookupTest, TokenListFailureIsPkcs11KeyDecrypt) {
    token_.failures = {SoftTokenFailure("C_GetSlotList", "CKR_GENERAL_ERROR")};
    write_token();
    const Config config = group({{0, "TK0042", "key1", 1, 1}});
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(),
              "Could not decrypt pkcs11 key: Could not get list of connected tokens: Could not get list of slots: "
              "PKCS#11: CKR_GENERAL_ERROR (0x5)");
}

}  // namespace
