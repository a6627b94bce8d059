// Framing of PIN pad messages: a 6-byte header of three little-endian u16
// values (signature 0x1234, version 1, body size) and a body of fixed-width
// little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyv_pinpad/common/buffer.hpp"
#include "kyv_pinpad/common/message.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_pinpad::common::codec {

inline constexpr std::uint16_t kSignature = 0x1234;
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 6;
// The size field is 16 bits wide.
inline constexpr std::size_t kMaxBodySize = 0xffff;
// A map's announced entry count reserves room for at most this many entries.
inline constexpr std::size_t kMaxMapReserve = 4096;

// A failure of the body encoder: a field that does not fit the body, or a
// body that has no representation in a frame.
class BodyError final : public support::ModuleError<BodyError> {
public:
    static constexpr std::string_view kTypeName = "BodyError";
    enum class Kind {
        // An index, length or flags value runs past the end of the body.
        UnexpectedEnd,
        // A string announces more bytes than the body has left.
        LengthBeyondBody,
        // String bytes that are not UTF-8.
        InvalidUtf8,
        // A variant index of 6 or more.
        InvalidVariantIndex,
        // A body longer than the size field can express.
        BodyTooLarge,
    };

    static BodyError unexpected_end() { return BodyError(Kind::UnexpectedEnd, 0, 0); }
    static BodyError length_beyond_body(std::uint64_t length, std::uint64_t remaining) {
        return BodyError(Kind::LengthBeyondBody, length, remaining);
    }
    static BodyError invalid_utf8() { return BodyError(Kind::InvalidUtf8, 0, 0); }
    static BodyError invalid_variant_index(std::uint32_t index) {
        return BodyError(Kind::InvalidVariantIndex, index, 0);
    }
    static BodyError body_too_large(std::uint64_t size) { return BodyError(Kind::BodyTooLarge, size, 0); }

private:
    friend ModuleError;
    static const Members kMembers;
    BodyError(Kind kind, std::uint64_t first, std::uint64_t second)
        : ModuleError(kind), first_(first), second_(second) {}

    // LengthBeyondBody: length, remaining; InvalidVariantIndex: index;
    // BodyTooLarge: size.
    std::uint64_t first_;
    std::uint64_t second_;
};

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        SerializeMessageHeader,
        SerializeMessageBody,
        DeserializeMessageHeader,
        DeserializeMessageBody,
        MessageSizeDeter,
        WrongSignature,
        WrongVersion,
        IO,
    };

    static Error serialize_message_header(BodyError source) {
        return {Kind::SerializeMessageHeader, std::move(source)};
    }
    static Error serialize_message_body(BodyError source) { return {Kind::SerializeMessageBody, std::move(source)}; }
    static Error deserialize_message_header(BodyError source) {
        return {Kind::DeserializeMessageHeader, std::move(source)};
    }
    static Error deserialize_message_body(BodyError source) {
        return {Kind::DeserializeMessageBody, std::move(source)};
    }
    static Error message_size_deter(BodyError source) { return {Kind::MessageSizeDeter, std::move(source)}; }
    static Error wrong_signature(std::uint16_t signature_err) { return {Kind::WrongSignature, signature_err}; }
    static Error wrong_version(std::uint16_t version_err) { return {Kind::WrongVersion, version_err}; }
    // Socket read and write failures of the framed stream.
    static Error io(support::IoError source) { return {Kind::IO, std::move(source)}; }

    // The header value read, for WrongSignature and WrongVersion.
    std::uint16_t signature_err() const noexcept { return value_; }
    std::uint16_t version_err() const noexcept { return value_; }

private:
    friend ModuleError;
    static const Members kMembers;
    template <std::derived_from<support::Error> Cause>
    Error(Kind kind, Cause source) : ModuleError(kind, std::move(source)) {}
    Error(Kind kind, std::uint16_t value) : ModuleError(kind), value_(value) {}

    std::uint16_t value_ = 0;
};

struct MessageHeader {
    std::uint16_t signature = kSignature;
    std::uint16_t version = kVersion;
    std::uint16_t size = 0;

    void encode(ByteBuffer& out) const;
    // Reads the first kHeaderSize bytes of `bytes`.
    static support::Result<MessageHeader, BodyError> decode(std::span<const std::uint8_t> bytes);
};

// Stateless: turns messages into frames and frames back into messages.
struct MessageCodec {
    // The number of body bytes `message` encodes to; BodyTooLarge when the
    // size field cannot express it.
    static support::Result<std::size_t, BodyError> body_size(const message::Message& message);

    // Appends exactly one frame. The message is released in any case.
    static support::Result<void, Error> encode(message::Message message, ByteBuffer& out);

    // Removes one complete frame from the front of `in` and returns its
    // message, or returns no message (and removes nothing) while the frame is
    // incomplete. A frame whose body does not decode is removed all the same.
    static support::Result<std::optional<message::Message>, Error> decode(ByteBuffer& in);
};

}  // namespace kyv_pinpad::common::codec
