// Frames byte for byte, the decoder's buffering and error order, and the
// bounded handling of lengths and counts announced by a peer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyv_pinpad/common/buffer.hpp"
#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/common/message.hpp"
#include "kyv_pinpad/common/token.hpp"
#include "message_helpers.hpp"
#include "testing/in_child.hpp"
#include "testing/refused_calls.hpp"

namespace {

using kyv_pinpad::common::ByteBuffer;
using kyv_pinpad::common::codec::BodyError;
using kyv_pinpad::common::codec::Error;
using kyv_pinpad::common::codec::MessageCodec;
using kyv_pinpad::common::message::InfoRequest;
using kyv_pinpad::common::message::InfoResponse;
using kyv_pinpad::common::message::Message;
using kyv_pinpad::common::message::PinMultipleRequest;
using kyv_pinpad::common::message::PinMultipleResponse;
using kyv_pinpad::common::message::PinSingleRequest;
using kyv_pinpad::common::message::PinSingleResponse;
using kyv_pinpad::common::message::TokenMap;
using kyv_pinpad::common::token::TokenFlags;
using kyv_pinpad::common::token::TokenInfo;
using pinpad_test::as;
using pinpad_test::Bytes;

// Builds a SecretString from a moved string, so PIN fields can be set from literals.
support::SecretString secret(std::string text) { return support::SecretString(std::move(text)); }

// Encodes into an empty buffer and copies out what it holds. An encode failure is recorded as a
// test failure, and the buffer's contents are returned as they are.
Bytes encoded(Message message) {
    ByteBuffer out;
    auto result = MessageCodec::encode(std::move(message), out);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return Bytes(out.bytes().begin(), out.bytes().end());
}

ByteBuffer buffer_of(const Bytes& bytes) {
    ByteBuffer buffer;
    buffer.append(bytes);
    return buffer;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The six-byte header these tests build: signature, then version, each sent low byte first, then
// the body size low byte first. A size of 19 gives 0x13, 0x00.
Bytes header(std::uint16_t size) {
    return {0x34, 0x12, 0x01, 0x00, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
}

// Little-endian; the tests use it for variant indices and token flags.
Bytes u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Little-endian over eight bytes; string lengths and map counts have this width.
Bytes u64(std::uint64_t v) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return bytes;
}

// An eight-byte length followed by the raw bytes with no terminator, so "abc" takes 11 bytes.
Bytes str(const std::string& text) { return concat({u64(text.size()), Bytes(text.begin(), text.end())}); }

// A frame around `body`, its size taken from the body.
Bytes frame(const Bytes& body) { return concat({header(static_cast<std::uint16_t>(body.size())), body}); }

// Expects exactly one complete frame: decoding succeeds, yields a message and leaves the buffer
// empty, so no trailing bytes were left over.
Message decode_one(const Bytes& bytes) {
    ByteBuffer in = buffer_of(bytes);
    auto decoded = MessageCodec::decode(in);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(decoded->has_value());
    EXPECT_TRUE(in.empty());
    return std::move(**decoded);
}

struct WireCase {
    const char* name;
    std::function<Message()> make;
    Bytes wire;
};

// The worked cases give their bytes by hand, and the rest build them from the helpers. For
// example, the empty PinMultipleRequest body is 12 bytes: 4 for index 0 and 8 for a count of zero.
TEST(MessageCodec, FramesAreEncodedByteForByteAndDecodeBack) {
    const std::vector<WireCase> cases = {
        {"worked PinSingleRequest",
         [] { return Message(PinSingleRequest{TokenInfo("abc", TokenFlags{0x20000})}); },
         {0x34, 0x12, 0x01, 0x00, 0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00, 0x00, 0x02, 0x00}},
        {"worked InfoResponse",
         [] { return Message(InfoResponse{}); },
         {0x34, 0x12, 0x01, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00}},
        {"worked empty PinMultipleRequest",
         [] { return Message(PinMultipleRequest{}); },
         {0x34, 0x12, 0x01, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"PinMultipleRequest with one entry",
         [] {
             // The body is index 0, a count of 1, and then for each entry the key, the label and
             // the flags.
             return Message(PinMultipleRequest{{{"SN1", TokenInfo("tok", TokenFlags{0x10000})}}});
         },
         frame(concat({u32(0), u64(1), str("SN1"), str("tok"), u32(0x10000)}))},
        {"PinMultipleResponse",
         [] {
             return Message(PinMultipleResponse{"SN1", secret("1234")});
         },
         frame(concat({u32(1), str("SN1"), str("1234")}))},
        {"PinSingleResponse", [] { return Message(PinSingleResponse{secret("0000")}); },
         frame(concat({u32(3), str("0000")}))},
        {"InfoRequest", [] { return Message(InfoRequest{"Entered wrong PIN"}); },
         frame(concat({u32(4), str("Entered wrong PIN")}))},
        {"empty label", [] { return Message(PinSingleRequest{TokenInfo("", TokenFlags{})}); },
         frame(concat({u32(2), u64(0), u32(0)}))},
        {"empty PIN", [] { return Message(PinSingleResponse{secret("")}); }, frame(concat({u32(3), u64(0)}))},
        {"empty info text", [] { return Message(InfoRequest{""}); }, frame(concat({u32(4), u64(0)}))},
        {"non-ASCII label", [] { return Message(PinSingleRequest{TokenInfo("Токен", TokenFlags{})}); },
         frame(concat({u32(2), str("Токен"), u32(0)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.make()), c.wire);
        // Decoding and encoding again gives the same bytes: nothing is lost.
        EXPECT_EQ(encoded(decode_one(c.wire)), c.wire);
    }
}

// Checks decoded field values directly, including an empty PIN and empty info text, not only
// re-encoded bytes.
TEST(MessageCodec, DecodedFieldsMatchTheWire) {
    auto single = decode_one(frame(concat({u32(2), str("abc"), u32(0x20000)})));
    ASSERT_NE(single.get_if<PinSingleRequest>(), nullptr);
    EXPECT_EQ(as<PinSingleRequest>(single).token, TokenInfo("abc", TokenFlags{0x20000}));

    auto pair = decode_one(frame(concat({u32(1), str("SN"), str("")})));
    ASSERT_NE(pair.get_if<PinMultipleResponse>(), nullptr);
    EXPECT_EQ(as<PinMultipleResponse>(pair).key, "SN");
    EXPECT_TRUE(as<PinMultipleResponse>(pair).pin.empty());

    auto info = decode_one(frame(concat({u32(4), str("")})));
    ASSERT_NE(info.get_if<InfoRequest>(), nullptr);
    EXPECT_EQ(as<InfoRequest>(info).text, "");
}

// encode appends after the bytes already buffered and leaves them as they were.
TEST(MessageCodec, EncodeAppendsOneFrameAfterWhatIsBuffered) {
    ByteBuffer out;
    out.append(Bytes{0xaa, 0xbb});
    ASSERT_TRUE(MessageCodec::encode(Message(InfoResponse{}), out).has_value());
    EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()),
              concat({Bytes{0xaa, 0xbb}, Bytes{0x34, 0x12, 0x01, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00}}));
}

// Every prefix of a frame decodes to success with no message and leaves the buffer untouched. Only
// the last byte yields the message and empties the buffer.
TEST(MessageCodec, BytesArrivingOneByOneGiveTheMessageOnlyWithTheLastByte) {
    const Bytes wire = encoded(Message(PinSingleRequest{TokenInfo("abc", TokenFlags{0x20000})}));
    ByteBuffer in;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        in.append(Bytes{wire[i]});
        auto decoded = MessageCodec::decode(in);
        ASSERT_TRUE(decoded.has_value()) << "byte " << i;
        if (i + 1 < wire.size()) {
            EXPECT_FALSE(decoded->has_value()) << "byte " << i;
            EXPECT_EQ(in.size(), i + 1) << "nothing is removed before the frame is complete";
        } else {
            ASSERT_TRUE(decoded->has_value());
            EXPECT_EQ(as<PinSingleRequest>(**decoded).token.label, "abc");
            EXPECT_TRUE(in.empty());
        }
    }
}

// Five bytes give "no message yet" even though the signature is already wrong. The header is
// checked only once all six bytes are present.
TEST(MessageCodec, HeaderBecomesReadableWithTheSixthByte) {
    const Bytes bad = {0x35, 0x12, 0x01, 0x00, 0x04, 0x00};
    ByteBuffer in = buffer_of(Bytes(bad.begin(), bad.begin() + 5));
    auto five = MessageCodec::decode(in);
    ASSERT_TRUE(five.has_value());
    EXPECT_FALSE(five->has_value());
    in.append(Bytes{bad[5]});
    auto six = MessageCodec::decode(in);
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().kind(), Error::Kind::WrongSignature);
}

// Each decode removes exactly one frame. A decode on an empty buffer is success with no message,
// not an error.
TEST(MessageCodec, TwoFramesInOneReadAreDecodedOneAfterTheOther) {
    const Bytes first = encoded(Message(InfoRequest{"one"}));
    const Bytes second = encoded(Message(PinSingleResponse{secret("two")}));
    ByteBuffer in = buffer_of(concat({first, second}));

    auto a = MessageCodec::decode(in);
    ASSERT_TRUE(a.has_value() && a->has_value());
    EXPECT_EQ(as<InfoRequest>(**a).text, "one");
    EXPECT_EQ(Bytes(in.bytes().begin(), in.bytes().end()), second) << "the second frame stays buffered";

    auto b = MessageCodec::decode(in);
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ(as<PinSingleResponse>(**b).pin.view(), "two");
    EXPECT_TRUE(in.empty());

    auto c = MessageCodec::decode(in);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->has_value());
}

