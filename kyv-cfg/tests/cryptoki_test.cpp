// Cryptoki and CryptokiSession against the software token: loading and
// initialising the module, finding tokens and keys, sessions, wrapping and
// unwrapping, and the release of sessions and of the module.
#include "kyv_cfg/cryptoki.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "kyv_cfg/pinpad.hpp"
#include "kyv_cfg/pkcs11_key.hpp"
#include "token_fixture.hpp"

namespace {

using kyv_cfg::Cryptoki;
using kyv_cfg::CryptokiSession;
using kyv_cfg::cryptoki::Error;
using kyv_cfg::pkcs11::BindingError;
using kyv_cfg_test::counting_bytes;
using kyv_cfg_test::TokenTest;
using testing_support::softtoken_key_bytes;
using testing_support::SoftTokenFailure;

using CryptokiTest = TokenTest;

// Builds the secret from a C string, so the text ends at its first zero byte. The PIN test further
// down that needs an embedded zero therefore builds its SecretString with an explicit length of 5.
support::SecretString secret(const char* text) { return support::SecretString(std::string(text)); }

// rfind starting at position 0 can only match at index 0, so this is true exactly when text begins
// with prefix. An empty prefix always matches.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ----------------------------------------------------------------- loading

TEST_F(CryptokiTest, ModuleThatCannotBeLoadedIsCreateQuotingThePath) {
    // Each case fails at a different stage of loading: the file is absent, the file is not a
    // shared object, or the library lacks the entry symbol.
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::string cause;  // a part of the cause's text
    };
    write_token();
    // The fixture's config file serves as a file that exists but is not a shared object, so
    // loading it fails inside the loader rather than at the file lookup.
    const std::vector<Case> cases = {
        {"missing file", dir_ / "no-such-module.so", "No such file or directory"},
        {"not a shared object", config_path_, "invalid ELF header"},
        {"no C_GetFunctionList", testing_support::softtoken_no_function_list_path(), "C_GetFunctionList"},
    };
    for (const auto& c : cases) {
        // Every case must give a Create error that records and quotes the path. It must wrap a
        // binding error of kind LibraryLoading whose text contains the case's cause, and its
        // description must be the fixed "Error :: Create".
        auto ctx = Cryptoki::create(c.path);
        ASSERT_FALSE(ctx.has_value()) << c.name;
        const Error& error = ctx.error();
        EXPECT_EQ(error.kind(), Error::Kind::Create) << c.name;
        EXPECT_EQ(error.module(), c.path);
        EXPECT_TRUE(starts_with(error.message(), "Could not load cryptoki with module \"" + c.path.string() + "\": "))
            << error.message();
        ASSERT_NE(error.binding_error(), nullptr);
        EXPECT_EQ(error.binding_error()->kind(), BindingError::Kind::LibraryLoading);
        EXPECT_NE(error.source()->message().find(c.cause), std::string::npos) << error.source()->message();
        EXPECT_EQ(error.description(), "Error :: Create");
    }
}

TEST_F(CryptokiTest, FunctionListWithAMissingEntryIsRefusedByName) {
    // The function list the token hands out lacks one entry. Create refuses it by that entry's
    // name, before C_Initialize is ever called.
    token_.missing = {"C_SignRecover"};
    write_token();
    auto ctx = Cryptoki::create(module());
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().message(),
              "Could not load cryptoki with module \"" + module().string() + "\": C_SignRecover function not found");
    // Nothing was initialised, and the module is unloaded again.
    EXPECT_EQ(log(), (std::vector<std::string>{"C_GetFunctionList -> CKR_OK", "unload"}));
}

TEST_F(CryptokiTest, FailingGetFunctionListIsCreate) {
    // A failure from C_GetFunctionList itself is still a Create error. Its source text names the
    // return value and gives its code in hex.
    token_.failures = {SoftTokenFailure{"C_GetFunctionList", "CKR_HOST_MEMORY"}};
    write_token();
    auto ctx = Cryptoki::create(module());
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().kind(), Error::Kind::Create);
    EXPECT_EQ(ctx.error().source()->message(), "PKCS#11: CKR_HOST_MEMORY (0x2)");
}

