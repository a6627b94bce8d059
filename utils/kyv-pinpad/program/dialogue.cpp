/*
 * Runs the PIN pad's side of a client conversation on the terminal. handle_client takes each
 * message from the FramedStream and lets handle_message build the reply: a PIN for one token, a
 * chosen token with its PIN, or an acknowledgement of a shown text. The reply is sent back, and
 * this repeats until the client closes the stream. A PIN is read with echo off on a worker thread,
 * while the main flow waits through the WaitFn on an eventfd that the worker signals. Token
 * numbers are read through the WaitFn and parsed after Unicode white space is trimmed.
 */
#include "dialogue.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/fs.hpp"
#include "support/number.hpp"
#include "support/text.hpp"
#include "tty.hpp"

namespace kyv_pinpad::pad {

using common::WaitFn;
using common::message::Message;
using support::IoError;
using support::Result;
using support::SecretString;
using support::unexpected;
namespace msg = common::message;

namespace {

// Reads one line (up to and including "\n") from the dialogue's input, a byte
// at a time so that nothing typed after it is taken. End of input ends the
// line.
Result<std::string, IoError> read_line(const WaitFn& wait) {
    const int input = tty::dialogue_input();
    std::string line;
    for (;;) {
        // Waiting before each one-byte read keeps a non-blocking input from being spun on; EAGAIN
        // after a wake-up just waits again.
        if (auto ready = wait(input, POLLIN); !ready) {
            return unexpected(ready.error());
        }
        char byte = 0;
        const ssize_t count = ::read(input, &byte, 1);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return unexpected(IoError::last());
        }
        // The newline stays in the line; parse_number trims it away.
        line.push_back(byte);
        if (byte == '\n') {
            break;
        }
    }
    // Checked once the line is whole, since a single byte may be part of a longer character.
    if (!support::is_valid_utf8(line)) {
        return unexpected(support::invalid_utf8_error());
    }
    return line;
}

// Shows the prompt and reads one line from the dialogue's input, straight
// into secure memory; one trailing "\n" and then one "\r" before it are
// removed.
Result<SecretString, IoError> read_line_after_prompt(int input, const std::string& prompt) {
    std::FILE* output = tty::dialogue_output();
    if (std::fwrite(prompt.data(), 1, prompt.size(), output) != prompt.size()) {
        return unexpected(IoError::last());
    }
    if (std::fflush(output) != 0) {
        return unexpected(IoError::last());
    }
    SecretString line;
    for (;;) {
        char byte = 0;
        // Plain blocking reads: this runs on the worker thread, which may block while the main
        // flow waits.
        const ssize_t count = ::read(input, &byte, 1);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(IoError::last());
        }
        line.push_back(byte);
        // The local copy of the byte is wiped, so the PIN is kept only in `line`.
        support::secure_wipe(&byte, 1);
        if (line.back() == '\n') {
            break;
        }
    }
    // "1234\r\n" becomes "1234", while "12\r34\n" keeps its inner "\r".
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    if (!support::is_valid_utf8(line.view())) {
        return unexpected(support::invalid_utf8_error());
    }
    return line;
}

// The echo-less secret-line reader. Echo goes off before the prompt is shown,
// so nothing typed after the prompt appears is echoed; the newline still is.
Result<SecretString, IoError> read_secret_line(const std::string& prompt) {
    const int input = tty::dialogue_input();
    const bool terminal = ::isatty(input) != 0;
    termios saved{};
    if (terminal) {
        if (::tcgetattr(input, &saved) != 0) {
            return unexpected(IoError::last());
        }
        termios hidden = saved;
        // With ECHO off, typed characters are not shown; ECHONL still echoes the newline, so the
        // next output starts on a fresh line.
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= static_cast<tcflag_t>(ECHONL);
        if (::tcsetattr(input, TCSANOW, &hidden) != 0) {
            return unexpected(IoError::last());
        }
    }
    // On input that is not a terminal, the settings are left alone and the line is read as it
    // comes.
    auto line = read_line_after_prompt(input, prompt);
    // The saved settings are restored whether or not the read succeeded; a failure to restore them
    // replaces the read's result.
    if (terminal && ::tcsetattr(input, TCSANOW, &saved) != 0) {
        return unexpected(IoError::last());
    }
    return line;
}

