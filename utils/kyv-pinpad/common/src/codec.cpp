/*
 * Turns messages into frames and frames back into messages. A frame is a header of three
 * little-endian u16 fields (signature, version and body size) followed by a body. The body starts
 * with the u32 variant index and then holds that variant's fields: integers are little-endian,
 * strings are a u64 length followed by their UTF-8 bytes, and token maps are a u64 count followed
 * by key and token pairs. Encoding first measures the body with body_size, so the header can carry
 * its size and the buffer grows only once. Decoding returns an empty optional until a whole frame
 * is buffered, then consumes that frame.
 */
#include "kyv_pinpad/common/codec.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/text.hpp"

namespace kyv_pinpad::common::codec {

using message::Message;
using support::Result;
using support::unexpected;

namespace {

// Reads the fields of one body, front to back.
class BodyReader {
public:
    // `rest_` is the part of the body not yet read; each read moves its start past the bytes it
    // took.
    explicit BodyReader(std::span<const std::uint8_t> body) : rest_(body) {}

    // A 4-byte field: the bytes 05 00 00 00 read as 5.
    Result<std::uint32_t, BodyError> u32() {
        auto value = fixed(4);
        if (!value) {
            return unexpected(value.error());
        }
        return static_cast<std::uint32_t>(*value);
    }

    Result<std::uint64_t, BodyError> u64() { return fixed(8); }

    // A length-prefixed UTF-8 string. The length is checked against the bytes
    // left before anything is allocated.
    Result<std::string, BodyError> string() {
        return string_bytes().transform([](std::string_view bytes) { return std::string(bytes); });
    }

    // The bytes of a length-prefixed UTF-8 string, where they lie in the body.
    Result<std::string_view, BodyError> string_bytes() {
        auto length = u64();
        if (!length) {
            return unexpected(length.error());
        }
        // The length is a u64 on the wire, and it is compared with rest_.size() before the cast,
        // so a length too large for size_t is not truncated into a small one.
        if (*length > rest_.size()) {
            return unexpected(BodyError::length_beyond_body(*length, rest_.size()));
        }
        const auto count = static_cast<std::size_t>(*length);
        // The view points into the body, so it is valid only as long as the body bytes are.
        const std::string_view bytes(reinterpret_cast<const char*>(rest_.data()), count);
        if (!support::is_valid_utf8(bytes)) {
            return unexpected(BodyError::invalid_utf8());
        }
        // `rest_` moves past the string only after its UTF-8 has been checked.
        rest_ = rest_.subspan(count);
        return bytes;
    }

    // A string copied straight from the body (which the stream wipes) into
    // secure memory.
    Result<support::SecretString, BodyError> secret() {
        return string_bytes().transform([](std::string_view bytes) { return support::SecretString(bytes); });
    }

    Result<token::TokenInfo, BodyError> token_info() {
        // A token is its label string followed by its u32 flags word, which is kept as sent, with
        // no masking.
        auto label = string();
        if (!label) {
            return unexpected(label.error());
        }
        auto flags = u32();
        if (!flags) {
            return unexpected(flags.error());
        }
        return token::TokenInfo(std::move(*label), token::TokenFlags{*flags});
    }

    Result<message::TokenMap, BodyError> token_map() {
        auto count = u64();
        if (!count) {
            return unexpected(count.error());
        }
        message::TokenMap map;
        // The count comes from the peer, so the up-front reservation is capped at kMaxMapReserve.
        // A count larger than the body can hold still fails with unexpected_end once the bytes run
        // out.
        map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxMapReserve)));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto key = string();
            if (!key) {
                return unexpected(key.error());
            }
            auto info = token_info();
            if (!info) {
                return unexpected(info.error());
            }
            // A key sent twice: the later entry wins.
            map.insert_or_assign(std::move(*key), std::move(*info));
        }
        return map;
    }