// Sixteen bytes are the 6 header bytes plus 10 of the 19 body bytes. The decoder reserves room for
// at least the 9 missing bytes.
TEST(MessageCodec, IncompleteBodyRemovesNothingAndReservesTheRest) {
    const Bytes wire = encoded(Message(PinSingleRequest{TokenInfo("abc", TokenFlags{0x20000})}));
    ByteBuffer in = buffer_of(Bytes(wire.begin(), wire.begin() + 16));  // header of 19 and 10 body bytes
    auto decoded = MessageCodec::decode(in);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->has_value());
    EXPECT_EQ(in.size(), 16u);
    EXPECT_GE(in.spare_capacity(), 9u) << "room for the rest of the frame";
}

struct HeaderCase {
    Bytes header;
    Error::Kind kind;
    std::uint16_t value;
    const char* text;
};

// The signature is checked first: the third case has both fields wrong and reports the signature.
// The fourth has a wrong version with a body size of 0, and the version is still reported. A
// failed header removes nothing from the buffer.
TEST(MessageCodec, WrongHeaderFieldsAreReportedSignatureFirstAndNothingIsRemoved) {
    const std::vector<HeaderCase> cases = {
        {{0x35, 0x12, 0x01, 0x00, 0x04, 0x00},
         Error::Kind::WrongSignature,
         0x1235,
         "Wrong message header signature: expected 0x1234, actual: 0x1235"},
        {{0x34, 0x12, 0x02, 0x00, 0x04, 0x00},
         Error::Kind::WrongVersion,
         0x0002,
         "Wrong message header version: expected: 0x0001, actual: 0x0002"},
        {{0xff, 0x00, 0x02, 0x00, 0x04, 0x00},
         Error::Kind::WrongSignature,
         0x00ff,
         "Wrong message header signature: expected 0x1234, actual: 0x00ff"},
        {{0x34, 0x12, 0xcd, 0xab, 0x00, 0x00},
         Error::Kind::WrongVersion,
         0xabcd,
         "Wrong message header version: expected: 0x0001, actual: 0xabcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A four-byte body holding an InfoResponse index follows the header, so only the header
        // fields differ from a valid frame.
        const Bytes wire = concat({c.header, u32(5)});
        ByteBuffer in = buffer_of(wire);
        auto decoded = MessageCodec::decode(in);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind(), c.kind);
        EXPECT_EQ(
            c.kind == Error::Kind::WrongSignature ? decoded.error().signature_err() : decoded.error().version_err(),
            c.value);
        EXPECT_EQ(decoded.error().message(), c.text);
        EXPECT_EQ(decoded.error().source(), nullptr);
        EXPECT_EQ(in.size(), wire.size());
    }
}

