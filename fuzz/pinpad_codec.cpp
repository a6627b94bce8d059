// The PIN pad's frame decoder on arbitrary bytes: frames are taken off the
// front one by one until the bytes run out or a frame is refused. Every
// decoded message encodes again and decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_check.hpp"
#include "kyv_pinpad/common/codec.hpp"

namespace {

using namespace kyv_pinpad::common;
using message::Message;

// Messages match when both hold the same alternative and its fields are equal. Since the indexes
// are equal at this point, b's get_if for the alternative found in a is never null. PIN fields are
// compared through view().
bool same(const Message& a, const Message& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* x = a.get_if<message::PinMultipleRequest>()) {
        return x->tokens == b.get_if<message::PinMultipleRequest>()->tokens;
    }
    if (const auto* x = a.get_if<message::PinMultipleResponse>()) {
        const auto* y = b.get_if<message::PinMultipleResponse>();
        return x->key == y->key && x->pin.view() == y->pin.view();
    }
    if (const auto* x = a.get_if<message::PinSingleRequest>()) {
        return x->token == b.get_if<message::PinSingleRequest>()->token;
    }
    if (const auto* x = a.get_if<message::PinSingleResponse>()) {
        return x->pin.view() == b.get_if<message::PinSingleResponse>()->pin.view();
    }
    if (const auto* x = a.get_if<message::InfoRequest>()) {
        return x->text == b.get_if<message::InfoRequest>()->text;
    }
    return true;  // InfoResponse has no fields
}

// Builds a new message field by field, PINs included as new SecretStrings made from their views.
// The new message is handed to encode, so `decoded` stays intact for the later comparison in same.
Message copy(const Message& m) {
    if (const auto* x = m.get_if<message::PinMultipleRequest>()) {
        return message::PinMultipleRequest{x->tokens};
    }
    if (const auto* x = m.get_if<message::PinMultipleResponse>()) {
        return message::PinMultipleResponse{x->key, support::SecretString(std::string(x->pin.view()))};
    }
    if (const auto* x = m.get_if<message::PinSingleRequest>()) {
        return message::PinSingleRequest{x->token};
    }
    if (const auto* x = m.get_if<message::PinSingleResponse>()) {
        return message::PinSingleResponse{support::SecretString(std::string(x->pin.view()))};
    }
    if (const auto* x = m.get_if<message::InfoRequest>()) {
        return message::InfoRequest{x->text};
    }
    return message::InfoResponse{};
}

// A decoded message must have a name and a body size. Encoding it must fill exactly one frame, and
// decoding that frame must give back the same message and consume every byte.
void check_round_trip(const Message& decoded) {
    FUZZ_CHECK(!decoded.name().empty());
    auto size = codec::MessageCodec::body_size(decoded);
    FUZZ_CHECK(size.has_value());  // it came out of a frame, so it fits one
    ByteBuffer frame;
    auto encoded = codec::MessageCodec::encode(copy(decoded), frame);
    FUZZ_CHECK(encoded.has_value());
    // The frame is the header plus the body; for example, with a body of 10 bytes the frame is
    // kHeaderSize + 10 bytes.
    FUZZ_CHECK(frame.size() == codec::kHeaderSize + *size);
    auto again = codec::MessageCodec::decode(frame);
    FUZZ_CHECK(again.has_value() && again->has_value());
    FUZZ_CHECK(same(decoded, **again));
    FUZZ_CHECK(frame.empty());
}

}  // namespace

// Any kHeaderSize leading bytes must decode as a header, and encoding that header must reproduce
// those same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (size >= codec::kHeaderSize) {
        auto header = codec::MessageHeader::decode(bytes);
        FUZZ_CHECK(header.has_value());
        ByteBuffer out;
        header->encode(out);
        FUZZ_CHECK(out.size() == codec::kHeaderSize);
        FUZZ_CHECK(std::equal(out.bytes().begin(), out.bytes().end(), bytes.begin()));
    }

    ByteBuffer in;
    in.append(bytes);
    // Each pass ends in one of three ways: an error stops the loop, an incomplete frame stops it
    // with the buffer untouched, or a message is checked and the loop continues.
    for (;;) {
        const std::size_t before = in.size();
        auto decoded = codec::MessageCodec::decode(in);
        if (!decoded) {
            kyv_fuzz::check_error_chain(decoded.error());
            break;
        }
        if (!decoded->has_value()) {
            FUZZ_CHECK(in.size() == before);  // an incomplete frame stays
            break;
        }
        // The buffer strictly shrinks with each message, so the loop always ends.
        FUZZ_CHECK(in.size() < before);
        check_round_trip(**decoded);
    }
    return 0;
}