TEST_F(CryptokiTest, FailingInitializeIsInitAndTheModuleIsUnloadedWithoutFinalize) {
    // A failing C_Initialize gives an Init error instead. The log then shows the module unloaded
    // directly after the failed call, with no C_Finalize between them.
    token_.failures = {SoftTokenFailure{"C_Initialize", "CKR_DEVICE_ERROR"}};
    write_token();
    auto ctx = Cryptoki::create(module());
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().kind(), Error::Kind::Init);
    EXPECT_EQ(ctx.error().message(), "Could not init cryptoki context: PKCS#11: CKR_DEVICE_ERROR (0x30)");
    EXPECT_EQ(ctx.error().debug(), "Init { source: Pkcs11(CKR_DEVICE_ERROR) }");
    EXPECT_EQ(log(), (std::vector<std::string>{"C_GetFunctionList -> CKR_OK",
                                               "C_Initialize args=null -> CKR_DEVICE_ERROR", "unload"}));
}

TEST_F(CryptokiTest, ReleaseFinalisesWithANullArgumentThenUnloads) {
    write_token();
    {
        auto ctx = Cryptoki::create(module());
        ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
        // The context is moved out of the expected, and both objects go out of scope at the
        // closing brace. The log must still hold exactly one C_Finalize, so a moved-from context
        // releases nothing.
        Cryptoki moved = std::move(ctx).value();
        EXPECT_EQ(log().back(), "C_Initialize args=null -> CKR_OK");
    }
    // Release order is C_Finalize with a null argument first, then unloading the library.
    EXPECT_EQ(log(), (std::vector<std::string>{"C_GetFunctionList -> CKR_OK", "C_Initialize args=null -> CKR_OK",
                                               "C_Finalize args=null -> CKR_OK", "unload"}));
}

TEST_F(CryptokiTest, FailingFinalizeIsPrintedOnStandardOutputAndTheModuleStillUnloads) {
    token_.failures = {SoftTokenFailure{"C_Finalize", "CKR_GENERAL_ERROR"}};
    write_token();
    // Capture starts before the scope opens because the failure is printed by the destructor at
    // the closing brace. The text goes to standard output with an "ERROR: " prefix, and the module
    // is still unloaded afterwards.
    testing::internal::CaptureStdout();
    { auto ctx = Cryptoki::create(module()); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: PKCS#11: CKR_GENERAL_ERROR (0x5)\n");
    EXPECT_EQ(log().back(), "unload");
}

// ----------------------------------------------------------------- tokens

TEST_F(CryptokiTest, SerialNumberMatchesWithoutTheFieldsTrailingBlanksOnly) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    // The result is an expected around an optional. The outer level carries listing errors, and
    // the inner level is empty when no present token has the serial.
    auto found = ctx.get_token_with_serial_number("TK0042");
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    // The expected values are slot 7, flags 0x40D, the label and the serial, all read from the
    // software token's first entry.
    EXPECT_EQ(**found, (kyv_cfg::cryptoki::TokenInfo{7, 0x40D, "Main token", "TK0042"}));
    // Each variant differs from the stored serial by a trailing blank, letter case, a missing
    // character, a leading blank or a trailing tab. The query is not trimmed, and the comparison
    // is exact and case-sensitive.
    for (const char* other : {"TK0042 ", "tk0042", "TK004", " TK0042", "TK0042\t"}) {
        auto missing = ctx.get_token_with_serial_number(other);
        ASSERT_TRUE(missing.has_value());
        EXPECT_FALSE(missing->has_value()) << '"' << other << '"';
    }
    // The first listing call passes a null list with present=true, which is the count query. Only
    // slots holding a token are asked for.
    EXPECT_EQ(calls("C_GetSlotList").front(), "C_GetSlotList present=true list=null -> CKR_OK");
}

