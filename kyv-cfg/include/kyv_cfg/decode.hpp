// Strict Base64 and armored-key decoding into a buffer of an exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::decode {

// The marker lines of an armored key.
inline constexpr std::string_view kArmoredBegin = "----BEGIN KEY-----";
inline constexpr std::string_view kArmoredEnd = "-----END KEY-----";

// The Base64 decoder's own error.
class Base64Error final : public support::ModuleError<Base64Error> {
public:
    static constexpr std::string_view kTypeName = "DecodeError";
    enum class Kind {
        InvalidByte,        // a character outside the alphabet, or a pad in a wrong place
        InvalidLength,      // a single character left in the last group
        InvalidLastSymbol,  // non-zero bits in the last symbol that carry no data
    };

    static Base64Error invalid_byte(std::size_t offset, std::uint8_t byte) noexcept {
        return {Kind::InvalidByte, offset, byte};
    }
    static Base64Error invalid_length() noexcept { return {Kind::InvalidLength, 0, 0}; }
    static Base64Error invalid_last_symbol(std::size_t offset, std::uint8_t byte) noexcept {
        return {Kind::InvalidLastSymbol, offset, byte};
    }

    // Index of the character in the cleaned text (InvalidByte, InvalidLastSymbol).
    std::size_t offset() const noexcept { return offset_; }
    // Its byte value (InvalidByte, InvalidLastSymbol).
    std::uint8_t byte() const noexcept { return byte_; }

private:
    friend ModuleError;
    static const Members kMembers;
    Base64Error(Kind kind, std::size_t offset, std::uint8_t byte) noexcept
        : ModuleError(kind), offset_(offset), byte_(byte) {}

    std::size_t offset_;
    std::uint8_t byte_;
};

// decode::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        InvalidBase64,
        MissingArmoredBeginning,
        MissingArmoredEnding,
        SizeMismatch,
    };

    static Error invalid_base64(Base64Error source) { return Error(Kind::InvalidBase64, std::move(source)); }
    static Error missing_armored_beginning() { return Error(Kind::MissingArmoredBeginning); }
    static Error missing_armored_ending() { return Error(Kind::MissingArmoredEnding); }
    static Error size_mismatch(std::size_t expected, std::size_t provided) {
        Error e(Kind::SizeMismatch);
        e.expected_ = expected;
        e.provided_ = provided;
        return e;
    }

    // SizeMismatch: the length the text decodes to, and the buffer's length.
    std::size_t expected() const noexcept { return expected_; }
    std::size_t provided() const noexcept { return provided_; }
    // InvalidBase64: the decoder's error; null otherwise.
    const Base64Error* base64_error() const noexcept { return source_as<Base64Error>(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::size_t expected_ = 0;
    std::size_t provided_ = 0;
};

// Decodes Base64 `text` (every CR and LF dropped, nothing else) into exactly
// `out.size()` bytes written from the start of `out`. The length the text
// decodes to is checked before any character is looked at. On failure `out`
// is wiped.
support::Result<void, Error> base64_into(std::string_view text, std::span<std::uint8_t> out);

// Decodes the Base64 text between the first BEGIN marker and the first END
// marker after it, as base64_into does.
support::Result<void, Error> base64_armored_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace kyv_cfg::decode
