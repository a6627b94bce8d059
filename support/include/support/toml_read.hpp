// A bound on TOML text before it is handed to the TOML library. The library
// recurses once per part of a dotted key or table header and once per nested
// array or inline table, so a hostile file of a few hundred kilobytes could
// exhaust the stack. No file the programs write comes near these limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct TomlLimits {
    // Longest text accepted, in bytes.
    std::size_t max_size = std::size_t{1024} * 1024;
    // Most parts in one key or table header (`a.b.c` has 3).
    std::size_t max_key_parts = 32;
    // Deepest nesting of arrays, inline tables and header brackets.
    std::size_t max_nesting = 32;
};

// Why a text was refused, and where (1-based line and column; 0 when the
// whole text is meant).
struct TomlLimitError {
    std::string text;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// Checks `text` against `limits` with a scan that knows TOML's strings and
// comments; nothing when the text keeps them.
std::optional<TomlLimitError> check_toml_limits(std::string_view text, const TomlLimits& limits = {});

}  // namespace support