struct BodyCase {
    const char* name;
    Bytes body;
    BodyError::Kind kind;
    const char* text;
};

TEST(MessageCodec, BadBodiesFailAndTheirFrameIsGone) {
    const std::vector<BodyCase> cases = {
        {"variant index 6", u32(6), BodyError::Kind::InvalidVariantIndex,
         "Deserialize message error: invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"variant index u32 max", u32(0xffffffff), BodyError::Kind::InvalidVariantIndex,
         "Deserialize message error: invalid value: integer `4294967295`, expected variant index 0 <= i < 6"},
        {"empty body", {}, BodyError::Kind::UnexpectedEnd, nullptr},
        {"index cut short", {0x02, 0x00}, BodyError::Kind::UnexpectedEnd, nullptr},
        {"label length cut short", concat({u32(2), Bytes{0x03, 0x00, 0x00}}), BodyError::Kind::UnexpectedEnd, nullptr},
        {"flags missing", concat({u32(2), str("abc")}), BodyError::Kind::UnexpectedEnd, nullptr},
        {"flags cut short", concat({u32(2), str("abc"), Bytes{0x00, 0x00}}), BodyError::Kind::UnexpectedEnd, nullptr},
        {"string length one beyond the body", concat({u32(4), u64(4), Bytes{'a', 'b', 'c'}}),
         BodyError::Kind::LengthBeyondBody, nullptr},
        // Were this length allocated before it is checked, the allocation
        // would fail (a terabyte) or take all memory.
        {"string length of a terabyte", concat({u32(3), u64(1ull << 40), Bytes{'x'}}),
         BodyError::Kind::LengthBeyondBody, nullptr},
        {"string length u64 max", concat({u32(3), u64(~0ull)}), BodyError::Kind::LengthBeyondBody, nullptr},
        // A count that reserved its entries up front would ask for exabytes.
        {"map count without entries", concat({u32(0), u64(1ull << 60)}), BodyError::Kind::UnexpectedEnd, nullptr},
        {"map entry cut short", concat({u32(0), u64(2), str("k"), str("label"), u32(0), str("k2")}),
         BodyError::Kind::UnexpectedEnd, nullptr},
        {"PIN not UTF-8", concat({u32(3), u64(2), Bytes{0xc3, 0x28}}), BodyError::Kind::InvalidUtf8, nullptr},
        {"key not UTF-8", concat({u32(1), u64(1), Bytes{0xff}, str("1")}), BodyError::Kind::InvalidUtf8, nullptr},
    };
    // A valid InfoResponse frame follows each bad one. Its decoding shows that the failed decode
    // dropped exactly the bad frame's announced size.
    const Bytes next = encoded(Message(InfoResponse{}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer in = buffer_of(concat({frame(c.body), next}));
        auto decoded = MessageCodec::decode(in);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind(), Error::Kind::DeserializeMessageBody);
        EXPECT_EQ(decoded.error().description(), "Error :: DeserializeMessageBody");
        ASSERT_NE(decoded.error().source(), nullptr);
        // The BodyError cause is read through source_as. The outer message is always the fixed
        // prefix followed by the cause's message.
        const auto* cause = decoded.error().source_as<BodyError>();
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->kind(), c.kind);
        EXPECT_EQ(decoded.error().message(), "Deserialize message error: " + cause->message());
        // A null text means only the kind and the prefixed form are checked.
        if (c.text != nullptr) {
            EXPECT_EQ(decoded.error().message(), c.text);
        }
        // The bad frame is gone; the next one decodes.
        EXPECT_EQ(Bytes(in.bytes().begin(), in.bytes().end()), next);
        auto after = MessageCodec::decode(in);
        ASSERT_TRUE(after.has_value() && after->has_value());
        EXPECT_NE((*after)->get_if<InfoResponse>(), nullptr);
    }
}

