// The pad's parts that need no terminal: the number parser and the texts of
// its error chain.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialogue.hpp"
#include "errors.hpp"

namespace {

using kyv_pinpad::pad::ClientError;
using kyv_pinpad::pad::HandleError;
using kyv_pinpad::pad::parse_number;
using kyv_pinpad::pad::ParseIntError;

// Each case holds an input line and exactly one expected outcome: the number, or the kind of
// failure; the failure field is read only when the number is absent. White space around the digits
// is trimmed, including the trailing newline and non-ASCII spaces such as U+00A0, U+3000 and
// U+2003. A single leading "+" is accepted, and leading zeros are allowed. White space between
// digits, any "-", a doubled sign and non-ASCII digits are all InvalidDigit. 4294967295 still
// parses, and one more overflows.
TEST(PadNumber, AnswersAreTrimmedOfUnicodeWhiteSpaceAndParsedAsU32) {
    struct Case {
        std::string line;
        std::optional<std::uint32_t> number;
        std::optional<ParseIntError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {"2\n", 2, std::nullopt},
        {"  2  \n", 2, std::nullopt},
        {"+2\n", 2, std::nullopt},
        {"\t+2\r\n", 2, std::nullopt},
        {"\u00a0\u30002\u2003\n", 2, std::nullopt},
        {"007", 7, std::nullopt},
        {"0", 0, std::nullopt},
        {"4294967295", 4294967295u, std::nullopt},
        {"", std::nullopt, ParseIntError::Kind::Empty},
        {"\n", std::nullopt, ParseIntError::Kind::Empty},
        {" \u3000 ", std::nullopt, ParseIntError::Kind::Empty},
        {"+", std::nullopt, ParseIntError::Kind::InvalidDigit},
        {"-2", std::nullopt, ParseIntError::Kind::InvalidDigit},
        {"-", std::nullopt, ParseIntError::Kind::InvalidDigit},
        {"++2", std::nullopt, ParseIntError::Kind::InvalidDigit},
        {"2 2", std::nullopt, ParseIntError::Kind::InvalidDigit},
        {"two", std::nullopt, ParseIntError::Kind::InvalidDigit},
        {"\u0663", std::nullopt, ParseIntError::Kind::InvalidDigit},  // an Arabic-Indic digit
        {"4294967296", std::nullopt, ParseIntError::Kind::PosOverflow},
        {"99999999999999999999", std::nullopt, ParseIntError::Kind::PosOverflow},
        // Digits are checked as they come: the overflow comes first here.
        {"99999999999x", std::nullopt, ParseIntError::Kind::PosOverflow},
        {"9x9999999999", std::nullopt, ParseIntError::Kind::InvalidDigit},
    };
    for (const auto& c : cases) {
        // Labels any failure with the input line, so the failing row of the table can be found.
        SCOPED_TRACE(c.line);
        auto parsed = parse_number(c.line);
        if (c.number) {
            // ASSERT stops this case before `*parsed` is read when no value came back; the
            // streamed error text shows why the parse failed.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(*parsed, *c.number);
        } else {
            // The streamed `*parsed` is evaluated only when the assertion fails, that is, only
            // when a value is present.
            ASSERT_FALSE(parsed.has_value()) << *parsed;
            // Only the kind is compared here; the texts that the kinds print are checked in
            // PadErrors.
            EXPECT_EQ(parsed.error().kind(), *c.failure);
        }
    }
}

// Every member's message is its own prefix, then ": ", then its cause's message; an OS error
// prints the system's text for its errno. Causes nest three deep: pad::Error over ClientError over
// HandleError over IoError. number_read and number_parse share the prefix "Number read error", so
// the two can only be told apart by the text after it.
TEST(PadErrors, EachMemberPrintsItsTextAndItsCause) {
    using kyv_pinpad::common::codec::Error;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {HandleError::unexpected_message("InfoResponse").message(), "Unexpected message: `InfoResponse`"},
        {HandleError::pin_read(support::IoError(EIO)).message(), "PIN read error: Input/output error"},
        {HandleError::number_read(support::IoError(EIO)).message(), "Number read error: Input/output error"},
        {HandleError::number_parse(ParseIntError(ParseIntError::Kind::Empty)).message(),
         "Number read error: cannot parse integer from empty string"},
        {HandleError::number_parse(ParseIntError(ParseIntError::Kind::InvalidDigit)).message(),
         "Number read error: invalid digit found in string"},
        {HandleError::number_parse(ParseIntError(ParseIntError::Kind::PosOverflow)).message(),
         "Number read error: number too large to fit in target type"},
        {HandleError::flush_stdout(support::IoError(EPIPE)).message(), "Flush stdout error: Broken pipe"},
        {HandleError::flush_tty(support::IoError(ENOTTY)).message(), "Flush tty error: Inappropriate ioctl for device"},
        {ClientError::message_handle(HandleError::pin_read(support::IoError(EIO))).message(),
         "Message handle error: PIN read error: Input/output error"},
        {ClientError::receive_message(Error::wrong_version(2)).message(),
         "Receiving message error: Wrong message header version: expected: 0x0001, actual: 0x0002"},
        {ClientError::send_message(Error::io(support::IoError(EPIPE))).message(),
         "Sending message error: IO error: Broken pipe"},
        {kyv_pinpad::pad::Error::create_socket("/tmp/.s.kyv_pinpad.sock", support::IoError(EADDRINUSE)).message(),
         "Creating socket `/tmp/.s.kyv_pinpad.sock` error: Address already in use"},
        {kyv_pinpad::pad::Error::accept_client(support::IoError(EMFILE)).message(),
         "Accepting client error: Too many open files"},
        {kyv_pinpad::pad::Error::client_handling(
             ClientError::message_handle(HandleError::unexpected_message("PinSingleResponse")))
             .message(),
         "Client handling error: Message handle error: Unexpected message: `PinSingleResponse`"},
        {kyv_pinpad::pad::Error::remove_socket_file(support::IoError(ENOENT)).message(),
         "Removing socket file error: No such file or directory"},
        {kyv_pinpad::pad::Error::get_terminal_options(support::IoError(ENXIO)).message(),
         "Could not get current terminal options: No such device or address"},
        {kyv_pinpad::pad::Error::update_terminal_options(support::IoError(EIO)).message(),
         "Could not update terminal options: Input/output error"},
    };
    // EXPECT rather than ASSERT, so every mismatching row is reported in one run.
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

// description() gives "Type :: Member", and source() gives the wrapped cause, or null when there
// is none.
TEST(PadErrors, TheChainLeadsToTheOsError) {
    const auto error = kyv_pinpad::pad::Error::client_handling(
        ClientError::message_handle(HandleError::pin_read(support::IoError(EIO))));
    EXPECT_EQ(error.description(), "Error :: ClientHandling");
    std::vector<std::string> chain;
    // Starting at error.source() leaves the outer error out of the chain; the walk stops after the
    // IoError, whose source is null.
    for (const support::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
        chain.push_back(cause->description());
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"Error :: MessageHandle", "Error :: PinRead", "IoError :: Os"}));
    // A member built from a name alone has no cause.
    EXPECT_EQ(HandleError::unexpected_message("InfoResponse").source(), nullptr);
}

}  // namespace
