/*
 * Parses unsigned digit strings, hexadecimal when base is 16 and decimal digits otherwise, against
 * a caller's maximum, and gives the message for each NumberError.
 */
#include "support/number.hpp"

#include "support/text.hpp"

namespace support {

std::string_view number_error_text(NumberError error) noexcept {
    switch (error) {
        case NumberError::Empty: return "cannot parse integer from empty string";
        case NumberError::InvalidDigit: return "invalid digit found in string";
        case NumberError::TooLarge: return "number too large to fit in target type";
    }
    return "invalid number";
}

namespace detail {

Result<std::uint64_t, NumberError> parse_digits(std::string_view text, unsigned base, NumberForm form,
                                                std::uint64_t max) noexcept {
    if (text.empty()) {
        return unexpected(NumberError::Empty);
    }
    if (form.plus && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return unexpected(NumberError::InvalidDigit);
        }
    }
    // Unless allowed, a leading zero fails any text longer than one digit: "0" parses, "07" does
    // not.
    if (!form.leading_zeros && text.size() > 1 && text.front() == '0') {
        return unexpected(NumberError::InvalidDigit);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            return unexpected(NumberError::InvalidDigit);
        }
        const auto d = static_cast<std::uint64_t>(digit);
        // The check comes before multiplying, so the value never wraps. With max 255 and base 10,
        // value 25 takes d = 5 since (255-5)/10 = 25, but d = 6 gives 24 and fails.
        if (d > max || value > (max - d) / base) {
            return unexpected(NumberError::TooLarge);
        }
        value = value * base + d;
    }
    return value;
}

}  // namespace detail
}  // namespace support
