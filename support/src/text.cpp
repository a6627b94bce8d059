/*
 * Validates, repairs and escapes UTF-8, and converts bytes to and from lowercase hexadecimal.
 * utf8_sequence is the single decoder: using kLeads, it measures the well-formed sequence at the
 * front of the text or the ill-formed bytes there. is_valid_utf8, lossy_utf8 and quoted all step
 * through their input with it.
 */
#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace support {
namespace {

// The lead bytes of the well-formed UTF-8 sequences of two to four bytes,
// each run with the sequence's length and the bounds of its second byte
// (the later bytes are 0x80-0xBF): no overlong forms, no surrogates, nothing
// above U+10FFFF.
struct LeadBytes {
    std::uint8_t first;
    std::uint8_t last;
    std::size_t len;
    std::uint8_t lo;
    std::uint8_t hi;
};
constexpr std::array<LeadBytes, 8> kLeads = {{
    {.first = 0xC2, .last = 0xDF, .len = 2, .lo = 0x80, .hi = 0xBF},
    {.first = 0xE0, .last = 0xE0, .len = 3, .lo = 0xA0, .hi = 0xBF},
    {.first = 0xE1, .last = 0xEC, .len = 3, .lo = 0x80, .hi = 0xBF},
    {.first = 0xED, .last = 0xED, .len = 3, .lo = 0x80, .hi = 0x9F},
    {.first = 0xEE, .last = 0xEF, .len = 3, .lo = 0x80, .hi = 0xBF},
    {.first = 0xF0, .last = 0xF0, .len = 4, .lo = 0x90, .hi = 0xBF},
    {.first = 0xF1, .last = 0xF3, .len = 4, .lo = 0x80, .hi = 0xBF},
    {.first = 0xF4, .last = 0xF4, .len = 4, .lo = 0x80, .hi = 0x8F},
}};

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is ill-formed; `*bad` is then the length of the maximal ill-formed subpart
// (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t* bad) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(0);
    *bad = 1;
    // A byte below 0x80 is always a whole one-byte sequence.
    if (b0 < 0x80) {
        return 1;
    }
    const auto lead = std::ranges::find_if(kLeads, [&](const LeadBytes& l) { return b0 >= l.first && b0 <= l.last; });
    // A byte in no row, a stray continuation byte among them, is ill-formed on its own, so bad
    // stays 1.
    if (lead == kLeads.end()) {
        return 0;
    }
    const std::size_t len = lead->len;
    for (std::size_t i = 1; i < len; ++i) {
        // Text that ends inside a sequence makes the bytes present the ill-formed part: a
        // three-byte lead followed by one valid byte at the end gives bad = 2.
        if (i >= s.size()) {
            *bad = i;
            return 0;
        }
        const std::uint8_t b = byte(i);
        const std::uint8_t min = i == 1 ? lead->lo : 0x80;
        const std::uint8_t max = i == 1 ? lead->hi : 0xBF;
        // Only the second byte has bounds from its row. A failing byte at index i is left out of
        // the bad part, so it is read again as the start of the next sequence.
        if (b < min || b > max) {
            *bad = i;
            return 0;
        }
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, &bad);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, &bad);
        if (n == 0) {
            // Each ill-formed part becomes one U+FFFD, so three stray continuation bytes in a row
            // give three replacements.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(bad);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

// POSIX paths are raw bytes, so a name that is not UTF-8 is shown with replacement characters.
std::string lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    char buf[16];  // room for each escape below, the longest being "\\x{ff}"
    while (!text.empty()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(text, &bad);
        if (n == 0) {
            // Ill-formed bytes get one escape per byte, each as two hex digits.
            for (std::size_t i = 0; i < bad; ++i) {
                static_cast<void>(std::snprintf(buf, sizeof buf, "\\x{%02x}",
                                                static_cast<unsigned>(static_cast<std::uint8_t>(text[i]))));
                out += buf;
            }
            text.remove_prefix(bad);
            continue;
        }
        if (n == 1) {
            const char c = text[0];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) {
                        static_cast<void>(std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c)));
                        out += buf;
                    } else {
                        out += c;
                    }
            }
        } else if (n == 2 && static_cast<std::uint8_t>(text[0]) == 0xC2 && static_cast<std::uint8_t>(text[1]) < 0xA0) {
            // C1 control characters U+0080..U+009F.
            static_cast<void>(
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<std::uint8_t>(text[1]))));
            out += buf;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    out += '"';
    return out;
}

// Two lowercase digits per byte, high nibble first: 0xAB gives "ab".
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xFU];
    }
    return out;
}

std::string hex(std::string_view bytes) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Refuses odd lengths and upper-case digits, so it reads back what hex() writes: "0a" gives byte
// 10, while "0A" fails.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    // Lower case only.
    const auto value = [](char c) { return c >= 'A' && c <= 'F' ? -1 : hex_digit(c); };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

}  // namespace support
