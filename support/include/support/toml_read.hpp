// Reading TOML text, written once for every file the programs read: a bound
// on the text before it is handed to the TOML library, and the error of a
// TOML text with its place. The library recurses once per part of a dotted
// key or table header and once per nested array or inline table, so a
// hostile file of a few hundred kilobytes could exhaust the stack. No file
// the programs write comes near these limits. The parse itself is in
// toml_parse.hpp; both are the library kyv_support_toml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/module_error.hpp"
#include "support/result.hpp"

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

// The error of a TOML text: a syntax error, a limit, or a broken rule of the
// file's structure, with its place where it has one. Its message is the text,
// followed by " at line L, column C" where the place is known.
class TomlError final : public ModuleError<TomlError> {
public:
    static constexpr std::string_view kTypeName = "TomlError";
    enum class Kind { Parse };

    // `line` and `column` are 1-based; 0 when the error has no place in the text.
    explicit TomlError(std::string text, std::uint32_t line = 0, std::uint32_t column = 0)
        : ModuleError(Kind::Parse), text_(std::move(text)), line_(line), column_(column) {}

    const std::string& text() const noexcept { return text_; }
    std::uint32_t line() const noexcept { return line_; }
    std::uint32_t column() const noexcept { return column_; }

private:
    friend ModuleError;
    static const Members kMembers;

    std::string text_;
    std::uint32_t line_;
    std::uint32_t column_;
};

}  // namespace support
