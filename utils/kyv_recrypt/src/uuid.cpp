/*
 * Parses UUID text into 16 bytes and prints them back in lower-case hyphenated form. An optional
 * "urn:uuid:" prefix is stripped first, and exactly 36 characters must follow it. Otherwise 36
 * characters (hyphenated) or 32 (simple) are accepted. Hyphens must stand at body positions 8, 13,
 * 18 and 23, and every other character must be a hex digit; digits are packed two to a byte, high
 * nibble first. Each error names the first bad character by its 1-based position in the whole
 * input, prefix included.
 */
#include "uuid.hpp"

#include "support/text.hpp"

namespace kyv_recrypt {
namespace {

// Printable ASCII is shown as itself and any other byte as \x with two lower-case hex digits, so a
// newline appears as `\x0a`; the position is index + 1, so the first character is 1.
std::string character_error(std::string_view text, std::size_t index) {
    const auto c = static_cast<unsigned char>(text[index]);
    std::string shown = c >= 0x20 && c < 0x7f
                            ? std::string(1, static_cast<char>(c))
                            : "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" + shown +
           "` at " + std::to_string(index + 1);
}

}  // namespace

support::Result<Uuid, std::string> Uuid::parse(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
        // Error positions count the stripped prefix, so a bad first body character is reported at
        // 10, not 1.
        offset = 9;
        if (body.size() != 36) {
            return support::unexpected("invalid length: expected length 36 after `urn:uuid:`, found " +
                                       std::to_string(body.size()));
        }
    }
    // With the prefix, 36 was already enforced above, so "urn:uuid:" followed by the 32-digit
    // simple form is rejected.
    const bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) {
        return support::unexpected(
            "invalid length: expected length 32 for simple format or 36 for hyphenated "
            "format, found " +
            std::to_string(body.size()));
    }
    std::array<std::uint8_t, kSize> bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_place) {
            if (body[i] != '-') {
                return support::unexpected(character_error(text, offset + i));
            }
            continue;
        }
        const int value = support::hex_digit(body[i]);
        if (value < 0) {
            return support::unexpected(character_error(text, offset + i));
        }
        // `digit` counts hex digits only and skips hyphens, so both forms fill bytes 0..15. An
        // even digit sets the high nibble, so "ab" gives 0xab. OR is enough because `bytes` starts
        // zeroed.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
        ++digit;
    }
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < kSize; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kHex[bytes_[i] >> 4];
        out += kHex[bytes_[i] & 15];
    }
    return out;
}

}  // namespace kyv_recrypt