private:
    // Assembles `width` bytes little-endian, the first byte lowest: 34 12 with width 2 gives
    // 0x1234.
    Result<std::uint64_t, BodyError> fixed(std::size_t width) {
        if (rest_.size() < width) {
            return unexpected(BodyError::unexpected_end());
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint64_t>(rest_[i]) << (8 * i);
        }
        rest_ = rest_.subspan(width);
        return value;
    }

    std::span<const std::uint8_t> rest_;
};

// Sets `out` to the message `M` of the one field `field`, or fails with the
// field's error, `out` unchanged.
template <class M, class Field>
Result<void, BodyError> emplace_message(std::optional<Message>& out, Result<Field, BodyError> field) {
    // On failure the field's error passes through, and `out` keeps whatever it held.
    if (!field) {
        return unexpected(field.error());
    }
    out.emplace(M{std::move(*field)});
    return {};
}

// Decodes one body into `out`.
Result<void, BodyError> decode_body(std::span<const std::uint8_t> body, std::optional<Message>& out) {
    BodyReader reader(body);
    auto index = reader.u32();
    if (!index) {
        return unexpected(index.error());
    }
    // The case numbers follow the order of Message's alternatives, which encode_body writes with
    // message.index(): 0 is PinMultipleRequest and 5 is InfoResponse.
    switch (*index) {
        case 0: return emplace_message<message::PinMultipleRequest>(out, reader.token_map());
        // PinMultipleResponse is the one body with two fields, the token key and then the PIN, so
        // it is read field by field here.
        case 1: {
            auto key = reader.string();
            if (!key) {
                return unexpected(key.error());
            }
            auto pin = reader.secret();
            if (!pin) {
                return unexpected(pin.error());
            }
            out.emplace(message::PinMultipleResponse{std::move(*key), std::move(*pin)});
            return {};
        }
        case 2: return emplace_message<message::PinSingleRequest>(out, reader.token_info());
        case 3: return emplace_message<message::PinSingleResponse>(out, reader.secret());
        case 4: return emplace_message<message::InfoRequest>(out, reader.string());
        // InfoResponse carries nothing after its index.
        case 5: out.emplace(message::InfoResponse{}); return {};
        // Any index outside 0 to 5, for example 6, fails with the index in the error.
        default: return unexpected(BodyError::invalid_variant_index(*index));
    }
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Strings carry no terminator: "ab" becomes the u64 2 (eight bytes) followed by 'a' and 'b'.
void put_string(ByteBuffer& out, std::string_view text) {
    out.append_u64(text.size());
    out.append(as_bytes(text));
}

void put_token_info(ByteBuffer& out, const token::TokenInfo& info) {
    put_string(out, info.label);
    out.append_u32(info.flags.bits);
}

constexpr std::size_t kIndexSize = 4;
constexpr std::size_t kLengthSize = 8;
constexpr std::size_t kFlagsSize = 4;

// The encoded size of a TokenInfo: the label "abc" takes 8 + 3 + 4 = 15 bytes.
std::size_t token_info_size(const token::TokenInfo& info) { return kLengthSize + info.label.size() + kFlagsSize; }

void encode_body(const Message& message, ByteBuffer& out) {
    // The index goes first, then the fields in the order BodyReader reads them back; body_size
    // must count exactly these bytes.
    out.append_u32(static_cast<std::uint32_t>(message.index()));
    std::visit(
        [&out](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, message::PinMultipleRequest>) {
                // Map entries go out in the map's iteration order; on decoding, the later of two
                // equal keys wins.
                out.append_u64(payload.tokens.size());
                for (const auto& [key, info] : payload.tokens) {
                    put_string(out, key);
                    put_token_info(out, info);
                }
            } else if constexpr (std::is_same_v<T, message::PinMultipleResponse>) {
                put_string(out, payload.key);
                put_string(out, payload.pin.view());
            } else if constexpr (std::is_same_v<T, message::PinSingleRequest>) {
                put_token_info(out, payload.token);
            } else if constexpr (std::is_same_v<T, message::PinSingleResponse>) {
                put_string(out, payload.pin.view());
            } else if constexpr (std::is_same_v<T, message::InfoRequest>) {
                put_string(out, payload.text);
            } else {
                // An alternative added to Message but not handled above stops the build here.
                static_assert(std::is_same_v<T, message::InfoResponse>);
            }
        },
        message.variant());
}

}  // namespace

