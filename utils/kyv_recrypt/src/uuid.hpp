// UUID values: 16 bytes in the order of their text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kyv_recrypt {

class Uuid {
public:
    static constexpr std::size_t kSize = 16;

    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

    // The hyphenated form (8-4-4-4-12 hexadecimal digits), the same behind
    // "urn:uuid:", or 32 digits without hyphens; digits in either case.
    // Otherwise the reason.
    static support::Result<Uuid, std::string> parse(std::string_view text);

    // The hyphenated form in lower case.
    std::string to_string() const;

    std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace kyv_recrypt