TEST_F(CryptokiTest, FirstSlotWinsAndUnreadableOrEmptySlotsAreSkipped) {
    // Four copies of the first token go into slots 3, 1, 2 and 9 in that order. All share the
    // serial TK0042 and differ only in slot and label.
    auto token = token_.tokens.front();
    token_.tokens.clear();
    for (const unsigned long slot : {3UL, 1UL, 2UL, 9UL}) {
        token.slot = slot;
        token.label = "slot " + std::to_string(slot);
        token_.tokens.push_back(token);
    }
    // Slot 9 is marked removed and alone carries the serial ONLYHERE. The present-only listing
    // never reports it, so that serial can never be found.
    token_.tokens[3].removed = true;
    token_.tokens[3].serial = "ONLYHERE";
    // The token information of the first slot cannot be read.
    token_.failures = {SoftTokenFailure{"C_GetTokenInfo", "CKR_DEVICE_ERROR", 0, 1}};
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    auto found = ctx.get_token_with_serial_number("TK0042");
    ASSERT_TRUE(found.has_value() && found->has_value());
    // Slot 3 fails to report its token information and is skipped, and slot 1 is the next slot
    // that matches. Example: the listing order is 3, 1, 2, so the search stops at 1 and never
    // reads slot 2.
    EXPECT_EQ((*found)->slot_id, 1U);
    EXPECT_EQ((*found)->label, "slot 1");
    // The remaining slots are not examined; the slot without a token is not listed.
    EXPECT_EQ(calls("C_GetTokenInfo"), (std::vector<std::string>{"C_GetTokenInfo slot=3 -> CKR_DEVICE_ERROR",
                                                                 "C_GetTokenInfo slot=1 -> CKR_OK"}));
    auto absent = ctx.get_token_with_serial_number("ONLYHERE");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    // This time get_tokens returns slot 3, so the injected failure affected only the first read.
    // The order is the module's listing order (3, 1, 2), not a sorted one.
    auto all = ctx.get_tokens();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3U);
    EXPECT_EQ((*all)[0].slot_id, 3U);
    EXPECT_EQ((*all)[1].slot_id, 1U);
    EXPECT_EQ((*all)[2].slot_id, 2U);
}

// The label holds an invalid byte and ends in a tab followed by a blank. The serial has double
// blanks inside it and at its end.
TEST_F(CryptokiTest, TextFieldsAreLossyUtf8WithoutTrailingBlanks) {
    token_.tokens.front().label =
        "Lab\xff"
        "el\t ";
    token_.tokens.front().serial = "S\xc3\xa9rie  1  ";
    // The flags carry bits above the low ones so the test can show they are passed through
    // unchanged.
    token_.tokens.front().flags = 0x7040DUL;
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    auto tokens = ctx.get_tokens();
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), 1U);
    // The invalid byte becomes the three-byte replacement sequence. Of the trailing characters
    // only the blank is removed and the tab is kept, and in the serial only the trailing blanks go
    // while the inner double blanks stay.
    EXPECT_EQ(tokens->front().label,
              "Lab\xef\xbf\xbd"
              "el\t");
    EXPECT_EQ(tokens->front().serial_number, "S\xc3\xa9rie  1");
    EXPECT_EQ(tokens->front().flags, 0x7040DU);
}

TEST_F(CryptokiTest, FailingSlotListIsSlotList) {
    // A failing slot list gives the same SlotList message from both the full listing and the
    // serial search.
    token_.failures = {SoftTokenFailure{"C_GetSlotList", "CKR_DEVICE_REMOVED"}};
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    for (const auto& message :
         {ctx.get_tokens().error().message(), ctx.get_token_with_serial_number("TK0042").error().message()}) {
        EXPECT_EQ(message, "Could not get list of slots: PKCS#11: CKR_DEVICE_REMOVED (0x32)");
    }
}

// ----------------------------------------------------------------- sessions

