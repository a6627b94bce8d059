// Text forms shared by every message of the suite.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace support