const BodyError::Members BodyError::kMembers = {
    {.name = "UnexpectedEnd", .text = "unexpected end of the message body"},
    {.name = "LengthBeyondBody",
     .message =
         [](const BodyError& e) {
             // first_ and second_ hold the numbers a kind reports: LengthBeyondBody with 20 and 8
             // reads "length 20 is larger than the 8 bytes left in the message body".
             return "length " + std::to_string(e.first_) + " is larger than the " + std::to_string(e.second_) +
                    " bytes left in the message body";
         },
     .form = support::DebugForm::Struct,
     .fields = [](const BodyError& e) -> support::DebugFields {
         return {{"length", std::to_string(e.first_)}, {"remaining", std::to_string(e.second_)}};
     }},
    {.name = "InvalidUtf8", .text = "string is not valid UTF-8"},
    {.name = "InvalidVariantIndex",
     .message =
         [](const BodyError& e) {
             // The bound 6 is the number of cases decode_body knows.
             return "invalid value: integer `" + std::to_string(e.first_) + "`, expected variant index 0 <= i < 6";
         },
     .form = support::DebugForm::Struct,
     .fields = [](const BodyError& e) -> support::DebugFields {
         return {{"index", std::to_string(e.first_)}};
     }},
    {.name = "BodyTooLarge",
     .message =
         [](const BodyError& e) {
             return "message body of " + std::to_string(e.first_) + " bytes is larger than the " +
                    std::to_string(kMaxBodySize) + " bytes a frame can carry";
         },
     .form = support::DebugForm::Struct,
     .fields = [](const BodyError& e) -> support::DebugFields {
         return {{"size", std::to_string(e.first_)}};
     }},
};

namespace {

std::string hex4(std::uint16_t value) {
    char text[8];
    // At most four hex digits plus the terminator, so eight chars are enough: 0xabc becomes
    // "0abc".
    static_cast<void>(std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value)));
    return text;
}

}  // namespace

const Error::Members Error::kMembers = {
    {.name = "SerializeMessageHeader", .text = "Serialize message header error", .form = support::DebugForm::Struct},
    {.name = "SerializeMessageBody", .text = "Serialize message error", .form = support::DebugForm::Struct},
    {.name = "DeserializeMessageHeader",
     .text = "Deserialize message header error",
     .form = support::DebugForm::Struct},
    {.name = "DeserializeMessageBody", .text = "Deserialize message error", .form = support::DebugForm::Struct},
    {.name = "MessageSizeDeter", .text = "Determining the message size error", .form = support::DebugForm::Struct},
    {.name = "WrongSignature",
     .message =
         [](const Error& e) {
             // Shows the expected and the received values in hex; the received value is kept in
             // `value_`.
             return "Wrong message header signature: expected 0x" + hex4(kSignature) + ", actual: 0x" + hex4(e.value_);
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"signature_err", std::to_string(e.value_)}};
     }},
    {.name = "WrongVersion",
     .message =
         [](const Error& e) {
             return "Wrong message header version: expected: 0x" + hex4(kVersion) + ", actual: 0x" + hex4(e.value_);
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"version_err", std::to_string(e.value_)}};
     }},
    {.name = "IO", .text = "IO error", .form = support::DebugForm::Struct},
};

void MessageHeader::encode(ByteBuffer& out) const {
    // Three little-endian u16 fields, six bytes in all, in the order decode reads them.
    out.append_u16(signature);
    out.append_u16(version);
    out.append_u16(size);
}