// Bytes after a complete body are dropped along with the frame, and decode_one's check for an
// empty buffer shows they are gone. The second frame is index 5 followed by one extra byte.
TEST(MessageCodec, TrailingBodyBytesAreIgnored) {
    auto message = decode_one(frame(concat({u32(3), str("1234"), Bytes{0xde, 0xad, 0xbe, 0xef}})));
    ASSERT_NE(message.get_if<PinSingleResponse>(), nullptr);
    EXPECT_EQ(as<PinSingleResponse>(message).pin.view(), "1234");

    auto info = decode_one(frame(concat({u32(5), Bytes{0x01}})));
    EXPECT_NE(info.get_if<InfoResponse>(), nullptr);
}

// Entries are read in order, and a repeated key replaces the earlier one. The map then holds two
// keys, and "SN" keeps the later label and flags.
TEST(MessageCodec, DuplicateMapKeysKeepTheLaterEntry) {
    auto message = decode_one(frame(concat({u32(0), u64(3), str("SN"), str("first"), u32(0), str("other"), str("o"),
                                            u32(0), str("SN"), str("second"), u32(0x40000)})));
    const auto* request = message.get_if<PinMultipleRequest>();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->tokens.size(), 2u);
    EXPECT_EQ(request->tokens.at("SN"), TokenInfo("second", TokenFlags{0x40000}));
    EXPECT_EQ(request->tokens.at("other").label, "o");
}

