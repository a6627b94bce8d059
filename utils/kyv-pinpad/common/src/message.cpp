/*
 * Names each Message alternative by its variant index, in the order that encode_body and
 * decode_body number them; an index past the last gives an empty name.
 */
#include "kyv_pinpad/common/message.hpp"

#include <array>

namespace kyv_pinpad::common::message {

namespace {

constexpr std::array<std::string_view, Message::kVariantCount> kNames = {
    "PinMultipleRequest", "PinMultipleResponse", "PinSingleRequest", "PinSingleResponse", "InfoRequest", "InfoResponse",
};

}  // namespace

std::string_view variant_name(std::size_t index) noexcept { return index < kNames.size() ? kNames[index] : ""; }

std::string_view Message::name() const noexcept { return variant_name(index()); }

}  // namespace kyv_pinpad::common::message
