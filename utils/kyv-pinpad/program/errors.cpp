/*
 * Holds the member tables of the four pad errors declared in errors.hpp. Each entry follows its
 * Kind enumerator's position and gives the name, a fixed text or a function that builds the text,
 * and the debug form.
 */
#include "errors.hpp"

namespace kyv_pinpad::pad {

namespace {
// Shorthand for the debug form that each HandleError, ClientError and Error member sets; the
// ParseIntError entries set no form.
constexpr auto kTuple = support::DebugForm::Tuple;
}  // namespace

// Members without a cause, so each display text is exactly the fixed text shown.
const ParseIntError::Members ParseIntError::kMembers = {
    {.name = "Empty", .text = "cannot parse integer from empty string"},
    {.name = "InvalidDigit", .text = "invalid digit found in string"},
    {.name = "PosOverflow", .text = "number too large to fit in target type"},
};

// An entry with .message instead of .text builds its display text from the error's own fields. For
// the name "Ping" it reads Unexpected message: `Ping`.
const HandleError::Members HandleError::kMembers = {
    // The debug form shows the text itself.
    {.name = "UnexpectedMessage",
     .message = [](const HandleError& e) { return "Unexpected message: `" + e.message_name_ + "`"; },
     .form = kTuple,
     .fields = [](const HandleError& e) -> support::DebugFields {
         // The only debug field repeats the built text, so the message name shows in both forms.
         return {{"text", e.message()}};
     }},
    {.name = "PinRead", .text = "PIN read error", .form = kTuple},
    {.name = "NumberRead", .text = "Number read error", .form = kTuple},
    {.name = "NumberParse", .text = "Number read error", .form = kTuple},
    {.name = "FlushStdout", .text = "Flush stdout error", .form = kTuple},
    {.name = "FlushTty", .text = "Flush tty error", .form = kTuple},
};

// Each member wraps one cause: a HandleError, or the codec error of a failed receive or send.
const ClientError::Members ClientError::kMembers = {
    {.name = "MessageHandle", .text = "Message handle error", .form = kTuple},
    {.name = "ReceiveMessage", .text = "Receiving message error", .form = kTuple},
    {.name = "SendMessage", .text = "Sending message error", .form = kTuple},
};

// CreateSocket puts the path between its text and the cause: Creating socket
// `/tmp/.s.kyv_pinpad.sock` error: followed by the cause's message.
const Error::Members Error::kMembers = {
    {.name = "CreateSocket",
     .message = [](const Error& e) { return "Creating socket `" + e.socket_path_ + "` error: " + e.cause_message(); },
     .form = kTuple},
    {.name = "AcceptClient", .text = "Accepting client error", .form = kTuple},
    {.name = "ClientHandling", .text = "Client handling error", .form = kTuple},
    {.name = "RemoveSocketFile", .text = "Removing socket file error", .form = kTuple},
    {.name = "GetTerminalOptions", .text = "Could not get current terminal options", .form = kTuple},
    {.name = "UpdateTerminalOptions", .text = "Could not update terminal options", .form = kTuple},
};

}  // namespace kyv_pinpad::pad