TEST_F(CryptokiTest, UserSessionIsReadOnlyAndLogsOutWhenReleased) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    {
        // The user session is opened on slot 7 with the software token's PIN.
        auto session = ctx.open_user_session(7, secret("1234"));
        ASSERT_TRUE(session.has_value()) << session.error().message();
        EXPECT_TRUE(session->logged_in());
        // The moved-from expected and the moved session both end at the closing brace. The log
        // must show exactly one C_Logout, so only the live session logs out.
        CryptokiSession moved = std::move(session).value();
        EXPECT_TRUE(calls("C_Logout").empty());
    }
    // The software token hands out session handle 1, and the open call has no notification
    // callback. The login log records the PIN's length but not the PIN itself.
    EXPECT_EQ(calls("C_OpenSession"),
              (std::vector<std::string>{"C_OpenSession slot=7 flags=0x4 callback=none session=1 -> CKR_OK"}));
    EXPECT_EQ(calls("C_Login"), (std::vector<std::string>{"C_Login session=1 user=1 pin_len=4 -> CKR_OK"}));
    EXPECT_EQ(calls("C_Logout"), (std::vector<std::string>{"C_Logout session=1 -> CKR_OK"}));
}

TEST_F(CryptokiTest, FailedLoginLeavesTheSessionWithoutLogout) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    // The software token rejects this PIN with CKR_PIN_INCORRECT, and the result is a Login error.
    // Neither C_Logout nor C_CloseSession appears in the log afterwards.
    auto session = ctx.open_user_session(7, secret("0000"));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), Error::Kind::Login);
    EXPECT_EQ(session.error().message(), "Could not login to token: PKCS#11: CKR_PIN_INCORRECT (0xa0)");
    EXPECT_TRUE(calls("C_Logout").empty());
    EXPECT_TRUE(calls("C_CloseSession").empty());
}

TEST_F(CryptokiTest, AbsentPinLogsInWithANullPointer) {
    // The token is marked as having a protected authentication path. An absent PIN is then passed
    // to C_Login as a null pointer instead of an empty string.
    token_.tokens.front().protected_path = true;
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    ASSERT_TRUE(ctx.open_user_session(7, std::nullopt).has_value());
    EXPECT_EQ(calls("C_Login"), (std::vector<std::string>{"C_Login session=1 user=1 pin=null -> CKR_OK"}));
}

TEST_F(CryptokiTest, PinWithAZeroByteIsRefusedBeforeTheCall) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    // The PIN is five bytes with a zero in the middle. It is refused with a binding InvalidInput
    // error before C_Login is called.
    auto session = ctx.open_user_session(7, support::SecretString(std::string("12\0"
                                                                              "34",
                                                                              5)));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), Error::Kind::Login);
    EXPECT_EQ(session.error().binding_error()->kind(), BindingError::Kind::InvalidInput);
    // The error text must not contain "34", the bytes after the zero, so no part of the PIN is
    // echoed into the message.
    EXPECT_EQ(session.error().message().find("34"), std::string::npos);
    EXPECT_TRUE(calls("C_Login").empty());
}

TEST_F(CryptokiTest, FailingOpenSessionIsOpenSession) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    // Slot 99 does not exist on the software token, so the open call fails with
    // CKR_SLOT_ID_INVALID and no login is attempted.
    auto session = ctx.open_user_session(99, secret("1234"));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), "Could not open session on token: PKCS#11: CKR_SLOT_ID_INVALID (0x3)");
    EXPECT_TRUE(calls("C_Login").empty());
}

