// Small helpers shared by the cipherkit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cipherkit_test {

// Reads two lowercase hex digits per byte, skipping spaces anywhere, even between the two digits
// of one byte, so "1 2ab" gives {0x12, 0xab}. Uppercase letters or any other character throw
// invalid_argument. A trailing lone digit is dropped.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c == ' ') {
            continue;
        } else {
            throw std::invalid_argument("bad hex");
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Writes two lowercase digits per byte, high nibble first. For lowercase, even-length text without
// spaces, it inverts from_hex.
inline std::string to_hex(const std::uint8_t* data, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& v) { return to_hex(v.data(), v.size()); }

// Each byte takes the low 8 bits of its own 64-bit draw, so equal seeds give equal bytes.
inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// The known answers of GOST R 34.12-2015 and 34.13-2015, bytes in the order written.
inline constexpr std::string_view kKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
inline constexpr std::string_view kPlain = "1122334455667700ffeeddccbbaa9988";
inline constexpr std::string_view kCipher = "7f679d90bebc24305a468d42b9d4edcd";
inline constexpr std::string_view kCtrIv = "1234567890abcef0";
inline constexpr std::string_view kCtrPlain =
    "1122334455667700ffeeddccbbaa9988"
    "00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00"
    "2233445566778899aabbcceeff0a0011";
inline constexpr std::string_view kCtrCipher =
    "f195d8bec10ed1dbd57b5fa240bda1b8"
    "85eee733f6a13e5df33ce4b33c45dee4"
    "a5eae88be6356ed3d5e877f13564a3a5"
    "cb91fab1f20cbab6d1c6d15820bdba73";

}  // namespace cipherkit_test