// One PIN read handed to the worker thread. Shared, so that a worker left
// waiting never touches released memory.
struct PinJob {
    std::string prompt;
    // Filled by the worker before it writes to `done`, and read by the main flow only after `done`
    // is readable.
    std::optional<Result<SecretString, IoError>> result;
    // An eventfd; the worker's write of 1 makes it readable.
    support::Fd done;
};

bool is_white_space(char32_t c) {
    // The code points of Unicode's White_Space property: tab to carriage return, space, NEL,
    // no-break space, and the wider spaces and separators from 0x1680 up.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `at` in valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte, since the text is valid UTF-8: below 0x80 it is one
    // byte, below 0xe0 two, below 0xf0 three, otherwise four.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // 0x7f >> length keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For C3 A9 this gives 0x03, and then (0x03 << 6) | 0x29 = 0xe9.
    char32_t code = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3fu);
    }
    return {code, length};
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [code, length] = decode_at(text, begin);
        if (!is_white_space(code)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        if (!is_white_space(decode_at(text, start).first)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

void print(std::string_view text) {
    std::FILE* output = tty::dialogue_output();
    // Write and flush failures are ignored here.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), output));
    static_cast<void>(std::fflush(output));
}

Result<std::uint32_t, ParseIntError> parse_number(std::string_view line) {
    // With the `plus` option a leading '+' is accepted, so " +7\n" gives 7.
    return support::parse_decimal<std::uint32_t>(trim_white_space(line), {.plus = true})
        .transform_error([](support::NumberError error) {
            switch (error) {
                case support::NumberError::Empty: return ParseIntError(ParseIntError::Kind::Empty);
                case support::NumberError::InvalidDigit: return ParseIntError(ParseIntError::Kind::InvalidDigit);
                // TooLarge, for example "4294967296", one past the u32 range, falls through to
                // PosOverflow below.
                case support::NumberError::TooLarge: break;
            }
            return ParseIntError(ParseIntError::Kind::PosOverflow);
        });
}

void print_token_flags(const common::token::TokenInfo& token) {
    const auto warnings = token.flags.warnings();
    if (warnings.empty()) {
        return;
    }
    // One warning reads "Warning: X"; two or more read "Warnings: X; Y".
    std::string line = warnings.size() == 1 ? "Warning: " : "Warnings: ";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i != 0) {
            line += "; ";
        }
        line += warnings[i];
    }
    line += "\n";
    print(line);
}

Result<std::uint32_t, HandleError> enter_number_with_prompt(std::string_view prompt, const WaitFn& wait) {
    // Typed-ahead input is discarded before the prompt is shown: an answer
    // typed as soon as the prompt appears is kept.
    if (auto flushed = tty::flush_tty(); !flushed) {
        return unexpected(HandleError::flush_tty(flushed.error()));
    }
    std::FILE* output = tty::dialogue_output();
    if (std::fwrite(prompt.data(), 1, prompt.size(), output) != prompt.size()) {
        return unexpected(HandleError::number_read(IoError::last()));
    }
    if (std::fflush(output) != 0) {
        return unexpected(HandleError::flush_stdout(IoError::last()));
    }
    // The line is parsed only if it was read; a read error stays a number_read error.
    return read_line(wait).transform_error(HandleError::number_read).and_then([](const std::string& line) {
        return parse_number(line).transform_error(HandleError::number_parse);
    });
}