TEST_F(CryptokiTest, FailingLogoutIsReportedOnStandardError) {
    token_.failures = {SoftTokenFailure{"C_Logout", "CKR_SESSION_CLOSED"}};
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    // A failing logout during release is written to standard error with a "Cannot close session: "
    // prefix. A failing finalize, by contrast, goes to standard output.
    testing::internal::CaptureStderr();
    { auto session = ctx.open_user_session(7, secret("1234")); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot close session: PKCS#11: CKR_SESSION_CLOSED (0xb0)\n");
}

// ----------------------------------------------------------------- keys

TEST_F(CryptokiTest, KeyIsFoundByIdClassAndTypeWithASearchOfTwo) {
    // The keys "pub" and "aes" are stored with another class and key type than the default.
    // "twice" appears three times with default attributes.
    auto& keys = token_.tokens.front().keys;
    keys.push_back({"pub", softtoken_key_bytes(2), 2, 0x32});  // a public key
    keys.push_back({"aes", softtoken_key_bytes(3), 4, 0x1f});  // an AES key
    keys.push_back({"twice", softtoken_key_bytes(4)});
    keys.push_back({"twice", softtoken_key_bytes(5)});
    keys.push_back({"twice", softtoken_key_bytes(6)});
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    auto session = ctx.open_user_session(7, secret("1234")).value();

    auto one = session.find_key_by_id("key1");
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->has_value());
    // "pub" and "aes" exist but are excluded by the class and type in the search template. "key"
    // and "key1 " show that only the exact ID matches, and the empty ID finds nothing.
    for (const char* id : {"pub", "aes", "key", "key1 ", ""}) {
        auto none = session.find_key_by_id(id);
        ASSERT_TRUE(none.has_value()) << id;
        EXPECT_FALSE(none->has_value()) << id;
    }
    auto many = session.find_key_by_id("twice");
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().kind(), Error::Kind::ManyKeysWithSameId);
    EXPECT_EQ(many.error().message(), "Found many keys with ID \"twice\"");
    // The many-keys error carries the ID and has no underlying cause.
    EXPECT_EQ(many.error().source(), nullptr);

    // The template combines the ID, with its bytes logged in hex, and the class and key type. This
    // is why the "pub" and "aes" keys are never matched.
    EXPECT_EQ(calls("C_FindObjectsInit").front(),
              "C_FindObjectsInit session=1 template=CKA_ID:6b657931,CKA_CLASS:0x4,CKA_KEY_TYPE:0x32 -> CKR_OK");
    // At most two handles are asked for, so a third match is never looked at.
    EXPECT_EQ(calls("C_FindObjects session=1 max=2 found=2"),
              (std::vector<std::string>{"C_FindObjects session=1 max=2 found=2 -> CKR_OK"}));
    // Each search is finished once. Example: one for key1, five for the loop and one for "twice"
    // make 7.
    EXPECT_EQ(calls("C_FindObjectsFinal").size(), 7U);
}

TEST_F(CryptokiTest, FindFailuresAreReportedAndAFailedSearchIsNotFinished) {
    struct Case {
        const char* function;
        Error::Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"C_FindObjectsInit", Error::Kind::FindObjectInit, "Could not initialize object finding: "},
        {"C_FindObjects", Error::Kind::FindObject, "Could not do object finding: "},
        {"C_FindObjectsFinal", Error::Kind::FindObjectFinal, "Could not finish object finding: "},
    };
    for (const auto& c : cases) {
        // Each case rewrites the token with a single injected failure. The log is cleared so that
        // the later calls() check only sees this case.
        token_.failures = {SoftTokenFailure{c.function, "CKR_DEVICE_ERROR"}};
        write_token();
        clear_log();
        auto ctx = Cryptoki::create(module()).value();
        auto session = ctx.open_user_session(7, secret("1234")).value();
        auto found = session.find_key_by_id("key1");
        ASSERT_FALSE(found.has_value()) << c.function;
        EXPECT_EQ(found.error().kind(), c.kind);
        EXPECT_EQ(found.error().message(), std::string(c.message) + "PKCS#11: CKR_DEVICE_ERROR (0x30)");
        // C_FindObjectsFinal appears only when it is itself the failing step. A search that fails
        // at Init or FindObjects ends without it.
        const bool finished = !calls("C_FindObjectsFinal").empty();
        EXPECT_EQ(finished, std::string(c.function) == "C_FindObjectsFinal") << c.function;
    }
}

