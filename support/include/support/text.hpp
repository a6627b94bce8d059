// Text forms shared by every message of the suite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart, as the Unicode standard advises).
std::string lossy_utf8(std::string_view bytes);

// A path as text for messages: its bytes, invalid UTF-8 shown as U+FFFD.
std::string lossy_path(const std::filesystem::path& path);

// `text` in double quotes with a backslash before a double quote or a
// backslash, \t \r \n \0 for those characters and \u{hex} for every other
// control character. Invalid UTF-8 bytes are shown as \x{hex}.
std::string quoted(std::string_view text);

// `bytes` as lower-case hexadecimal digits, two per byte.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit(char c) noexcept;

// The bytes of lower-case hexadecimal text, two digits per byte; none for
// any other text (an odd length, upper case, blanks).
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

}  // namespace support
