// Strict Base64 and armored-key decoding into a buffer of an exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::decode {

// The marker lines of an armored key.
inline constexpr std::string_view kArmoredBegin = "----BEGIN KEY-----";
inline constexpr std::string_view kArmoredEnd = "-----END KEY-----";

// The Base64 decoder's own error.
class Base64Error final : public support::Error {
public:
    enum class Kind {
        InvalidByte,        // a character outside the alphabet, or a pad in a wrong place
        InvalidLength,      // a single character left in the last group
        InvalidLastSymbol,  // non-zero bits in the last symbol that carry no data
    };

    static Base64Error invalid_byte(std::size_t offset, std::uint8_t byte) noexcept;
    static Base64Error invalid_length() noexcept;
    static Base64Error invalid_last_symbol(std::size_t offset, std::uint8_t byte) noexcept;

    Kind kind() const noexcept { return kind_; }
    // Index of the character in the cleaned text (InvalidByte, InvalidLastSymbol).
    std::size_t offset() const noexcept { return offset_; }
    // Its byte value (InvalidByte, InvalidLastSymbol).
    std::uint8_t byte() const noexcept { return byte_; }

    std::string message() const override;
    std::string debug() const override;
    std::string description() const override;

private:
    Base64Error(Kind kind, std::size_t offset, std::uint8_t byte) noexcept
        : kind_(kind), offset_(offset), byte_(byte) {}

    Kind kind_;
    std::size_t offset_;
    std::uint8_t byte_;
};

// decode::Error
class Error final : public support::Error {
public:
    enum class Kind {
        InvalidBase64,
        MissingArmoredBeginning,
        MissingArmoredEnding,
        SizeMismatch,
    };

    static Error invalid_base64(Base64Error source);
    static Error missing_armored_beginning();
    static Error missing_armored_ending();
    static Error size_mismatch(std::size_t expected, std::size_t provided);

    Kind kind() const noexcept { return kind_; }
    // SizeMismatch: the length the text decodes to, and the buffer's length.
    std::size_t expected() const noexcept { return expected_; }
    std::size_t provided() const noexcept { return provided_; }
    // InvalidBase64: the decoder's error; null otherwise.
    const Base64Error* base64_error() const noexcept { return source_.get(); }

    std::string message() const override;
    const support::Error* source() const override { return source_.get(); }
    std::string debug() const override;
    std::string description() const override;

private:
    explicit Error(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::size_t expected_ = 0;
    std::size_t provided_ = 0;
    std::shared_ptr<const Base64Error> source_;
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