TEST_F(CryptokiTest, WrapAndUnwrapWithTheTokenKey) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    auto session = ctx.open_user_session(7, secret("1234")).value();
    // A 32-byte master key, which matches the in_len=32 in the encrypt log below.
    const auto master = counting_bytes(32, 40);

    auto wrapped = session.encrypt_key(master, "key1");
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    // The wrapped bytes must equal the fixture's own token_wrap of key 1's bytes and the master
    // key.
    EXPECT_EQ(kyv_cfg_test::to_vector(wrapped->bytes()), token_wrap(softtoken_key_bytes(1), master));

    auto unwrapped = session.decrypt_key(wrapped->bytes(), "key1");
    ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(unwrapped->bytes()), master);

    // Each direction initialises its operation exactly once, using the same mechanism with an
    // empty parameter.
    for (const char* init : {"C_EncryptInit", "C_DecryptInit"}) {
        const auto lines = calls(init);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines.front().find("mechanism=0x1222 param_len=0"), std::string::npos) << lines.front();
    }
    // The output length first, then the output.
    EXPECT_EQ(calls("C_Encrypt "), (std::vector<std::string>{"C_Encrypt session=1 in_len=32 out=null -> CKR_OK",
                                                             "C_Encrypt session=1 in_len=32 out_len=32 -> CKR_OK"}));
}

TEST_F(CryptokiTest, MissingKeyIsKeyNotFound) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    auto session = ctx.open_user_session(7, secret("1234")).value();
    // "key2" is not on the token, so the lookup fails with KeyNotFound and no cause. The debug
    // text names the field encrypt_key_id.
    auto wrapped = session.encrypt_key(counting_bytes(), "key2");
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().kind(), Error::Kind::KeyNotFound);
    EXPECT_EQ(wrapped.error().message(), "Could not find key with ID \"key2\" on token");
    EXPECT_EQ(wrapped.error().debug(), "KeyNotFound { encrypt_key_id: \"key2\" }");
    EXPECT_EQ(wrapped.error().source(), nullptr);
    auto unwrapped = session.decrypt_key(counting_bytes(), "key2");
    ASSERT_FALSE(unwrapped.has_value());
    EXPECT_EQ(unwrapped.error().kind(), Error::Kind::KeyNotFound);
    // The failed lookup stops encryption before C_EncryptInit is reached.
    EXPECT_TRUE(calls("C_EncryptInit").empty());
}

TEST_F(CryptokiTest, CipherCallFailuresAreReported) {
    struct Case {
        const char* function;
        bool encrypt;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"C_EncryptInit", true, "Could not initialize encryption: "},
        {"C_Encrypt", true, "Could not do encryption: "},
        {"C_DecryptInit", false, "Could not initialize decryption: "},
        {"C_Decrypt", false, "Could not do decryption: "},
    };
    for (const auto& c : cases) {
        // A fresh token with one injected failure per case. The message prefix tells apart the
        // failing step: initialising or doing, encryption or decryption.
        token_.failures = {SoftTokenFailure{c.function, "CKR_FUNCTION_FAILED"}};
        write_token();
        auto ctx = Cryptoki::create(module()).value();
        auto session = ctx.open_user_session(7, secret("1234")).value();
        const std::string message = c.encrypt ? session.encrypt_key(counting_bytes(), "key1").error().message()
                                              : session.decrypt_key(counting_bytes(), "key1").error().message();
        EXPECT_EQ(message, std::string(c.message) + "PKCS#11: CKR_FUNCTION_FAILED (0x6)");
    }
}

TEST_F(CryptokiTest, ResultsOfAnotherLengthAreRefused) {
    // The lengths 31 and 33 sit one byte either side of the expected 32. Encryption then fails
    // with CreateEncryptedKey around a WrongKeyLen error, and decryption fails with
    // CreateMasterKey; each reports the actual length.
    for (const std::size_t length : {31U, 33U}) {
        token_.encrypt_output = length;
        token_.decrypt_output = length;
        write_token();
        auto ctx = Cryptoki::create(module()).value();
        auto session = ctx.open_user_session(7, secret("1234")).value();

        auto wrapped = session.encrypt_key(counting_bytes(), "key1");
        ASSERT_FALSE(wrapped.has_value());
        EXPECT_EQ(wrapped.error().kind(), Error::Kind::CreateEncryptedKey);
        EXPECT_TRUE(starts_with(wrapped.error().message(), "Could not create enrypted key: "))
            << wrapped.error().message();
        const auto* key_error = wrapped.error().source_as<kyv_cfg::encrypted_key::Error>();
        ASSERT_NE(key_error, nullptr);
        EXPECT_EQ(key_error->kind(), kyv_cfg::encrypted_key::Error::Kind::WrongKeyLen);
        EXPECT_EQ(key_error->actual_len(), length);

        auto unwrapped = session.decrypt_key(counting_bytes(), "key1");
        ASSERT_FALSE(unwrapped.has_value());
        EXPECT_EQ(unwrapped.error().kind(), Error::Kind::CreateMasterKey);
        const auto* master_error = unwrapped.error().source_as<kyv_cfg::MasterKeyError>();
        ASSERT_NE(master_error, nullptr);
        EXPECT_EQ(master_error->actual(), length);
    }
}

