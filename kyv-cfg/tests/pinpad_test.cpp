// PIN requests through a pad of the test (on the fixed socket path) for the
// software token: the login check, the wrong-PIN loop and what the pad is sent.
#include "kyv_cfg/pinpad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_pad.hpp"
#include "testing/result_matchers.hpp"
#include "token_fixture.hpp"

namespace {

using kyv_cfg::Cryptoki;
using kyv_cfg::cryptoki::TokenInfo;
using kyv_cfg::pinpad::Error;
using kyv_cfg_test::ScriptedPad;
using kyv_cfg_test::TokenPadTest;
using testing_support::IsErrorOfKind;
using Requests = std::vector<std::string>;

// Both levels are unwrapped: the outer `value()` takes the lookup's result, and the inner one
// takes the token it found by serial.
class PinRequestTest : public TokenPadTest {
protected:
    // The token of slot 7 as the module describes it.
    TokenInfo token(const Cryptoki& ctx) const { return ctx.get_token_with_serial_number("TK0042").value().value(); }
};

// The pad is told about the existing-pad connection on stdout. The PIN is checked with one login,
// and a login that succeeds is followed by a logout on the same session.
TEST_F(PinRequestTest, RightPinAtTheFirstAttempt) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    ScriptedPad pad({ScriptedPad::pin("1234")});
    // Capturing stdout lets the test compare the connection notice exactly. `GetCapturedStdout`
    // ends the capture.
    testing::internal::CaptureStdout();
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connecting to existing kyv_pinpad...\n");
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    ASSERT_TRUE(pin->has_value());
    EXPECT_EQ((*pin)->view(), "1234");
    // "0x0" is the flags value sent for a token whose user-PIN bits are all clear.
    EXPECT_EQ(pad.requests(), (Requests{"connect", "PinSingleRequest Main token 0x0"}));
    EXPECT_EQ(calls("C_Login"), (std::vector<std::string>{"C_Login session=1 user=1 pin_len=4 -> CKR_OK"}));
    EXPECT_EQ(calls("C_Logout"), (std::vector<std::string>{"C_Logout session=1 -> CKR_OK"}));
}

// The pad is connected only once. Each wrong PIN adds an info request and a new PIN request to the
// same connection.
TEST_F(PinRequestTest, WrongWrongRight) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    ScriptedPad pad({ScriptedPad::pin("1"), ScriptedPad::pin("22"), ScriptedPad::pin("1234")});
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    EXPECT_EQ((*pin)->view(), "1234");
    // The flags read before the first attempt serve all three requests.
    EXPECT_EQ(pad.requests(), (Requests{"connect", "PinSingleRequest Main token 0x0", "InfoRequest Entered wrong PIN",
                                        "PinSingleRequest Main token 0x0", "InfoRequest Entered wrong PIN",
                                        "PinSingleRequest Main token 0x0"}));
    // A refused login is not followed by a logout. Only the final successful login gets one, which
    // gives three logins and one logout.
    EXPECT_EQ(calls("C_Login").size(), 3U);
    EXPECT_EQ(calls("C_Logout").size(), 1U);
}

// Even with `tries` set to 5 on the token, `ask_pin` stops after three wrong PINs. The fourth
// scripted answer ("1234") is never asked for.
TEST_F(PinRequestTest, ThreeWrongPinsAreWrongPin) {
    token_.tokens.front().tries = 5;
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    ScriptedPad pad({ScriptedPad::pin("1"), ScriptedPad::pin("2"), ScriptedPad::pin("3"), ScriptedPad::pin("1234")});
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    ASSERT_THAT(pin, IsErrorOfKind(Error::Kind::WrongPin));
    EXPECT_EQ(pin.error().message(), "Wrong PIN");
    EXPECT_EQ(pin.error().description(), "Error :: WrongPin");
    // The expected request list is "connect" followed by three copies of the PIN request and the
    // wrong-PIN notice.
    const Requests once{"PinSingleRequest Main token 0x0", "InfoRequest Entered wrong PIN"};
    Requests expected{"connect"};
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), once.begin(), once.end());
    }
    EXPECT_EQ(pad.requests(), expected);
    EXPECT_EQ(calls("C_Login").size(), 3U);
    // No logout is expected, because no login succeeded.
    EXPECT_TRUE(calls("C_Logout").empty());
}

