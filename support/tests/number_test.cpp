/*
 * Tests parse_decimal and parse_hex against a table of texts, forms and bounds. NumberForm's plus
 * allows one leading '+' and strict forbids leading zeros beyond a lone "0"; max bounds the value,
 * otherwise the target type does. Faults are Empty, InvalidDigit and TooLarge, and the first one
 * met from the left is reported.
 */
#include "support/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using support::NumberError;
using support::NumberForm;

struct Case {
    std::string_view text;
    NumberForm form;
    std::uint64_t max;
    // When value is empty the case expects error, otherwise error is ignored.
    std::optional<std::uint64_t> value;  // none: `error`
    NumberError error;
};

constexpr std::uint64_t u32 = UINT32_MAX;
constexpr std::uint64_t u64 = UINT64_MAX;
constexpr NumberForm plus{.plus = true};
constexpr NumberForm strict{.leading_zeros = false};

// "4294967296" is one past u32, so TooLarge; twenty-three nines overflow 64 bits and still report
// TooLarge, not a wrapped value; a lone "+" is InvalidDigit, not Empty.
TEST(Number, DecimalsAndTheirFaults) {
    const Case cases[] = {
        {"0", {}, u32, 0, {}},
        {"4294967295", {}, u32, u32, {}},
        {"4294967296", {}, u32, {}, NumberError::TooLarge},
        {"18446744073709551615", {}, u64, u64, {}},
        {"18446744073709551616", {}, u64, {}, NumberError::TooLarge},
        {"99999999999999999999999", {}, u64, {}, NumberError::TooLarge},
        {"65535", {}, 65535, 65535, {}},
        {"65536", {}, 65535, {}, NumberError::TooLarge},
        {"7", {}, 5, {}, NumberError::TooLarge},
        {"0", {}, 0, 0, {}},
        {"1", {}, 0, {}, NumberError::TooLarge},
        {"", {}, u32, {}, NumberError::Empty},
        {"+", plus, u32, {}, NumberError::InvalidDigit},
        {"+12", plus, u32, 12, {}},
        {"+12", {}, u32, {}, NumberError::InvalidDigit},
        {"++1", plus, u32, {}, NumberError::InvalidDigit},
        {"-1", plus, u32, {}, NumberError::InvalidDigit},
        {" 1", {}, u32, {}, NumberError::InvalidDigit},
        {"1 ", {}, u32, {}, NumberError::InvalidDigit},
        {"1a", {}, u32, {}, NumberError::InvalidDigit},
        {"007", {}, u32, 7, {}},
        {"007", strict, u32, {}, NumberError::InvalidDigit},
        {"0", strict, u32, 0, {}},
        {"10", strict, u32, 10, {}},
        // Scanned from the left: the first fault wins.
        {"99999999999x", {}, u32, {}, NumberError::TooLarge},
        {"1x9999999999", {}, u32, {}, NumberError::InvalidDigit},
        // Digits of other scripts are no digits.
        {"\xD9\xA1", {}, u32, {}, NumberError::InvalidDigit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = support::parse_decimal<std::uint64_t>(c.text, c.form, c.max);
        if (c.value) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(Number, TheTypeBoundsTheValue) {
    // Without an explicit max, the template type bounds the value: 65536 fails for uint16_t and
    // 256 for uint8_t.
    EXPECT_EQ(support::parse_decimal<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(support::parse_decimal<std::uint16_t>("65536").error(), NumberError::TooLarge);
    EXPECT_EQ(support::parse_decimal<std::uint8_t>("256").error(), NumberError::TooLarge);
    EXPECT_EQ(support::parse_decimal<std::uint32_t>("+4294967295", plus).value(), UINT32_MAX);
    // A max below the type's range is honoured: 2^63 passes uint64_t but not INT64_MAX.
    EXPECT_EQ(support::parse_decimal<std::uint64_t>("9223372036854775808", {}, INT64_MAX).error(),
              NumberError::TooLarge);
}

TEST(Number, HexDigitsOfEitherCase) {
    EXPECT_EQ(support::parse_hex<std::uint32_t>("10FFFF").value(), 0x10FFFFU);
    EXPECT_EQ(support::parse_hex<std::uint32_t>("d800").value(), 0xD800U);
    EXPECT_EQ(support::parse_hex<std::uint32_t>("ffffffff").value(), UINT32_MAX);
    EXPECT_EQ(support::parse_hex<std::uint32_t>("100000000").error(), NumberError::TooLarge);
    // No "0x" prefix is accepted; 'x' is an invalid digit.
    EXPECT_EQ(support::parse_hex<std::uint32_t>("0x1").error(), NumberError::InvalidDigit);
    EXPECT_EQ(support::parse_hex<std::uint32_t>("g").error(), NumberError::InvalidDigit);
    EXPECT_EQ(support::parse_hex<std::uint32_t>("").error(), NumberError::Empty);
}

}  // namespace