Result<MessageHeader, BodyError> MessageHeader::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        return unexpected(BodyError::unexpected_end());
    }
    // The byte at `at` is the low byte: 0x34 0x12 reads as 0x1234.
    auto u16 = [&bytes](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    return MessageHeader{u16(0), u16(2), u16(4)};
}

Result<std::size_t, BodyError> MessageCodec::body_size(const Message& message) {
    // Mirrors encode_body field for field without writing anything. For example, a
    // PinSingleResponse with the PIN "1234" is 4 (index) + 8 (length) + 4 = 16 bytes, and an
    // InfoResponse is 4.
    const std::size_t payload = std::visit(
        [](const auto& value) -> std::size_t {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, message::PinMultipleRequest>) {
                std::size_t total = kLengthSize;
                for (const auto& [key, info] : value.tokens) {
                    total += kLengthSize + key.size() + token_info_size(info);
                }
                return total;
            } else if constexpr (std::is_same_v<T, message::PinMultipleResponse>) {
                return kLengthSize + value.key.size() + kLengthSize + value.pin.size();
            } else if constexpr (std::is_same_v<T, message::PinSingleRequest>) {
                return token_info_size(value.token);
            } else if constexpr (std::is_same_v<T, message::PinSingleResponse>) {
                return kLengthSize + value.pin.size();
            } else if constexpr (std::is_same_v<T, message::InfoRequest>) {
                return kLengthSize + value.text.size();
            } else {
                return 0;
            }
        },
        message.variant());
    const std::size_t size = kIndexSize + payload;
    // A body over kMaxBodySize fails here, before any byte reaches `out`.
    if (size > kMaxBodySize) {
        return unexpected(BodyError::body_too_large(size));
    }
    return size;
}

Result<void, Error> MessageCodec::encode(Message message, ByteBuffer& out) {
    // `message` is a parameter taken by value, so it is released (and a PIN
    // in it wiped) on every way out.
    auto size = body_size(message);
    if (!size) {
        return unexpected(Error::message_size_deter(size.error()));
    }
    // Header and body together, so `out` grows at most once.
    out.reserve(*size + kHeaderSize);
    // The size reaches this narrowing to the header's u16 only after body_size has checked it.
    MessageHeader{kSignature, kVersion, static_cast<std::uint16_t>(*size)}.encode(out);
    encode_body(message, out);
    return {};
}

Result<std::optional<Message>, Error> MessageCodec::decode(ByteBuffer& in) {
    // Too short even for a header: room for the rest of the header is reserved, and an empty
    // optional means that no whole frame is there yet.
    if (in.size() < kHeaderSize) {
        in.reserve(kHeaderSize - in.size());
        return std::optional<Message>();
    }
    auto header = MessageHeader::decode(in.bytes());
    if (!header) {
        return unexpected(Error::deserialize_message_header(header.error()));
    }
    // Signature and version are checked as soon as the header is in, before waiting for the body,
    // so a stream of wrong bytes fails early.
    if (header->signature != kSignature) {
        return unexpected(Error::wrong_signature(header->signature));
    }
    if (header->version != kVersion) {
        return unexpected(Error::wrong_version(header->version));
    }
    // With a body size of 16, the frame is kHeaderSize + 16 bytes; while fewer are buffered, room
    // for the difference is reserved and an empty optional is returned.
    const std::size_t frame_size = kHeaderSize + header->size;
    if (in.size() < frame_size) {
        in.reserve(frame_size - in.size());
        return std::optional<Message>();
    }
    std::optional<Message> message;
    // The body span lies inside `in`; decode_body copies the strings and secrets it keeps, so they
    // survive when consume wipes the frame.
    auto decoded = decode_body(in.bytes().subspan(kHeaderSize, header->size), message);
    // The frame leaves the buffer whether or not its body decoded.
    in.consume(frame_size);
    if (!decoded) {
        return unexpected(Error::deserialize_message_body(decoded.error()));
    }
    return message;
}

}  // namespace kyv_pinpad::common::codec
