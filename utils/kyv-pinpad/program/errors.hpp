// The program's errors: fatal ones (Error), those that end one connection
// (ClientError) and those of answering one request (HandleError). Each member
// with a cause shows its text, ": " and the cause's message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kyv_pinpad/common/codec.hpp"
#include "support/error.hpp"
#include "support/module_error.hpp"

namespace kyv_pinpad::pad {

// Why a typed line is not an unsigned 32-bit decimal number.
class ParseIntError final : public support::ModuleError<ParseIntError> {
public:
    // Of the four classes in this header, this is the only one whose type name is not the shared
    // "Error".
    static constexpr std::string_view kTypeName = "ParseIntError";
    // Each kind carries no cause and maps to one fixed text in errors.cpp.
    enum class Kind { Empty, InvalidDigit, PosOverflow };

    explicit ParseIntError(Kind kind) : ModuleError(kind) {}

private:
    // Grants the base access to the private kMembers table below.
    friend ModuleError;
    static const Members kMembers;
};

// The errors of answering one request. The terminal reads and flushes wrap an IoError, a bad
// number wraps a ParseIntError, and an unexpected message carries only its name.
class HandleError final : public support::ModuleError<HandleError> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind { UnexpectedMessage, PinRead, NumberRead, NumberParse, FlushStdout, FlushTty };

    // `name` is the variant name of the message that the client should not send.
    static HandleError unexpected_message(std::string_view name) {
        HandleError e(Kind::UnexpectedMessage);
        // The view is copied into a std::string, so the error stays valid after the caller's text
        // is gone.
        e.message_name_ = name;
        return e;
    }
    static HandleError pin_read(support::IoError cause) { return HandleError(Kind::PinRead, std::move(cause)); }
    static HandleError number_read(support::IoError cause) { return HandleError(Kind::NumberRead, std::move(cause)); }
    static HandleError number_parse(ParseIntError cause) { return HandleError(Kind::NumberParse, std::move(cause)); }
    static HandleError flush_stdout(support::IoError cause) { return HandleError(Kind::FlushStdout, std::move(cause)); }
    static HandleError flush_tty(support::IoError cause) { return HandleError(Kind::FlushTty, std::move(cause)); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    // Empty for every kind except UnexpectedMessage.
    std::string message_name_;
};

class ClientError final : public support::ModuleError<ClientError> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind { MessageHandle, ReceiveMessage, SendMessage };

    // Nesting chains the texts, e.g. Message handle error: PIN read error: followed by the I/O
    // cause's message.
    static ClientError message_handle(HandleError cause) { return ClientError(Kind::MessageHandle, std::move(cause)); }
    static ClientError receive_message(common::codec::Error cause) {
        return ClientError(Kind::ReceiveMessage, std::move(cause));
    }
    static ClientError send_message(common::codec::Error cause) {
        return ClientError(Kind::SendMessage, std::move(cause));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// The fatal errors of start, accept and exit.
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        CreateSocket,
        AcceptClient,
        ClientHandling,
        RemoveSocketFile,
        GetTerminalOptions,
        UpdateTerminalOptions,
    };

    // The socket's path shows in the text only, not in the debug form.
    static Error create_socket(std::string_view path, support::IoError cause) {
        Error e(Kind::CreateSocket, std::move(cause));
        // Copied like message_name_ above, so the error outlives the caller's path string.
        e.socket_path_ = path;
        return e;
    }
    static Error accept_client(support::IoError cause) { return Error(Kind::AcceptClient, std::move(cause)); }
    // Three levels deep at most: Client handling error: Message handle error: Number read error:
    // followed by the parse or I/O cause's message.
    static Error client_handling(ClientError cause) { return Error(Kind::ClientHandling, std::move(cause)); }
    static Error remove_socket_file(support::IoError cause) { return Error(Kind::RemoveSocketFile, std::move(cause)); }
    static Error get_terminal_options(support::IoError cause) {
        return Error(Kind::GetTerminalOptions, std::move(cause));
    }
    static Error update_terminal_options(support::IoError cause) {
        return Error(Kind::UpdateTerminalOptions, std::move(cause));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    // Empty for every kind except CreateSocket.
    std::string socket_path_;
};

}  // namespace kyv_pinpad::pad