// A text of 65535 - 12 characters makes a body of 4 + 8 + 65523 = 65535, the largest size the
// field holds. One more character makes 65536, which is refused before anything is written, so the
// buffer stays empty.
TEST(MessageCodec, BodyTooLongForTheSizeFieldIsRefusedBeforeWriting) {
    ByteBuffer out;
    auto longest = MessageCodec::encode(Message(InfoRequest{std::string(65535 - 12, 'x')}), out);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(out.size(), 6u + 65535u);

    ByteBuffer refused;
    auto result = MessageCodec::encode(Message(InfoRequest{std::string(65535 - 11, 'x')}), refused);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::MessageSizeDeter);
    EXPECT_EQ(result.error().message(),
              "Determining the message size error: message body of 65536 bytes is larger than the 65535 bytes a "
              "frame can carry");
    EXPECT_TRUE(refused.empty());
}

// Each map entry costs 8 + key + 8 + label + 4 bytes, so "k1" with "ab" is 24. The request adds 4
// for the index and 8 for the count.
TEST(MessageCodec, BodySizesFollowTheFieldWidths) {
    TokenMap tokens = {{"k1", TokenInfo("ab", {})}, {"key2", TokenInfo("", {})}};
    EXPECT_EQ(*MessageCodec::body_size(Message(PinMultipleRequest{tokens})),
              4u + 8u + (8 + 2 + 8 + 2 + 4) + (8 + 4 + 8 + 0 + 4));
    EXPECT_EQ(*MessageCodec::body_size(Message(PinMultipleResponse{"abc", secret("12")})), 4u + 8 + 3 + 8 + 2);
    EXPECT_EQ(*MessageCodec::body_size(Message(PinSingleRequest{TokenInfo("abc", {})})), 4u + 8 + 3 + 4);
    EXPECT_EQ(*MessageCodec::body_size(Message(PinSingleResponse{secret("1234")})), 4u + 8 + 4);
    EXPECT_EQ(*MessageCodec::body_size(Message(InfoRequest{"hi"})), 4u + 8 + 2);
    EXPECT_EQ(*MessageCodec::body_size(Message(InfoResponse{})), 4u);
}

TEST(CodecError, TextsCausesAndDescriptions) {
    struct Case {
        Error error;
        const char* text;
        const char* description;
        bool has_cause;
    };
    const std::vector<Case> cases = {
        {Error::serialize_message_header(BodyError::unexpected_end()),
         "Serialize message header error: unexpected end of the message body", "Error :: SerializeMessageHeader", true},
        {Error::serialize_message_body(BodyError::unexpected_end()),
         "Serialize message error: unexpected end of the message body", "Error :: SerializeMessageBody", true},
        {Error::deserialize_message_header(BodyError::unexpected_end()),
         "Deserialize message header error: unexpected end of the message body", "Error :: DeserializeMessageHeader",
         true},
        {Error::deserialize_message_body(BodyError::invalid_variant_index(7)),
         "Deserialize message error: invalid value: integer `7`, expected variant index 0 <= i < 6",
         "Error :: DeserializeMessageBody", true},
        {Error::message_size_deter(BodyError::body_too_large(70000)),
         "Determining the message size error: message body of 70000 bytes is larger than the 65535 bytes a frame "
         "can carry",
         "Error :: MessageSizeDeter", true},
        {Error::wrong_signature(0), "Wrong message header signature: expected 0x1234, actual: 0x0000",
         "Error :: WrongSignature", false},
        {Error::wrong_version(0xffff), "Wrong message header version: expected: 0x0001, actual: 0xffff",
         "Error :: WrongVersion", false},
        {Error::io(support::IoError(32)), "IO error: Broken pipe", "Error :: IO", true},
    };
    // substr(9) removes the "Error :: " prefix from the description, leaving the member name that
    // the debug form must start with.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.source() != nullptr, c.has_cause);
        // The debug form starts with the member name.
        EXPECT_EQ(c.error.debug().rfind(std::string(c.description).substr(9), 0), 0u) << c.error.debug();
    }
    // The debug form prints the field in decimal: 0x1235 appears as 4661.
    EXPECT_EQ(Error::wrong_signature(0x1235).debug(), "WrongSignature { signature_err: 4661 }");
}

