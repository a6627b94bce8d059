#include "errors.hpp"

#include <utility>

namespace kyv_pinpad::pad {

using support::IoError;

namespace {

std::shared_ptr<const support::Error> io(IoError cause) { return std::make_shared<IoError>(std::move(cause)); }

}  // namespace

std::string ChainedError::message() const { return text_ + (cause_ ? cause_->message() : std::string()); }

std::string ChainedError::debug() const { return member_ + "(" + (cause_ ? cause_->debug() : text_) + ")"; }

std::string ParseIntError::message() const {
    switch (kind_) {
        case Kind::Empty: return "cannot parse integer from empty string";
        case Kind::InvalidDigit: return "invalid digit found in string";
        case Kind::PosOverflow: return "number too large to fit in target type";
    }
    return {};
}

std::string ParseIntError::debug() const {
    switch (kind_) {
        case Kind::Empty: return "Empty";
        case Kind::InvalidDigit: return "InvalidDigit";
        case Kind::PosOverflow: return "PosOverflow";
    }
    return {};
}

HandleError HandleError::unexpected_message(std::string_view name) {
    return HandleError(Kind::UnexpectedMessage, "UnexpectedMessage", "Unexpected message: `" + std::string(name) + "`",
                       nullptr);
}
HandleError HandleError::pin_read(IoError cause) {
    return HandleError(Kind::PinRead, "PinRead", "PIN read error: ", io(std::move(cause)));
}
HandleError HandleError::number_read(IoError cause) {
    return HandleError(Kind::NumberRead, "NumberRead", "Number read error: ", io(std::move(cause)));
}
HandleError HandleError::number_parse(ParseIntError cause) {
    return HandleError(Kind::NumberParse, "NumberParse", "Number read error: ",
                       std::make_shared<ParseIntError>(cause));
}
HandleError HandleError::flush_stdout(IoError cause) {
    return HandleError(Kind::FlushStdout, "FlushStdout", "Flush stdout error: ", io(std::move(cause)));
}
HandleError HandleError::flush_tty(IoError cause) {
    return HandleError(Kind::FlushTty, "FlushTty", "Flush tty error: ", io(std::move(cause)));
}

ClientError ClientError::message_handle(HandleError cause) {
    return ClientError(Kind::MessageHandle, "MessageHandle", "Message handle error: ",
                       std::make_shared<HandleError>(std::move(cause)));
}
ClientError ClientError::receive_message(common::codec::Error cause) {
    return ClientError(Kind::ReceiveMessage, "ReceiveMessage", "Receiving message error: ",
                       std::make_shared<common::codec::Error>(std::move(cause)));
}
ClientError ClientError::send_message(common::codec::Error cause) {
    return ClientError(Kind::SendMessage, "SendMessage", "Sending message error: ",
                       std::make_shared<common::codec::Error>(std::move(cause)));
}

Error Error::create_socket(std::string_view path, IoError cause) {
    return Error(Kind::CreateSocket, "CreateSocket", "Creating socket `" + std::string(path) + "` error: ",
                 io(std::move(cause)));
}
Error Error::accept_client(IoError cause) {
    return Error(Kind::AcceptClient, "AcceptClient", "Accepting client error: ", io(std::move(cause)));
}
Error Error::client_handling(ClientError cause) {
    return Error(Kind::ClientHandling, "ClientHandling", "Client handling error: ",
                 std::make_shared<ClientError>(std::move(cause)));
}
Error Error::remove_socket_file(IoError cause) {
    return Error(Kind::RemoveSocketFile, "RemoveSocketFile", "Removing socket file error: ", io(std::move(cause)));
}
Error Error::get_terminal_options(IoError cause) {
    return Error(Kind::GetTerminalOptions, "GetTerminalOptions", "Could not get current terminal options: ",
                 io(std::move(cause)));
}
Error Error::update_terminal_options(IoError cause) {
    return Error(Kind::UpdateTerminalOptions, "UpdateTerminalOptions", "Could not update terminal options: ",
                 io(std::move(cause)));
}

}  // namespace kyv_pinpad::pad
