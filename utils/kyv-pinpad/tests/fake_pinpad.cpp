// A stand-in for kyv_pinpad in the client's tests. The client starts it
// through PATH like the real program. It binds the socket, answers every
// request at once (PIN "1234"), and appends what happens to the file named by
// FAKE_PINPAD_LOG: "started <pid>", the requests, and each SIGINT or SIGTERM,
// on which it removes its socket and ends. With FAKE_PINPAD_NO_BIND set it
// never creates the socket; with FAKE_PINPAD_LISTEN_AFTER_MS it waits that
// long between creating its socket file and listening on it.

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kyv_pinpad/common/framed.hpp"
#include "kyv_pinpad/common/socket.hpp"
#include "support/fs.hpp"

namespace {

using kyv_pinpad::common::SOCKET_PATH;
namespace msg = kyv_pinpad::common::message;

// File descriptor from signalfd for SIGINT and SIGTERM, or -1 until main creates it. Both wait and
// finish read it, so a signal that arrives while the process is blocked on any socket ends the
// process.
int signals = -1;
// Set only after bind succeeded, so finish removes SOCKET_PATH only when this process created it;
// in the FAKE_PINPAD_NO_BIND mode it stays false.
bool bound = false;

// Each call opens the log again in append mode, so every line lands at the end of the file even
// when the test writes to it too. With FAKE_PINPAD_LOG unset, nothing is logged.
void log_line(const std::string& line) {
    const char* path = std::getenv("FAKE_PINPAD_LOG");
    if (path == nullptr) {
        return;
    }
    const support::Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd.get(), text.data(), text.size());
}

// Drains every queued signal and logs one line for each. The loop ends when a read returns less
// than a whole siginfo, which happens as soon as the queue is empty because the descriptor is
// non-blocking. _exit skips destructors, so open sockets are closed only by the kernel.
[[noreturn]] void finish() {
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        log_line(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
    }
    if (bound) {
        ::unlink(SOCKET_PATH);
    }
    ::_exit(0);
}

// FramedStream calls this as its wait function when a read or write would block. It is also called
// directly before accept, so a signal ends the process wherever the process is waiting.
support::Result<void, support::IoError> wait(int fd, short events) {
    pollfd entries[2] = {{signals, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        // A poll interrupted by a signal is retried; any other poll failure is returned to the
        // caller.
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return support::unexpected(support::IoError::last());
        }
        // The signal is checked first, so when both descriptors are ready together the process
        // ends instead of serving the socket.
        if (entries[0].revents != 0) {
            finish();
        }
        if (entries[1].revents != 0) {
            return {};
        }
    }
}

// Takes the smallest key in lexicographic order, e.g. keys "b" and "a" give "a". An empty map
// answers with an empty key.
msg::Message answer(msg::Message& request) {
    if (auto* single = request.get_if<msg::PinSingleRequest>()) {
        log_line("PinSingleRequest " + single->token.label);
        return msg::PinSingleResponse{support::SecretString(std::string("1234"))};
    }
    if (auto* multiple = request.get_if<msg::PinMultipleRequest>()) {
        std::string first;
        for (const auto& [key, info] : multiple->tokens) {
            if (first.empty() || key < first) {
                first = key;
            }
        }
        log_line("PinMultipleRequest " + std::to_string(multiple->tokens.size()));
        return msg::PinMultipleResponse{first, support::SecretString(std::string("1234"))};
    }
    if (auto* info = request.get_if<msg::InfoRequest>()) {
        log_line("InfoRequest " + info->text);
        return msg::InfoResponse{};
    }
    // Any other message is logged by name and still gets an InfoResponse, so the client is not
    // left waiting.
    log_line("unexpected " + std::string(request.name()));
    return msg::InfoResponse{};
}

}  // namespace

int main() {
    // The signals are blocked before the signalfd is created, so they queue on the descriptor
    // instead of ending the process with their default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    log_line("started " + std::to_string(::getpid()));

    // Without a socket, the process only waits for a signal; poll results of zero or less just
    // repeat the wait.
    if (std::getenv("FAKE_PINPAD_NO_BIND") != nullptr) {
        pollfd entry{signals, POLLIN, 0};
        while (::poll(&entry, 1, -1) <= 0) {
        }
        finish();
    }

    // The socket is non-blocking; accept runs only after wait reports it readable.
    support::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (kyv_pinpad::common::bind_socket_path(listener.get()) != 0) {
        log_line(std::string("bind failed: ") + std::strerror(errno));
        return 1;
    }
    bound = true;
    // Between bind and listen the socket file exists, but a connect to it is refused. A value that
    // atoi cannot read gives no delay.
    if (const char* delay = std::getenv("FAKE_PINPAD_LISTEN_AFTER_MS")) {
        ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    }
    if (::listen(listener.get(), 16) != 0) {
        log_line(std::string("listen failed: ") + std::strerror(errno));
        return 1;
    }
    for (;;) {
        if (!wait(listener.get(), POLLIN)) {
            return 1;
        }
        support::Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // An accept that fails, for example because the client already left, is skipped.
        if (!connection) {
            continue;
        }
        // Each connection is served to its end before the next accept, so clients are answered one
        // at a time.
        kyv_pinpad::common::FramedStream framed(std::move(connection), wait);
        for (;;) {
            auto request = framed.next();
            // Both a read error and a clean end of stream close this connection when framed goes
            // out of scope.
            if (!request || !request->has_value()) {
                break;
            }
            if (!framed.send(answer(**request))) {
                break;
            }
        }
    }
}
