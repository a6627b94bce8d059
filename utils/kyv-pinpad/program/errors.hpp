// The program's errors: fatal ones (Error), those that end one connection
// (ClientError) and those of answering one request (HandleError).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kyv_pinpad/common/codec.hpp"
#include "support/error.hpp"

namespace kyv_pinpad::pad {

// Shared shape of the errors below: a member name, a fixed text and the
// cause, whose message follows the text.
class ChainedError : public support::Error {
public:
    std::string message() const override;
    const support::Error* source() const override { return cause_.get(); }
    std::string debug() const override;
    std::string description() const override { return "Error :: " + member_; }

protected:
    ChainedError(std::string member, std::string text, std::shared_ptr<const support::Error> cause)
        : member_(std::move(member)), text_(std::move(text)), cause_(std::move(cause)) {}

private:
    std::string member_;
    std::string text_;
    std::shared_ptr<const support::Error> cause_;
};

// Why a typed line is not an unsigned 32-bit decimal number.
class ParseIntError final : public support::Error {
public:
    enum class Kind { Empty, InvalidDigit, PosOverflow };

    explicit ParseIntError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string message() const override;
    std::string debug() const override;
    std::string description() const override { return "ParseIntError :: " + debug(); }

private:
    Kind kind_;
};

class HandleError final : public ChainedError {
public:
    enum class Kind { UnexpectedMessage, PinRead, NumberRead, NumberParse, FlushStdout, FlushTty };

    // `name` is the variant name of the message that the client should not send.
    static HandleError unexpected_message(std::string_view name);
    static HandleError pin_read(support::IoError cause);
    static HandleError number_read(support::IoError cause);
    static HandleError number_parse(ParseIntError cause);
    static HandleError flush_stdout(support::IoError cause);
    static HandleError flush_tty(support::IoError cause);

    Kind kind() const noexcept { return kind_; }

private:
    HandleError(Kind kind, std::string member, std::string text, std::shared_ptr<const support::Error> cause)
        : ChainedError(std::move(member), std::move(text), std::move(cause)), kind_(kind) {}

    Kind kind_;
};

class ClientError final : public ChainedError {
public:
    enum class Kind { MessageHandle, ReceiveMessage, SendMessage };

    static ClientError message_handle(HandleError cause);
    static ClientError receive_message(common::codec::Error cause);
    static ClientError send_message(common::codec::Error cause);

    Kind kind() const noexcept { return kind_; }

private:
    ClientError(Kind kind, std::string member, std::string text, std::shared_ptr<const support::Error> cause)
        : ChainedError(std::move(member), std::move(text), std::move(cause)), kind_(kind) {}

    Kind kind_;
};

class Error final : public ChainedError {
public:
    enum class Kind {
        CreateSocket,
        AcceptClient,
        ClientHandling,
        RemoveSocketFile,
        GetTerminalOptions,
        UpdateTerminalOptions,
    };

    static Error create_socket(std::string_view path, support::IoError cause);
    static Error accept_client(support::IoError cause);
    static Error client_handling(ClientError cause);
    static Error remove_socket_file(support::IoError cause);
    static Error get_terminal_options(support::IoError cause);
    static Error update_terminal_options(support::IoError cause);

    Kind kind() const noexcept { return kind_; }

private:
    Error(Kind kind, std::string member, std::string text, std::shared_ptr<const support::Error> cause)
        : ChainedError(std::move(member), std::move(text), std::move(cause)), kind_(kind) {}

    Kind kind_;
};

}  // namespace kyv_pinpad::pad
