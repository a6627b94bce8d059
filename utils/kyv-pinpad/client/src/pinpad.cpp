#include "kyv_pinpad/pinpad.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pinpad_detail.hpp"
#include "support/text.hpp"

extern char** environ;

namespace kyv_pinpad {

using common::message::Message;
using support::IoError;
using support::Result;
using support::unexpected;
namespace msg = common::message;

namespace {

bool socket_file_exists() {
    struct stat status {};
    return ::stat(SOCKET_PATH, &status) == 0;
}

// How a process ended, as waitpid(2) reports it.
std::string exit_text(int status) {
    if (status >= 0 && WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (status >= 0 && WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "unknown exit status";
}

void print_stdout(const char* text) {
    static_cast<void>(std::fputs(text, stdout));
    static_cast<void>(std::fflush(stdout));
}

// The reply as a message of type T; null when the pad sent another message,
// a malformed frame or nothing.
template <class T>
T* reply_as(Result<std::optional<Message>, common::codec::Error>& reply) {
    if (!reply) {
        return nullptr;
    }
    std::optional<Message>& message = *reply;
    return message ? message->get_if<T>() : nullptr;
}

// Connects to the pad's socket and checks who serves it.
// `refused` tells when the pad refused the connection: its socket file
// exists, but nothing listens on it (yet).
Result<support::Fd, Error> connect_socket(bool* refused = nullptr) {
    support::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return unexpected(Error::connection(IoError::last()));
    }
    if (common::connect_socket_path(socket.get()) != 0) {
        const int error = errno;
        if (refused != nullptr) {
            *refused = error == ECONNREFUSED;
        }
        return unexpected(Error::connection(IoError(error)));
    }
    // Anyone can create the socket file in /tmp: talk only to a pad that runs
    // as this user or as root, so a PIN never goes to another user's process.
    if (auto trusted = common::check_peer(socket.get()); !trusted) {
        return unexpected(Error::connection(trusted.error()));
    }
    return socket;
}

}  // namespace

const Error::Members Error::kMembers = {
    {.name = "Connection",
     .message =
         [](const Error& e) {
             return "Error connecting to the kyv_pinpad by the socket '" + support::lossy_path(*e.path()) +
                    "', please run kyv_pinpad in a separate terminal session: " + e.cause_message();
         },
     .form = support::DebugForm::Struct},
    {.name = "SendError", .text = "Sending message error", .form = support::DebugForm::Struct},
    {.name = "PinpadSpawnError", .text = "Could not spawn kyv_pinpad", .form = support::DebugForm::Struct},
    {.name = "SocketCreationTimeout",
     .message =
         [](const Error&) {
             return std::string("Timeout reached while waiting for the socket \"") + SOCKET_PATH + "\"";
         }},
    {.name = "PinpadExited",
     .message =
         [](const Error& e) {
             return std::string("kyv_pinpad ended before creating the socket \"") + SOCKET_PATH +
                    "\": " + exit_text(e.status_);
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"status", std::to_string(e.status_)}};
     }},
};

PinPad::PinPad(support::Fd stream, std::optional<pid_t> child)
    : framed_(std::in_place, std::move(stream)), child_(child) {}

PinPad::PinPad(PinPad&& other) noexcept
    : framed_(std::move(other.framed_)), child_(std::exchange(other.child_, std::nullopt)) {
    other.framed_.reset();
}

PinPad& PinPad::operator=(PinPad&& other) noexcept {
    if (this != &other) {
        release();
        framed_ = std::move(other.framed_);
        other.framed_.reset();
        child_ = std::exchange(other.child_, std::nullopt);
    }
    return *this;
}

PinPad::~PinPad() { release(); }

