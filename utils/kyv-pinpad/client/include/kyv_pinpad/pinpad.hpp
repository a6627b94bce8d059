// The PIN pad client: finds a running kyv_pinpad through its socket or starts
// one on the caller's terminal, and carries exchanges of one request and one
// reply. Every call blocks until its exchange is over; a PinPad is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/common/framed.hpp"
#include "kyv_pinpad/common/message.hpp"
#include "kyv_pinpad/common/socket.hpp"
#include "kyv_pinpad/common/token.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_pinpad {

using common::SOCKET_PATH;
using common::message::TokenMap;
using common::token::TokenFlags;
using common::token::TokenInfo;

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        // The socket could not be connected, or the pad behind it runs as
        // another user.
        Connection,
        // A request could not be encoded or written.
        SendError,
        // "kyv_pinpad" could not be started.
        PinpadSpawnError,
        // A started pad did not create its socket in time.
        SocketCreationTimeout,
        // A started pad ended before it created its socket (it has said why
        // on the terminal).
        PinpadExited,
    };

    // path(): the socket path.
    static Error connection(support::IoError source) {
        return Error(Kind::Connection, std::filesystem::path(SOCKET_PATH), std::move(source));
    }
    static Error send_error(common::codec::Error source) { return Error(Kind::SendError, std::move(source)); }
    static Error pinpad_spawn_error(support::IoError source) {
        return Error(Kind::PinpadSpawnError, std::move(source));
    }
    static Error socket_creation_timeout() { return Error(Kind::SocketCreationTimeout); }
    // `status` as waitpid(2) gives it.
    static Error pinpad_exited(int status) {
        Error e(Kind::PinpadExited);
        e.status_ = status;
        return e;
    }

    // How the started pad ended, as waitpid(2) gave it (PinpadExited only);
    // -1 when it is unknown.
    int status() const noexcept { return status_; }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    int status_ = -1;
};

class PinPad {
public:
    // Takes a connected stream, and the process id of the pad when this
    // client started it.
    PinPad(support::Fd stream, std::optional<pid_t> child);
    PinPad(PinPad&& other) noexcept;
    PinPad& operator=(PinPad&& other) noexcept;
    PinPad(const PinPad&) = delete;
    PinPad& operator=(const PinPad&) = delete;
    // Stops a pad that this client started (one SIGINT, then waits for it)
    // and closes the connection; a pad that was found running keeps running.
    ~PinPad();

    // Connects to a running pad when the socket file exists, else starts one.
    // Prints "Connecting to existing kyv_pinpad..." or "Starting
    // kyv_pinpad..." on standard output. A socket file that a pad left behind
    // (connecting is refused, and it is this user's or root's) is removed, and
    // a pad is started as if there had been none.
    static support::Result<PinPad, Error> connect_or_cli();
    // Connects to a running pad.
    static support::Result<PinPad, Error> connect();
    // Starts "kyv_pinpad" through the search path on the caller's terminal,
    // waits up to 60 s for its socket and connects. A pad that ends before
    // its socket appears ends the wait at once.
    static support::Result<PinPad, Error> cli();

    // The PIN of one token as the operator typed it (possibly empty), or none
    // when the pad gave no PIN (closed the connection, answered otherwise or
    // sent a malformed reply). Errors are failures to send the request.
    support::Result<std::optional<support::SecretString>, Error> request_pin_for_token(const TokenInfo& token);

    // The key of the token the operator chose among `tokens` and its PIN, or
    // none; an empty map gives none without sending anything.
    support::Result<std::optional<std::pair<std::string, support::SecretString>>, Error> request_pin_for_tokens(
        const TokenMap& tokens);

    // Shows `text` to the operator. Whatever the pad answers, or if it
    // answers nothing, the result is success.
    support::Result<void, Error> show_info(std::string_view text);

    // The process id of the pad this client started, if it did.
    std::optional<pid_t> child() const noexcept { return child_; }

private:
    // The connection, which every pad but one moved from holds.
    common::FramedStream& framed() noexcept;
    support::Result<void, Error> send(common::message::Message message);
    void release() noexcept;

    std::optional<common::FramedStream> framed_;
    std::optional<pid_t> child_;
};

}  // namespace kyv_pinpad
