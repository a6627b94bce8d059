// Every member of the pad program's error types with its display text, debug
// form, description and cause: the texts that the pad prints and that must
// not change when the error plumbing does.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "errors.hpp"
#include "kyv_pinpad/common/codec.hpp"
#include "testing/error_forms.hpp"

namespace {

using Form = testing_support::ErrorForm;
using testing_support::box;

using kyv_pinpad::pad::ClientError;
using kyv_pinpad::pad::HandleError;
using kyv_pinpad::pad::ParseIntError;
using PadError = kyv_pinpad::pad::Error;
using CodecError = kyv_pinpad::common::codec::Error;

// Each entry holds a boxed error, then its display text, debug form, description, and whether it
// carries a cause. Errors built around an IoError, ParseIntError or codec error are marked true.
// ParseIntError and UnexpectedMessage hold no inner error and are marked false.
std::vector<Form> forms() {
    // Display texts chain each layer's prefix with ": " down to the innermost text, and debug
    // forms nest the same way, e.g. ClientHandling(MessageHandle(UnexpectedMessage(...))).
    // NumberParse shares the "Number read error:" prefix with NumberRead. The debug forms embed
    // raw errno numbers (EIO 5, EPIPE 32, EADDRINUSE 98) and the libc message strings, so these
    // expectations hold only where errno values and messages match Linux. The descriptions of all
    // three pad layers read "Error :: Member", while ParseIntError keeps its own type name.
    return {
        // ParseIntError
        {box(ParseIntError(ParseIntError::Kind::Empty)), "cannot parse integer from empty string", "Empty",
         "ParseIntError :: Empty", false},
        {box(ParseIntError(ParseIntError::Kind::InvalidDigit)), "invalid digit found in string", "InvalidDigit",
         "ParseIntError :: InvalidDigit", false},
        {box(ParseIntError(ParseIntError::Kind::PosOverflow)), "number too large to fit in target type", "PosOverflow",
         "ParseIntError :: PosOverflow", false},
        // HandleError
        {box(HandleError::unexpected_message("InfoResponse")), "Unexpected message: `InfoResponse`",
         "UnexpectedMessage(Unexpected message: `InfoResponse`)", "Error :: UnexpectedMessage", false},
        {box(HandleError::pin_read(support::IoError(EIO))), "PIN read error: Input/output error",
         "PinRead(Os { code: 5, message: \"Input/output error\" })", "Error :: PinRead", true},
        {box(HandleError::number_read(support::IoError(EIO))), "Number read error: Input/output error",
         "NumberRead(Os { code: 5, message: \"Input/output error\" })", "Error :: NumberRead", true},
        {box(HandleError::number_parse(ParseIntError(ParseIntError::Kind::InvalidDigit))),
         "Number read error: invalid digit found in string", "NumberParse(InvalidDigit)", "Error :: NumberParse", true},
        {box(HandleError::flush_stdout(support::IoError(EPIPE))), "Flush stdout error: Broken pipe",
         "FlushStdout(Os { code: 32, message: \"Broken pipe\" })", "Error :: FlushStdout", true},
        {box(HandleError::flush_tty(support::IoError(ENOTTY))), "Flush tty error: Inappropriate ioctl for device",
         "FlushTty(Os { code: 25, message: \"Inappropriate ioctl for device\" })", "Error :: FlushTty", true},
        // ClientError
        {box(ClientError::message_handle(HandleError::pin_read(support::IoError(EIO)))),
         "Message handle error: PIN read error: Input/output error",
         "MessageHandle(PinRead(Os { code: 5, message: \"Input/output error\" }))", "Error :: MessageHandle", true},
        {box(ClientError::receive_message(CodecError::wrong_version(2))),
         "Receiving message error: Wrong message header version: expected: 0x0001, actual: 0x0002",
         "ReceiveMessage(WrongVersion { version_err: 2 })", "Error :: ReceiveMessage", true},
        {box(ClientError::send_message(CodecError::io(support::IoError(EPIPE)))),
         "Sending message error: IO error: Broken pipe",
         "SendMessage(IO { source: Os { code: 32, message: \"Broken pipe\" } })", "Error :: SendMessage", true},
        // Error
        {box(PadError::create_socket("/tmp/.s.kyv_pinpad.sock", support::IoError(EADDRINUSE))),
         "Creating socket `/tmp/.s.kyv_pinpad.sock` error: Address already in use",
         "CreateSocket(Os { code: 98, message: \"Address already in use\" })", "Error :: CreateSocket", true},
        {box(PadError::accept_client(support::IoError(EMFILE))), "Accepting client error: Too many open files",
         "AcceptClient(Os { code: 24, message: \"Too many open files\" })", "Error :: AcceptClient", true},
        {box(PadError::client_handling(
             ClientError::message_handle(HandleError::unexpected_message("PinSingleResponse")))),
         "Client handling error: Message handle error: Unexpected message: `PinSingleResponse`",
         "ClientHandling(MessageHandle(UnexpectedMessage(Unexpected message: `PinSingleResponse`)))",
         "Error :: ClientHandling", true},
        {box(PadError::remove_socket_file(support::IoError(ENOENT))),
         "Removing socket file error: No such file or directory",
         "RemoveSocketFile(Os { code: 2, message: \"No such file or directory\" })", "Error :: RemoveSocketFile", true},
        {box(PadError::get_terminal_options(support::IoError(ENXIO))),
         "Could not get current terminal options: No such device or address",
         "GetTerminalOptions(Os { code: 6, message: \"No such device or address\" })", "Error :: GetTerminalOptions",
         true},
        {box(PadError::update_terminal_options(support::IoError(EIO))),
         "Could not update terminal options: Input/output error",
         "UpdateTerminalOptions(Os { code: 5, message: \"Input/output error\" })", "Error :: UpdateTerminalOptions",
         true},
    };
}

// All entries go through one shared helper in a single test. A wording change in any of the error
// layers, including a wrapped codec error's text such as the 0x0001 version field, fails here.
TEST(PadErrorForms, EveryMemberKeepsItsTexts) { testing_support::expect_error_forms(forms()); }

}  // namespace