// ----------------------------------------------------------------- a module that misbehaves

class MisbehavingModuleTest : public ::testing::Test {
protected:
    // The variable is removed after each test so that it does not change how the module behaves in
    // later tests.
    void TearDown() override { ::unsetenv("KYV_MISBEHAVING_MODULE"); }

    // setenv with overwrite 1 replaces any earlier mode. EXPECT is used instead of ASSERT because
    // googletest's ASSERT macros only work in functions returning void.
    static Cryptoki load(const char* mode) {
        ::setenv("KYV_MISBEHAVING_MODULE", mode, 1);
        auto ctx = Cryptoki::create(std::filesystem::path(KYV_LIB_DIR) / "libkyv_cfg_misbehaving_module.so");
        EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
        return std::move(ctx).value();
    }
};

// Slot counts that no memory holds, or that never settle, end the listing.
TEST_F(MisbehavingModuleTest, SlotListThatCannotBeHeldOrNeverSettlesIsSlotList) {
    // Both modes must end the listing with a SlotList error, from get_tokens and from the serial
    // search alike.
    for (const char* mode : {"huge-slot-count", "growing-slot-list"}) {
        const Cryptoki ctx = load(mode);
        auto tokens = ctx.get_tokens();
        ASSERT_FALSE(tokens.has_value()) << mode;
        EXPECT_EQ(tokens.error().kind(), Error::Kind::SlotList) << mode;
        auto token = ctx.get_token_with_serial_number("TK0042");
        ASSERT_FALSE(token.has_value()) << mode;
        EXPECT_TRUE(starts_with(token.error().message(), "Could not get list of slots: ")) << token.error().message();
    }
}

// An output length announced beyond any sane size is refused before
// anything is allocated; a module that reports more bytes than the buffer
// it was given holds does not have its result cut short and accepted.
TEST_F(MisbehavingModuleTest, OutputLengthsBeyondTheBufferAreRefused) {
    struct Case {
        const char* mode;
        std::string cause;
    };
    // For "huge-output" the announced size is refused before any allocation. For
    // "over-reported-output" a count above the buffer's 32 bytes is refused instead of being
    // truncated and accepted.
    const std::vector<Case> cases = {
        {"huge-output", "the module announced 4611686018427387904 output bytes for 32 input bytes"},
        {"over-reported-output", "the module reported 40 output bytes in a buffer of 32"},
    };
    for (const auto& c : cases) {
        const Cryptoki ctx = load(c.mode);
        // This module is opened on slot 1, not on the software token's slot 7.
        auto session = ctx.open_user_session(1, secret("1234"));
        ASSERT_TRUE(session.has_value()) << session.error().message();

        auto wrapped = session->encrypt_key(counting_bytes(), "key1");
        ASSERT_FALSE(wrapped.has_value()) << c.mode;
        EXPECT_EQ(wrapped.error().message(), "Could not do encryption: " + c.cause);
        ASSERT_NE(wrapped.error().binding_error(), nullptr);
        // The refusal is a binding InvalidInput error, not a PKCS#11 return value.
        EXPECT_EQ(wrapped.error().binding_error()->kind(), BindingError::Kind::InvalidInput);

        auto unwrapped = session->decrypt_key(counting_bytes(), "key1");
        ASSERT_FALSE(unwrapped.has_value()) << c.mode;
        EXPECT_EQ(unwrapped.error().message(), "Could not do decryption: " + c.cause);
    }
}

}  // namespace

