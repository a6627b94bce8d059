// The six messages of the PIN pad protocol. Every exchange is one request
// from the client and one response from the pad.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kyv_pinpad/common/token.hpp"
#include "support/secure.hpp"

namespace kyv_pinpad::common::message {

// Candidate tokens keyed by the sender's name for each (the token code uses
// the serial number).
using TokenMap = std::unordered_map<std::string, token::TokenInfo>;

// Client: the PIN of one of several tokens, chosen by the operator.
struct PinMultipleRequest {
    TokenMap tokens;
};

// Pad: the key of the chosen entry and the PIN as typed.
struct PinMultipleResponse {
    std::string key;
    support::SecretString pin;
};

// Client: the PIN of one token.
struct PinSingleRequest {
    token::TokenInfo token;
};

// Pad: the PIN as typed.
struct PinSingleResponse {
    support::SecretString pin;
};

// Client: a text to show to the operator.
struct InfoRequest {
    std::string text;
};

// Pad: the text was shown.
struct InfoResponse {};

class Message {
public:
    // Alternatives in wire order: the index of each is its variant index.
    using Variant = std::variant<PinMultipleRequest, PinMultipleResponse, PinSingleRequest, PinSingleResponse,
                                 InfoRequest, InfoResponse>;
    static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Message>)
    // Implicit, like std::variant's converting constructor; the constraint
    // keeps Message itself out, so copy and move stay the compiler's.
    // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
    Message(T&& value) : value_(std::forward<T>(value)) {}

    std::size_t index() const noexcept { return value_.index(); }
    // The variant's name, e.g. "PinSingleRequest".
    std::string_view name() const noexcept;

    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&value_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }

    Variant& variant() noexcept { return value_; }
    const Variant& variant() const noexcept { return value_; }

private:
    Variant value_;
};

// The name of the variant with this index, or "" past the last one.
std::string_view variant_name(std::size_t index) noexcept;

}  // namespace kyv_pinpad::common::message