void PinPad::release() noexcept {
    if (child_) {
        // The connection stays open until the pad has ended; the pad ends on
        // SIGINT whatever it is doing.
        if (::kill(*child_, SIGINT) != 0) {
            static_cast<void>(
                std::fprintf(stderr, "Error while closing kyv_pinpad: %s\n", support::errno_text(errno).c_str()));
        }
        int status = 0;
        while (::waitpid(*child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_.reset();
    }
    framed_.reset();
}

Result<PinPad, Error> PinPad::connect_or_cli() {
    if (socket_file_exists()) {
        print_stdout("Connecting to existing kyv_pinpad...\n");
        auto pad = connect();
        // A socket left behind by a pad that is gone would refuse every
        // client from now on; it is taken away and a pad is started. So is
        // one when the file has gone meanwhile (another client took it away).
        if (pad || (!common::remove_stale_socket() && socket_file_exists())) {
            return pad;
        }
    }
    print_stdout("Starting kyv_pinpad...\n");
    return cli();
}

Result<PinPad, Error> PinPad::connect() {
    auto socket = connect_socket();
    if (!socket) {
        return unexpected(std::move(socket).error());
    }
    return PinPad(std::move(*socket), std::nullopt);
}

Result<PinPad, Error> PinPad::cli() { return detail::spawn_and_connect("kyv_pinpad", detail::kSocketWaitLimit); }

Result<PinPad, Error> detail::spawn_and_connect(const char* program, std::chrono::seconds limit) {
    // The pad writes to the same terminal; what this process printed so far
    // comes first.
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(std::fflush(stderr));
    pid_t pid = 0;
    char* const argv[] = {const_cast<char*>(program), nullptr};
    if (const int failure = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); failure != 0) {
        return unexpected(Error::pinpad_spawn_error(IoError(failure)));
    }
    // From here on a failure leaves the started pad running, untracked.
    // The pad creates its socket file before it listens on it: until then a
    // connection is refused, and is tried again.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (socket_file_exists()) {
            bool refused = false;
            auto socket = connect_socket(&refused);
            const bool in_time = std::chrono::steady_clock::now() - start < limit;
            if (socket || !refused || !in_time) {
                if (!socket) {
                    return unexpected(std::move(socket).error());
                }
                return PinPad(std::move(*socket), pid);
            }
        }
        // A pad that has ended will never create the socket.
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return unexpected(Error::pinpad_exited(status));
        }
        if (ended < 0 && errno == ECHILD) {
            // Reaped elsewhere (SIGCHLD ignored): gone, how is unknown.
            return unexpected(Error::pinpad_exited(-1));
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (elapsed >= limit) {
            return unexpected(Error::socket_creation_timeout());
        }
        std::this_thread::sleep_for(kSocketPollInterval);
    }
}

common::FramedStream& PinPad::framed() noexcept {
    assert(framed_);
    return *framed_;  // NOLINT(bugprone-unchecked-optional-access): empty only in a pad moved from
}

Result<void, Error> PinPad::send(Message message) {
    return framed().send(std::move(message)).transform_error(Error::send_error);
}

Result<std::optional<support::SecretString>, Error> PinPad::request_pin_for_token(const TokenInfo& token) {
    if (auto sent = send(msg::PinSingleRequest{token}); !sent) {
        return unexpected(std::move(sent).error());
    }
    // Whatever else comes back (another message, a malformed frame, the end
    // of the stream) means no PIN.
    auto reply = framed().next();
    if (auto* response = reply_as<msg::PinSingleResponse>(reply)) {
        return std::optional<support::SecretString>(std::move(response->pin));
    }
    return std::optional<support::SecretString>();
}

Result<std::optional<std::pair<std::string, support::SecretString>>, Error> PinPad::request_pin_for_tokens(
    const TokenMap& tokens) {
    using Answer = std::optional<std::pair<std::string, support::SecretString>>;
    if (tokens.empty()) {
        return Answer();
    }
    if (auto sent = send(msg::PinMultipleRequest{tokens}); !sent) {
        return unexpected(std::move(sent).error());
    }
    auto reply = framed().next();
    if (auto* response = reply_as<msg::PinMultipleResponse>(reply)) {
        return Answer(std::in_place, std::move(response->key), std::move(response->pin));
    }
    return Answer();
}

Result<void, Error> PinPad::show_info(std::string_view text) {
    if (auto sent = send(msg::InfoRequest{std::string(text)}); !sent) {
        return sent;
    }
    // The reply only marks the end of the exchange; what it is does not matter.
    [[maybe_unused]] auto reply = framed().next();
    return {};
}

}  // namespace kyv_pinpad