namespace {

// ----------------------------------------------------------------- error texts

TEST(TokenErrorTexts, PinRequestMembers) {
    using kyv_cfg::pinpad::Error;
    // One pinpad error serves as the cause for the connect, ask-PIN and show-info cases.
    const auto pad_error = kyv_pinpad::Error::socket_creation_timeout();
    const std::string pad_text = "Timeout reached while waiting for the socket \"/tmp/.s.kyv_pinpad.sock\"";
    struct Case {
        Error error;
        std::string message;
        std::string description;
        bool has_source;
    };
    // Exactly the four members that wrap another error report a source: three pinpad errors and
    // one I/O error. The three plain members have none.
    const std::vector<Case> cases = {
        {Error::connect(pad_error), "Could not connect to kyv_pinpad: " + pad_text, "Error :: Connect", true},
        {Error::ask_pin(pad_error), "Could not ask pin: " + pad_text, "Error :: AskPin", true},
        {Error::show_info(pad_error), "Could not show info on pinpad: " + pad_text, "Error :: ShowInfo", true},
        {Error::create_runtime(support::IoError(EAGAIN)),
         "Could not create blocking runtime: " + support::errno_text(EAGAIN), "Error :: CreateRuntime", true},
        {Error::lock(), "Could not lock blocking runtime", "Error :: Lock", false},
        {Error::no_pin_returned(), "No pin returned", "Error :: NoPinReturned", false},
        {Error::wrong_pin(), "Wrong PIN", "Error :: WrongPin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.source() != nullptr, c.has_source) << c.description;
    }
    // Debug text is the variant name with its source in braces, or the bare name when the variant
    // has no fields.
    EXPECT_EQ(Error::connect(pad_error).debug(), "Connect { source: SocketCreationTimeout }");
    EXPECT_EQ(Error::wrong_pin().debug(), "WrongPin");
}

TEST(TokenErrorTexts, TokenCopyMembersWithoutCause) {
    using kyv_cfg::pkcs11_key::Error;
    EXPECT_EQ(Error::wrong_config_key().message(), "No token serial number and key id supplied for mode = pkcs11");
    EXPECT_EQ(Error::no_pkcs11_module_path().message(), "PKCS11 Module path not specified");
    // The quote inside the serial is escaped with a backslash in both the message and the debug
    // text.
    const Error absent = Error::token_not_found_by_serial_number("TK\"42");
    EXPECT_EQ(absent.message(), "Could not find token with serial number \"TK\\\"42\"");
    EXPECT_EQ(absent.debug(), "TokenNotFoundBySerialNumber { serial_number: \"TK\\\"42\" }");
    EXPECT_EQ(absent.description(), "Error :: TokenNotFoundBySerialNumber");
    // Only the prefix with the key index 6 is checked, and the wrapped length error must remain
    // reachable as the source.
    const Error read = Error::read_encrypted_key(6, kyv_cfg::encrypted_key::Error::wrong_key_len(36, 35));
    EXPECT_EQ(read.message().rfind("Could not read encrypted key 6: ", 0), 0U) << read.message();
    EXPECT_NE(read.source(), nullptr);
}

TEST(TokenErrorTexts, BindingMessages) {
    using kyv_cfg::pkcs11::return_value_text;
    // Known codes print their name and lowercase hex without zero padding. A code in the vendor
    // range prints as CKR_VENDOR_DEFINED with its full value.
    EXPECT_EQ(return_value_text(0xa0), "PKCS#11: CKR_PIN_INCORRECT (0xa0)");
    EXPECT_EQ(return_value_text(0x80000123UL), "PKCS#11: CKR_VENDOR_DEFINED (0x80000123)");
    EXPECT_EQ(BindingError::function_not_found("C_SignRecover").message(), "C_SignRecover function not found");
    // A binding error built from a raw return value has the description "Error :: Pkcs11".
    EXPECT_EQ(BindingError::pkcs11(0x30).description(), "Error :: Pkcs11");
}

}  // namespace