// A pad that hangs up ends `ask_pin` with `NoPinReturned` before any session is opened. No retry
// follows.
TEST_F(PinRequestTest, PadThatGivesNoPinEndsTheRequestAtOnce) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    ScriptedPad pad({ScriptedPad::hang_up()});
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    ASSERT_THAT(pin, IsErrorOfKind(Error::Kind::NoPinReturned));
    EXPECT_EQ(pin.error().message(), "No pin returned");
    EXPECT_EQ(pad.requests(), (Requests{"connect", "PinSingleRequest Main token 0x0"}));
    EXPECT_TRUE(calls("C_OpenSession").empty());
}

// An empty PIN from the pad is passed to `C_Login` as a null PIN, not as a zero-length one.
TEST_F(PinRequestTest, EmptyPinLogsInWithoutOne) {
    // A token with its own PIN entry accepts a login without a PIN.
    token_.tokens.front().protected_path = true;
    write_token();
    {
        auto ctx = Cryptoki::create(module()).value();
        ScriptedPad pad({ScriptedPad::pin("")});
        auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
        ASSERT_TRUE(pin.has_value()) << pin.error().message();
        // The outer result succeeds, but it holds no PIN. This is how a login without a PIN is
        // returned.
        EXPECT_FALSE(pin->has_value());
        EXPECT_EQ(calls("C_Login"), (std::vector<std::string>{"C_Login session=1 user=1 pin=null -> CKR_OK"}));
    }
    // Another token refuses it: a wrong PIN.
    token_.tokens.front().protected_path = false;
    write_token();
    // The call log is cleared so that later checks see only the second run.
    clear_log();
    auto ctx = Cryptoki::create(module()).value();
    ScriptedPad pad({ScriptedPad::pin(""), ScriptedPad::pin("1234")});
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    EXPECT_EQ((*pin)->view(), "1234");
    // Index 2 is the first reply after "connect" and the first PIN request. It is the wrong-PIN
    // notice for the empty PIN.
    EXPECT_EQ(pad.requests()[2], "InfoRequest Entered wrong PIN");
}

// Only the user-PIN bits of the token flags are forwarded. 0x4040D becomes 0x40000 in the request,
// and every other bit is dropped.
TEST_F(PinRequestTest, OnlyTheUserPinBitsOfTheFlagsAreSent) {
    // Locked, with CKF_LOGIN_REQUIRED and other bits: 0x40000 is sent; the
    // locked token refuses every login.
    token_.tokens.front().flags = 0x4040DUL;
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    ScriptedPad pad({ScriptedPad::pin("1234"), ScriptedPad::pin("1234"), ScriptedPad::pin("1234")});
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    ASSERT_THAT(pin, IsErrorOfKind(Error::Kind::WrongPin));
    EXPECT_EQ(pad.requests()[1], "PinSingleRequest Main token 0x40000");
    // The locked token answers `CKR_PIN_LOCKED`, and `ask_pin` reports that as `WrongPin`, just
    // like an incorrect PIN.
    EXPECT_EQ(calls("C_Login").front(), "C_Login session=1 user=1 pin_len=4 -> CKR_PIN_LOCKED");
}

// Stdout is captured only to keep the output quiet. The test does not compare it.
TEST_F(PinRequestTest, UnreachablePadIsConnect) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    // A file at the socket path counts as a running pad, which cannot be reached.
    testing_support::write_file(kyv_pinpad::SOCKET_PATH, "");
    testing::internal::CaptureStdout();
    auto pin = kyv_cfg::pinpad::ask_pin(token(ctx), ctx, 7);
    testing::internal::GetCapturedStdout();
    ::unlink(kyv_pinpad::SOCKET_PATH);
    ASSERT_THAT(pin, IsErrorOfKind(Error::Kind::Connect));
    EXPECT_EQ(pin.error().message(),
              "Could not connect to kyv_pinpad: Error connecting to the kyv_pinpad by the socket "
              "'/tmp/.s.kyv_pinpad.sock', please run kyv_pinpad in a separate terminal session: Connection refused");
    // The connection failure ends the request before any session is opened.
    EXPECT_TRUE(calls("C_OpenSession").empty());
}

