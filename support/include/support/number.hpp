// Unsigned numbers read from text: command lines, journal lines, catalog
// rows, escapes. One digit loop, so that every reader checks overflow the same
// way and reports the same three failures; each caller keeps its own texts.
#pragma once

#include "support/result.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

namespace support {

enum class NumberError {
    Empty,         // no text at all
    InvalidDigit,  // a character that is not a digit (or a lone "+")
    TooLarge,      // the digits stand for a number past the bound
};

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type": the texts the command lines show.
std::string_view number_error_text(NumberError error) noexcept;

struct NumberForm {
    bool plus = false;          // one "+" may stand before the digits
    bool leading_zeros = true;  // when false, "0" itself but never "01"
};

namespace detail {
// The digits of `text` in `base` (10 or 16, either case), scanned from the
// left: the first fault found wins, so "99999999999x" is too large for 32 bits
// and "1x9999999999" has an invalid digit.
Result<std::uint64_t, NumberError> parse_digits(std::string_view text, unsigned base, NumberForm form,
                                                std::uint64_t max) noexcept;
}  // namespace detail

// A decimal of at most `max` (the type's own bound by default).
template <std::unsigned_integral T>
Result<T, NumberError> parse_decimal(std::string_view text, NumberForm form = {},
                                     T max = std::numeric_limits<T>::max()) noexcept {
    return detail::parse_digits(text, 10, form, max).transform([](std::uint64_t v) { return static_cast<T>(v); });
}

// Hexadecimal digits of either case, no prefix, of at most `max`.
template <std::unsigned_integral T>
Result<T, NumberError> parse_hex(std::string_view text, T max = std::numeric_limits<T>::max()) noexcept {
    return detail::parse_digits(text, 16, {}, max).transform([](std::uint64_t v) { return static_cast<T>(v); });
}

}  // namespace support