// 0x40000 gives the locked warning, 0x20000 the last-try warning and 0x10000 the wrong-attempt
// warning, always in that order. Other bits are ignored: 0xfff8ffff sets every bit but those three
// and gives none, and 0x40004 gives only the locked warning.
TEST(TokenFlags, WarningsFollowTheSetPinBitsMostSeriousFirst) {
    const std::string locked = "Token is locked";
    const std::string final_try = "Last PIN attempt, supplying an incorrect user PIN will cause token to become locked";
    const std::string count_low = "Previous PIN attempt was wrong";
    const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> cases = {
        {0, {}},
        {0x4, {}},
        {0x10000, {count_low}},
        {0x20000, {final_try}},
        {0x40000, {locked}},
        {0x30000, {final_try, count_low}},
        {0x70000, {locked, final_try, count_low}},
        {0xfff8ffff, {}},
        {0x40004, {locked}},
    };
    for (const auto& [bits, expected] : cases) {
        SCOPED_TRACE(bits);
        const auto warnings = TokenFlags{bits}.warnings();
        EXPECT_EQ(std::vector<std::string>(warnings.begin(), warnings.end()), expected);
    }
}

// Names are checked in the order of their variant indices 0 to 5, which are the indices the frames
// above carry.
TEST(PinpadMessage, VariantNamesInWireOrder) {
    EXPECT_EQ(Message(PinMultipleRequest{}).name(), "PinMultipleRequest");
    EXPECT_EQ(Message(PinMultipleResponse{}).name(), "PinMultipleResponse");
    EXPECT_EQ(Message(PinSingleRequest{}).name(), "PinSingleRequest");
    EXPECT_EQ(Message(PinSingleResponse{}).name(), "PinSingleResponse");
    EXPECT_EQ(Message(InfoRequest{}).name(), "InfoRequest");
    EXPECT_EQ(Message(InfoResponse{}).name(), "InfoResponse");
    EXPECT_EQ(Message(InfoResponse{}).index(), 5u);
}

// consume zeroes the consumed bytes in place. Making room moves the live bytes to the front and
// zeroes the old tail. With 8 bytes and 6 consumed, "!!" moves to offsets 0 and 1, and offsets 2
// to 7 become zero.
TEST(ByteBuffer, ConsumedAndMovedBytesAreWiped) {
    ByteBuffer buffer;
    buffer.reserve(64);
    buffer.append(Bytes{'s', 'e', 'c', 'r', 'e', 't', '!', '!'});
    const std::uint8_t* first = buffer.data();
    buffer.consume(6);
    // The consumed bytes are still inside the buffer's own block.
    EXPECT_EQ(Bytes(first, first + 6), Bytes(6, 0));
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), (Bytes{'!', '!'}));

    // Making room moves the two bytes to the front and wipes their old place.
    const std::size_t room = buffer.spare_capacity();
    // The request exceeds the spare room but fits in the 64 bytes reserved, so the buffer compacts
    // within its block, and data() is again the block's start.
    buffer.reserve(room + 3);
    EXPECT_EQ(buffer.data(), first);
    EXPECT_EQ(Bytes(first, first + 8), (Bytes{'!', '!', 0, 0, 0, 0, 0, 0}));
}

// Growing past its pages, the buffer takes the buffered bytes to bigger ones
// and wipes all of the old: the consumed front, the bytes it took along and
// the spare room a read filled without a commit.
TEST(ByteBuffer, ReallocationWipesThePagesItLeaves) {
    // The whole check runs in a child process through in_child.
    testing_support::in_child([] {
        ByteBuffer buffer;
        buffer.append(Bytes{'s', 'e', 'c', 'r', 'e', 't', '!', '!'});
        buffer.consume(6);
        const std::span<std::uint8_t> room = buffer.spare();
        // The spare room is filled without a commit. These bytes are not part of the buffer's
        // contents, yet they must also be wiped when the buffer moves.
        std::fill(room.begin(), room.end(), 'x');
        // data() points past the 6 consumed bytes, so stepping back 6 gives the block's start.
        const std::uint8_t* old = buffer.data() - 6;
        // The length covers the 6 consumed bytes, the 2 live ones and all the spare room.
        const std::size_t length = 8 + room.size();
        testing_support::keep_mapped(old);

        const Bytes more(length, 'n');
        // Appending that many bytes cannot fit in the spare room, so the buffer must move to a new
        // block.
        buffer.append(more);
        ASSERT_NE(buffer.data(), old);
        Bytes expected{'!', '!'};
        expected.insert(expected.end(), more.begin(), more.end());
        EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), expected);
        EXPECT_EQ(Bytes(old, old + length), Bytes(length, 0));
    });
}

}  // namespace
