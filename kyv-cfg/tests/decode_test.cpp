/*
 * Tests the key text decoders. base64_into decodes Base64 text into a caller's buffer whose size
 * is the byte count expected, and base64_armored_into first takes the text between BEGIN and END
 * KEY markers and decodes it into 32 bytes. Parameterized tables pair each input with either
 * success or the error kind and display text it must give. Plain tests check the bytes written and
 * the fields, cause, description and debug form of each error. The expected messages show two
 * things. A size check on the whole text runs before any character is examined. CR and LF bytes
 * count neither toward that size nor toward reported offsets.
 */
#include "kyv_cfg/decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "fixtures.hpp"

namespace {

using kyv_cfg::decode::Error;
using kyv_cfg_test::counting_bytes;
using kyv_cfg_test::kCountingBase64;

// Kept as a std::string so cases can append to it, slice it and overwrite single characters. The
// cases rely on it being 44 characters ending in a single '=', and on it decoding to
// counting_bytes().
const std::string kCanonical(kCountingBase64);

// One row of the base64_into table. size is the length of the zero-filled output buffer, which the
// decoder compares with the byte count it derives from the text.
struct DecodeCase {
    const char* name;
    std::string text;
    std::size_t size;
    // Absent: decoding succeeds.
    std::optional<Error::Kind> error;
    // The display text of the error (with its cause) when decoding fails.
    std::string message;
};

// Takes the text by value so each case edits its own copy of kCanonical. index must be below the
// text's length, since operator[] does no bounds check.
std::string with_char_at(std::string text, std::size_t index, char c) {
    text[index] = c;
    return text;
}

class Base64IntoTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64IntoTest, DecodesOrRejects) {
    const DecodeCase& c = GetParam();
    // The buffer's length is the decoded size the case claims. A different size derived from the
    // text shows up as SizeMismatch, with the text's figure as expected and this length as
    // provided.
    std::vector<std::uint8_t> out(c.size, 0);
    const auto result = kyv_cfg::decode::base64_into(c.text, out);
    if (!c.error) {
        // result.error() is evaluated only when the assertion fails, that is when result holds an
        // error, so the streamed message never touches an empty error.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        return;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.error);
    // The display text includes the cause, so for InvalidBase64 it is the "Invalid Base64
    // encoding: " prefix followed by the decoder's own message.
    EXPECT_EQ(result.error().message(), c.message);
}

// The expected sizes fit ceil(length / 4) × 3, less one for each trailing '=', with line ends not
// counted. With a trailing space, 45 characters round up to 12 groups: 36 bytes, and there is no
// '=' to subtract. The tab case is also 45 characters but still ends in '=', giving 35. For the
// six-bit cases, 41 characters pass as 32 bytes, but a lone character is left before the pad. In
// "AAAA!" the bad byte is reported ahead of that remainder. Byte values in messages are ASCII
// codes: 33 is '!', 61 is '='.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64IntoTest,
    ::testing::Values(
        DecodeCase{"Canonical", kCanonical, 32, std::nullopt, ""},
        DecodeCase{"TrailingLf", kCanonical + "\n", 32, std::nullopt, ""},
        DecodeCase{"TrailingCrLf", kCanonical + "\r\n", 32, std::nullopt, ""},
        DecodeCase{"SplitOverCrLfLines",
                   "\r\n" + kCanonical.substr(0, 16) + "\r\n" + kCanonical.substr(16, 16) + "\r\n" +
                       kCanonical.substr(32) + "\r\n",
                   32, std::nullopt, ""},
        // A final group of two characters and one pad passes the length
        // check, but would yield 31 bytes: the pad stands where a whole group
        // of four ends, and the decoder refuses it.
        DecodeCase{"ShortPadding", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=", 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 61, offset 42."},
        // The length is checked before any character.
        DecodeCase{"TrailingSpace", kCanonical + " ", 32, Error::Kind::SizeMismatch,
                   "Expected buffer to have size 36 but it has size 32"},
        DecodeCase{"Empty", "", 32, Error::Kind::SizeMismatch, "Expected buffer to have size 0 but it has size 32"},
        DecodeCase{"NoPad", kCanonical.substr(0, 43), 32, Error::Kind::SizeMismatch,
                   "Expected buffer to have size 33 but it has size 32"},
        DecodeCase{"TwoPads", kCanonical.substr(0, 42) + "==", 32, Error::Kind::SizeMismatch,
                   "Expected buffer to have size 31 but it has size 32"},
        DecodeCase{"TabInside", kCanonical.substr(0, 20) + "\t" + kCanonical.substr(20), 32, Error::Kind::SizeMismatch,
                   "Expected buffer to have size 35 but it has size 32"},
        DecodeCase{"OutsideAlphabet", with_char_at(kCanonical, 10, '!'), 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 33, offset 10."},
        // Offsets count in the text without its line ends.
        DecodeCase{"OffsetWithoutLineEnds", "\r\n" + with_char_at(kCanonical, 10, '-').insert(4, "\r\n"), 32,
                   Error::Kind::InvalidBase64, "Invalid Base64 encoding: Invalid byte 45, offset 10."},
        DecodeCase{"UrlSafeAlphabetRefused", with_char_at(kCanonical, 0, '_'), 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 95, offset 0."},
        DecodeCase{"PadStartingAGroup", with_char_at(kCanonical, 20, '='), 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 61, offset 20."},
        DecodeCase{"PadInsideTheText", with_char_at(kCanonical, 22, '='), 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 61, offset 22."},
        DecodeCase{"PadSecondInLastGroup", kCanonical.substr(0, 41) + "=", 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 61, offset 41."},
        DecodeCase{"SixBitRemainder", kCanonical.substr(0, 40) + "=", 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Encoded text cannot have a 6-bit remainder."},
        DecodeCase{"SixBitRemainderBadLastByte", "AAAA!", 6, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid byte 33, offset 4."},
        // "8" carries two zero bits after the data; "9" does not.
        DecodeCase{"NonZeroTrailingBits", with_char_at(kCanonical, 42, '9'), 32, Error::Kind::InvalidBase64,
                   "Invalid Base64 encoding: Invalid last symbol 57, offset 42."},
        DecodeCase{"NonZeroTrailingBitsOneByteGroup", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh==", 31,
                   Error::Kind::InvalidBase64, "Invalid Base64 encoding: Invalid last symbol 104, offset 41."}),
    [](const ::testing::TestParamInfo<DecodeCase>& param_info) { return std::string(param_info.param.name); });

// The decoded bytes must fill the buffer from index 0 and match counting_bytes() exactly.
TEST(Base64Into, WritesTheBytesFromTheStartOfTheBuffer) {
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(kyv_cfg::decode::base64_into(kCanonical, out).has_value());
    EXPECT_EQ(kyv_cfg_test::to_vector(out), counting_bytes());
}

// A key of 31 bytes and a zero byte the operator never typed is not taken
// for a 32-byte key; nothing half-decoded is left in the buffer.
TEST(Base64Into, ShortPaddingIsRefusedAndLeavesNothing) {
    std::array<std::uint8_t, 32> out{};
    // The trailing CRLF is not counted, so the length check passes at 43 characters and the
    // refusal comes from the decoder as InvalidByte rather than SizeMismatch.
    const auto result = kyv_cfg::decode::base64_into("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=\r\n", out);
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().base64_error(), nullptr);
    EXPECT_EQ(result.error().base64_error()->kind(), kyv_cfg::decode::Base64Error::Kind::InvalidByte);
    // The buffer is still all zeros after the refusal.
    EXPECT_EQ(kyv_cfg_test::to_vector(out), std::vector<std::uint8_t>(32, 0));
    // The same key with its full padding of two decodes to 31 bytes in a
    // buffer of 31.
    std::array<std::uint8_t, 31> short_out{};
    // With "==" the text is 44 characters: 11 groups × 3 − 2 = 31, which matches the 31-byte
    // buffer.
    ASSERT_TRUE(kyv_cfg::decode::base64_into("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", short_out).has_value());
    EXPECT_EQ(kyv_cfg_test::to_vector(short_out), counting_bytes(31));
}

// The decoder's error is reachable two ways. source() gives a generic error whose message lacks
// the "Invalid Base64 encoding: " prefix. base64_error() gives the typed kind and offset.
TEST(Base64Into, InvalidBase64CarriesTheDecoderErrorAsCause) {
    std::array<std::uint8_t, 32> out{};
    const auto result = kyv_cfg::decode::base64_into(with_char_at(kCanonical, 10, '!'), out);
    ASSERT_FALSE(result.has_value());
    const Error& error = result.error();
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->message(), "Invalid byte 33, offset 10.");
    ASSERT_NE(error.base64_error(), nullptr);
    EXPECT_EQ(error.base64_error()->kind(), kyv_cfg::decode::Base64Error::Kind::InvalidByte);
    EXPECT_EQ(error.base64_error()->offset(), 10u);
    EXPECT_EQ(error.description(), "Error :: InvalidBase64");
    // The debug form lists the offset first and the byte second: InvalidByte(10, 33).
    EXPECT_EQ(error.debug(), "InvalidBase64 { source: InvalidByte(10, 33) }");
    // Nothing half-decoded is left behind.
    EXPECT_EQ(kyv_cfg_test::to_vector(out), std::vector<std::uint8_t>(32, 0));
}

// For empty text, expected is the size derived from the text (0) and provided is the buffer's
// length (32). A size mismatch carries no cause.
TEST(Base64Into, SizeMismatchFields) {
    std::array<std::uint8_t, 32> out{};
    const auto result = kyv_cfg::decode::base64_into("", out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().expected(), 0u);
    EXPECT_EQ(result.error().provided(), 32u);
    EXPECT_EQ(result.error().source(), nullptr);
    EXPECT_EQ(result.error().description(), "Error :: SizeMismatch");
    EXPECT_EQ(result.error().debug(), "SizeMismatch { expected: 0, provided: 32 }");
}

// The armored table has no size column, because every armored case decodes into a 32-byte buffer.
struct ArmoredCase {
    const char* name;
    std::string text;
    std::optional<Error::Kind> error;
    std::string message;
};

class ArmoredTest : public ::testing::TestWithParam<ArmoredCase> {};

TEST_P(ArmoredTest, DecodesOrRejects) {
    const ArmoredCase& c = GetParam();
    std::array<std::uint8_t, 32> out{};
    const auto result = kyv_cfg::decode::base64_armored_into(c.text, out);
    if (!c.error) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        // Success also demands counting_bytes(), so comment lines and any text outside the markers
        // must be ignored.
        EXPECT_EQ(kyv_cfg_test::to_vector(out), counting_bytes());
        return;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.error);
    EXPECT_EQ(result.error().message(), c.message);
    // Only an InvalidBase64 failure carries a cause. Missing markers and size mismatches have
    // none.
    EXPECT_EQ(result.error().source() != nullptr, *c.error == Error::Kind::InvalidBase64);
}

// Begin markers with four or five leading hyphens are both accepted, and the message names the
// four-hyphen form. An END marker found only before BEGIN counts as a missing ending. An empty
// body reaches the size check with expected 0. Offsets count from the start of the body, not the
// whole text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArmoredTest,
    ::testing::Values(
        ArmoredCase{"FiveHyphenBeginWithComments",
                    "comment line\n-----BEGIN KEY-----\n" + kCanonical + "\n-----END KEY-----\ntrailing comment\n",
                    std::nullopt, ""},
        ArmoredCase{"FourHyphenBeginCrLf", "----BEGIN KEY-----\r\n" + kCanonical + "\r\n-----END KEY-----\r\n",
                    std::nullopt, ""},
        ArmoredCase{"NoBegin", kCanonical + "\n-----END KEY-----\n", Error::Kind::MissingArmoredBeginning,
                    "Missing \"----BEGIN KEY-----\" in the beginning of armored key"},
        ArmoredCase{"EndOnlyBeforeBegin", "-----END KEY-----\n-----BEGIN KEY-----\n" + kCanonical + "\n",
                    Error::Kind::MissingArmoredEnding, "Missing \"-----END KEY-----\" in the end of armored key"},
        ArmoredCase{"NothingBetweenMarkers", "-----BEGIN KEY-----\n-----END KEY-----\n", Error::Kind::SizeMismatch,
                    "Expected buffer to have size 0 but it has size 32"},
        ArmoredCase{"BadCharacterBetweenMarkers",
                    "-----BEGIN KEY-----\n" + with_char_at(kCanonical, 3, '*') + "\n-----END KEY-----\n",
                    Error::Kind::InvalidBase64, "Invalid Base64 encoding: Invalid byte 42, offset 3."}),
    [](const ::testing::TestParamInfo<ArmoredCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
