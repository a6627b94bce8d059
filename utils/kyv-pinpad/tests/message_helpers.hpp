// Small helpers shared by the PIN pad tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyv_pinpad/common/buffer.hpp"
#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/common/message.hpp"

namespace pinpad_test {

using Bytes = std::vector<std::uint8_t>;

// The payload of `message` when it is a T; fails the test (by an exception)
// otherwise.
template <class T>
const T& as(const kyv_pinpad::common::message::Message& message) {
    const T* payload = message.get_if<T>();
    if (payload == nullptr) {
        throw std::runtime_error("the message is " + std::string(message.name()));
    }
    return *payload;
}

// The frame that the codec makes of `message`.
inline Bytes frame_of(kyv_pinpad::common::message::Message message) {
    kyv_pinpad::common::ByteBuffer out;
    if (!kyv_pinpad::common::codec::MessageCodec::encode(std::move(message), out)) {
        throw std::runtime_error("the message does not encode");
    }
    return Bytes(out.bytes().begin(), out.bytes().end());
}

}  // namespace pinpad_test
