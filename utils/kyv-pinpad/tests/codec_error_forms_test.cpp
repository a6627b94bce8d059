// Every member of the PIN pad codec's error types with its display text, debug form, description
// and cause: the texts that callers print and that must not change when the
// error plumbing does.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kyv_pinpad/common/codec.hpp"
#include "support/error.hpp"
#include "testing/error_forms.hpp"

namespace {

using Form = testing_support::ErrorForm;
using testing_support::box;

using kyv_pinpad::common::codec::BodyError;
using kyv_pinpad::common::codec::Error;

// Each entry pairs one boxed error with its display text, debug form, description, and whether it
// has a cause. The BodyError members and the two header-field errors have none, while every
// wrapping Error member and IO has one. The display text shows numbers as written, such as 0xbeef
// in hex, but the debug form prints the same field in decimal, 48879. A wrapper's debug form nests
// its cause's debug form, for example DeserializeMessageBody around LengthBeyondBody with length 9
// and remaining 2.
std::vector<Form> forms() {
    return {
        {box(BodyError::unexpected_end()), "unexpected end of the message body", "UnexpectedEnd",
         "BodyError :: UnexpectedEnd", false},
        {box(BodyError::length_beyond_body(70000, 12)),
         "length 70000 is larger than the 12 bytes left in the message body",
         "LengthBeyondBody { length: 70000, remaining: 12 }", "BodyError :: LengthBeyondBody", false},
        {box(BodyError::invalid_utf8()), "string is not valid UTF-8", "InvalidUtf8", "BodyError :: InvalidUtf8", false},
        {box(BodyError::invalid_variant_index(6)), "invalid value: integer `6`, expected variant index 0 <= i < 6",
         "InvalidVariantIndex { index: 6 }", "BodyError :: InvalidVariantIndex", false},
        {box(BodyError::body_too_large(65542)),
         "message body of 65542 bytes is larger than the 65535 bytes a frame can carry", "BodyTooLarge { size: 65542 }",
         "BodyError :: BodyTooLarge", false},
        {box(Error::serialize_message_header(BodyError::unexpected_end())),
         "Serialize message header error: unexpected end of the message body",
         "SerializeMessageHeader { source: UnexpectedEnd }", "Error :: SerializeMessageHeader", true},
        {box(Error::serialize_message_body(BodyError::invalid_utf8())),
         "Serialize message error: string is not valid UTF-8", "SerializeMessageBody { source: InvalidUtf8 }",
         "Error :: SerializeMessageBody", true},
        {box(Error::deserialize_message_header(BodyError::unexpected_end())),
         "Deserialize message header error: unexpected end of the message body",
         "DeserializeMessageHeader { source: UnexpectedEnd }", "Error :: DeserializeMessageHeader", true},
        {box(Error::deserialize_message_body(BodyError::length_beyond_body(9, 2))),
         "Deserialize message error: length 9 is larger than the 2 bytes left in the message body",
         "DeserializeMessageBody { source: LengthBeyondBody { length: 9, remaining: 2 } }",
         "Error :: DeserializeMessageBody", true},
        {box(Error::message_size_deter(BodyError::body_too_large(70000))),
         "Determining the message size error: message body of 70000 bytes is larger than the 65535 bytes a frame can carry",
         "MessageSizeDeter { source: BodyTooLarge { size: 70000 } }", "Error :: MessageSizeDeter", true},
        {box(Error::wrong_signature(0xbeef)), "Wrong message header signature: expected 0x1234, actual: 0xbeef",
         "WrongSignature { signature_err: 48879 }", "Error :: WrongSignature", false},
        {box(Error::wrong_version(2)), "Wrong message header version: expected: 0x0001, actual: 0x0002",
         "WrongVersion { version_err: 2 }", "Error :: WrongVersion", false},
        {box(Error::io(support::IoError(EPIPE))), "IO error: Broken pipe",
         "IO { source: Os { code: 32, message: \"Broken pipe\" } }", "Error :: IO", true},
    };
}

// One test checks every entry in the list through expect_error_forms.
TEST(ErrorForms, EveryMemberKeepsItsTexts) { testing_support::expect_error_forms(forms()); }

}  // namespace