Result<SecretString, HandleError> ask_pin(std::string_view label, const WaitFn& wait) {
    if (auto flushed = tty::flush_tty(); !flushed) {
        return unexpected(HandleError::flush_tty(flushed.error()));
    }
    // Shared by this flow and the worker. If the wait fails and the worker is detached, the
    // worker's own copy keeps the prompt, the result and the eventfd alive until it finishes.
    auto job = std::make_shared<PinJob>();
    job->prompt = "Enter PIN for token `" + std::string(label) + "`: ";
    job->done.reset(::eventfd(0, EFD_CLOEXEC));
    if (!job->done) {
        return unexpected(HandleError::pin_read(IoError::last()));
    }
    std::thread worker;
    try {
        // The worker writes 1 to the eventfd once the result is stored; a failed write is ignored.
        worker = std::thread([job] {
            job->result = read_secret_line(job->prompt);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(job->done.get(), &one, sizeof one);
        });
    } catch (const std::system_error& failure) {
        // std::thread reports a failure to start as std::system_error; its code becomes the
        // IoError.
        return unexpected(HandleError::pin_read(IoError(failure.code().value())));
    }
    // The main flow waits here; Ctrl+C ends the program from inside `wait`
    // while the worker is still reading.
    if (auto ready = wait(job->done.get(), POLLIN); !ready) {
        // The worker may still be blocked in a read, so it cannot be joined; it is left to finish
        // on its own.
        worker.detach();
        return unexpected(HandleError::pin_read(ready.error()));
    }
    // `done` is readable, so the worker has already stored its result.
    worker.join();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the worker set it before it signalled
    Result<SecretString, IoError>& read = *job->result;
    if (!read) {
        return unexpected(HandleError::pin_read(read.error()));
    }
    return std::move(*read);
}

Result<Message, HandleError> handle_message(Message message, const WaitFn& wait) {
    // A blank line separates this request's output from what came before.
    print("\n");
    if (auto* single = message.get_if<msg::PinSingleRequest>()) {
        print_token_flags(single->token);
        auto pin = ask_pin(single->token.label, wait);
        if (!pin) {
            return unexpected(std::move(pin).error());
        }
        return Message(msg::PinSingleResponse{std::move(*pin)});
    }
    if (auto* multiple = message.get_if<msg::PinMultipleRequest>()) {
        print("Connected tokens:\n");
        // The listing and the choice use the same order.
        std::vector<const msg::TokenMap::value_type*> entries;
        entries.reserve(multiple->tokens.size());
        for (const auto& entry : multiple->tokens) {
            // Pointers into the map, numbered from 1 as printed: with three tokens, number 2 is
            // entries[1].
            entries.push_back(&entry);
            print(std::to_string(entries.size()) + ". " + entry.second.label + "\n");
        }
        const std::string count = std::to_string(entries.size());
        auto number = enter_number_with_prompt("Select token number between 1 and " + count + ": ", wait);
        // 0, or a number above the count, asks again (0 or 4 with three tokens); a read or parse
        // error ends the loop and is returned.
        while (number && (*number == 0 || *number > entries.size())) {
            number = enter_number_with_prompt("Please, enter token number between 1 and " + count + ": ", wait);
        }
        if (!number) {
            return unexpected(std::move(number).error());
        }
        const auto& [key, token] = *entries[*number - 1];
        print_token_flags(token);
        auto pin = ask_pin(token.label, wait);
        if (!pin) {
            return unexpected(std::move(pin).error());
        }
        // The reply names the token by its map key, not by its label.
        return Message(msg::PinMultipleResponse{key, std::move(*pin)});
    }
    if (auto* info = message.get_if<msg::InfoRequest>()) {
        print(info->text + "\n");
        return Message(msg::InfoResponse{});
    }
    // Any other message, such as a response, is refused and named in the error.
    return unexpected(HandleError::unexpected_message(message.name()));
}

Result<void, ClientError> handle_client(common::FramedStream& framed, const WaitFn& wait) {
    for (;;) {
        auto next = framed.next();
        if (!next) {
            return unexpected(ClientError::receive_message(std::move(next).error()));
        }
        std::optional<Message>& message = *next;
        // An empty optional means the client closed between messages, and the conversation ends
        // without error.
        if (!message) {
            return {};
        }
        // One reply per request, sent before the next message is read.
        auto response = handle_message(std::move(*message), wait);
        if (!response) {
            return unexpected(ClientError::message_handle(std::move(response).error()));
        }
        if (auto sent = framed.send(std::move(*response)); !sent) {
            return unexpected(ClientError::send_message(std::move(sent).error()));
        }
    }
}

}  // namespace kyv_pinpad::pad
