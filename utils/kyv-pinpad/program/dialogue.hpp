// What the pad does with one connection: reads requests, talks to the
// operator on the terminal and sends one response per request.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors.hpp"
#include "kyv_pinpad/common/framed.hpp"
#include "kyv_pinpad/common/message.hpp"
#include "kyv_pinpad/common/token.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_pinpad::pad {

// Writes a text for the operator to the dialogue's output at once, so that
// texts keep their order with the prompts.
void print(std::string_view text);

// Serves requests until the client closes the connection. `wait` is how the
// dialogue waits for the socket, for standard input and for the PIN reader
// (the server's wait also watches Ctrl+C).
support::Result<void, ClientError> handle_client(common::FramedStream& framed, const common::WaitFn& wait);

// Answers one request.
support::Result<common::message::Message, HandleError> handle_message(common::message::Message message,
                                                                      const common::WaitFn& wait);

// Shows `prompt` and reads one line from the dialogue's input as an unsigned
// 32-bit decimal number.
support::Result<std::uint32_t, HandleError> enter_number_with_prompt(std::string_view prompt,
                                                                     const common::WaitFn& wait);

// Asks for the PIN of the token with this label, without echo. The PIN is
// read on a worker thread while the main flow keeps waiting through `wait`.
support::Result<support::SecretString, HandleError> ask_pin(std::string_view label, const common::WaitFn& wait);

// Prints the warning line for the PIN state bits of the token, if any is set.
void print_token_flags(const common::token::TokenInfo& token);

// `line` without surrounding Unicode white space, as an unsigned 32-bit
// decimal number with an optional leading "+".
support::Result<std::uint32_t, ParseIntError> parse_number(std::string_view line);

}  // namespace kyv_pinpad::pad