// ----------------------------------------------------------------- several tokens

class TokensRequestTest : public PinRequestTest {
protected:
    // The second token is a copy of the first one on slot 8, with its own serial, label and PIN.
    // Its flags 0x1040D are sent as 0x10000 after masking.
    TokensRequestTest() {
        auto second = token_.tokens.front();
        second.slot = 8;
        second.serial = "TK0099";
        second.label = "Spare token";
        second.pin = "9999";
        second.flags = 0x1040DUL;
        token_.tokens.push_back(second);
    }
};

TEST_F(TokensRequestTest, ChosenTokenAndItsPinAreReturned) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    const auto tokens = ctx.get_tokens().value();
    // The map goes from serial to token info. Its pointers refer into `tokens`, which outlives the
    // call.
    const kyv_cfg::pinpad::ConnectedTokens connected{{"TK0042", &tokens[0]}, {"TK0099", &tokens[1]}};
    // A key that names no listed token, a wrong PIN, then the right one.
    ScriptedPad pad(
        {ScriptedPad::pin("9999", "TK0000"), ScriptedPad::pin("1234", "TK0099"), ScriptedPad::pin("9999", "TK0099")});
    // `ask_pin_for_tokens` sends one multiple request listing every connected token. It returns
    // the serial the pad chose, together with the PIN for that token.
    auto chosen = kyv_cfg::pinpad::ask_pin_for_tokens(connected, ctx);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(chosen->first, "TK0099");
    EXPECT_EQ(chosen->second->view(), "9999");
    const std::string request = "PinMultipleRequest TK0042=Main token/0x0,TK0099=Spare token/0x10000";
    EXPECT_EQ(pad.requests(), (Requests{"connect", request, "InfoRequest Entered wrong PIN", request,
                                        "InfoRequest Entered wrong PIN", request}));
    // The answer naming "TK0000" counts as a failed attempt without any login. Only the two
    // answers for TK0099 reach `C_Login`, each on a new session.
    EXPECT_EQ(calls("C_Login"), (std::vector<std::string>{"C_Login session=1 user=1 pin_len=4 -> CKR_PIN_INCORRECT",
                                                          "C_Login session=2 user=1 pin_len=4 -> CKR_OK"}));
    // The successful login opens its session on slot 8, the slot of the chosen token.
    EXPECT_EQ(calls("C_OpenSession").back(), "C_OpenSession slot=8 flags=0x4 callback=none session=2 -> CKR_OK");
}

TEST_F(TokensRequestTest, NoAnswerAndThreeFailures) {
    write_token();
    auto ctx = Cryptoki::create(module()).value();
    const auto tokens = ctx.get_tokens().value();
    const kyv_cfg::pinpad::ConnectedTokens connected{{"TK0042", &tokens[0]}, {"TK0099", &tokens[1]}};
    {
        ScriptedPad pad({ScriptedPad::hang_up()});
        auto chosen = kyv_cfg::pinpad::ask_pin_for_tokens(connected, ctx);
        ASSERT_THAT(chosen, IsErrorOfKind(Error::Kind::NoPinReturned));
    }
    ScriptedPad pad(
        {ScriptedPad::pin("0", "TK0042"), ScriptedPad::pin("0", "TK0042"), ScriptedPad::pin("0", "TK0099")});
    auto chosen = kyv_cfg::pinpad::ask_pin_for_tokens(connected, ctx);
    ASSERT_THAT(chosen, IsErrorOfKind(Error::Kind::WrongPin));
    // The seven requests are "connect", then three pairs of a multiple request and a wrong-PIN
    // notice. Answers for different tokens share one count of three failures.
    EXPECT_EQ(pad.requests().size(), 7U);
}

}  // namespace
