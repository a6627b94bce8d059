// What the PIN pad is told about a token: its label and its user-PIN state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv_pinpad::common::token {

// The user-PIN bits of a token's PKCS#11 flags word. Senders mask the token's
// flags with kPinStateMask, so no other bit is ever sent.
struct TokenFlags {
    static constexpr std::uint32_t kUserPinCountLow = 0x10000;
    static constexpr std::uint32_t kUserPinFinalTry = 0x20000;
    static constexpr std::uint32_t kUserPinLocked = 0x40000;
    static constexpr std::uint32_t kPinStateMask = kUserPinCountLow | kUserPinFinalTry | kUserPinLocked;

    std::uint32_t bits = 0;

    // The operator's warning texts for the set bits, most serious first;
    // other bits give nothing.
    std::vector<std::string_view> warnings() const;

    friend bool operator==(const TokenFlags&, const TokenFlags&) = default;
};

struct TokenInfo {
    TokenInfo() = default;
    TokenInfo(std::string token_label, TokenFlags token_flags) : label(std::move(token_label)), flags(token_flags) {}

    std::string label;
    TokenFlags flags;

    friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

}  // namespace kyv_pinpad::common::token
