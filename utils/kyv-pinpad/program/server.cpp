#include "server.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "dialogue.hpp"
#include "kyv_pinpad/common/framed.hpp"
#include "kyv_pinpad/common/socket.hpp"
#include "tty.hpp"

namespace kyv_pinpad::pad {

using common::SOCKET_PATH;
using support::IoError;
using support::Result;
using support::unexpected;

namespace {

constexpr int kListenBacklog = 1024;

// The pad's own start and exit texts go to standard output, also when the
// dialogue talks on /dev/tty.
void say(const char* text) {
    static_cast<void>(std::fputs(text, stdout));
    static_cast<void>(std::fflush(stdout));
}

// Ends the process after a fatal error: no destructors run, since the PIN
// reader may still be waiting on its thread.
[[noreturn]] void exit_fatal(const Error& failure) {
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(std::fprintf(stderr, "kyv_pinpad error: %s\n", failure.message().c_str()));
    static_cast<void>(std::fflush(stderr));
    ::_exit(1);
}

Result<support::Fd, IoError> create_listener() {
    support::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        return unexpected(IoError::last());
    }
    // The socket file gets mode 0600: other users may not even connect. The
    // process is still single-threaded here, so the umask change affects
    // nothing else.
    const mode_t previous = ::umask(0177);
    int bound = common::bind_socket_path(listener.get());
    int bind_errno = errno;
    // A socket that an earlier pad left behind (it ended without removing it)
    // is taken away once; should another pad bind the path in between, its
    // socket stays and this start fails.
    if (bound != 0 && bind_errno == EADDRINUSE && common::remove_stale_socket()) {
        bound = common::bind_socket_path(listener.get());
        bind_errno = errno;
    }
    ::umask(previous);
    if (bound != 0) {
        return unexpected(IoError(bind_errno));
    }
    if (::listen(listener.get(), kListenBacklog) != 0) {
        return unexpected(IoError::last());
    }
    return listener;
}

class Server {
public:
    Server(const SignalWatch& watch, tty::TerminalOptions terminal, support::Fd listener)
        : watch_(watch), terminal_(terminal), listener_(std::move(listener)) {}

    // Waits until `fd` is ready for `events`; Ctrl+C meanwhile runs the exit
    // sequence. The signal is looked at first on every wake-up, and since it
    // ends the program, neither of the two can keep the other waiting.
    Result<void, IoError> wait(int fd, short events) {
        pollfd entries[2] = {{watch_.fd(), POLLIN, 0}, {fd, events, 0}};
        for (;;) {
            const int ready = ::poll(entries, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return unexpected(IoError::last());
            }
            if (entries[0].revents != 0) {
                exit_sequence(received_signal());
            }
            if (entries[1].revents != 0) {
                return {};
            }
        }
    }

    // Accepts one connection and serves it to its end.
    Result<void, Error> accept_and_handle() {
        support::Fd connection;
        for (;;) {
            connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (connection) {
                break;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return unexpected(Error::accept_client(IoError::last()));
            }
            if (auto ready = wait(listener_.get(), POLLIN); !ready) {
                return unexpected(Error::accept_client(ready.error()));
            }
        }
        // Only this user and root may ask the operator for a PIN.
        if (auto trusted = common::check_peer(connection.get()); !trusted) {
            return unexpected(Error::accept_client(trusted.error()));
        }
        const common::WaitFn wait_fn = [this](int fd, short events) { return wait(fd, events); };
        common::FramedStream framed(std::move(connection), wait_fn);
        if (auto served = handle_client(framed, wait_fn); !served) {
            return unexpected(Error::client_handling(std::move(served).error()));
        }
        return {};
    }

private:
    // The signal waiting on the signalfd; SIGINT when it cannot be read.
    int received_signal() const noexcept {
        signalfd_siginfo info{};
        if (::read(watch_.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        return SIGINT;
    }

    [[noreturn]] void exit_sequence(int signal) {
        say("\n");
        say("Exit from the kyv_pinpad\n");
        if (::unlink(SOCKET_PATH) != 0) {
            exit_fatal(Error::remove_socket_file(IoError::last()));
        }
        // After a hang-up the terminal is usually gone, and then there is
        // nothing left to restore.
        if (auto restored = terminal_.apply(); !restored && signal != SIGHUP) {
            exit_fatal(Error::update_terminal_options(restored.error()));
        }
        // At once: a PIN read still waiting on its thread ends with the process.
        static_cast<void>(std::fflush(stderr));
        ::_exit(0);
    }

    const SignalWatch& watch_;
    tty::TerminalOptions terminal_;
    support::Fd listener_;
};

}  // namespace

Result<SignalWatch, IoError> SignalWatch::create() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kExitSignals) {
        // Each must reach the pad even when it was started with the signal
        // ignored.
        static_cast<void>(std::signal(signal, SIG_DFL));
        sigaddset(&set, signal);
    }
    if (const int failure = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); failure != 0) {
        return unexpected(IoError(failure));
    }
    support::Fd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) {
        return unexpected(IoError::last());
    }
    return SignalWatch(std::move(fd));
}

Error do_main(const SignalWatch& watch) {
    auto terminal = tty::TerminalOptions::create();
    if (!terminal) {
        return Error::get_terminal_options(terminal.error());
    }
    if (auto dialogue = tty::open_dialogue_terminal(); !dialogue) {
        return Error::get_terminal_options(dialogue.error());
    }
    auto listener = create_listener();
    if (!listener) {
        return Error::create_socket(SOCKET_PATH, listener.error());
    }
    say("Waiting for connections...\n");
    say("Press Ctr+C for exit\n");
    Server server(watch, *terminal, std::move(*listener));
    for (;;) {
        if (auto served = server.accept_and_handle(); !served) {
            static_cast<void>(std::fprintf(stderr, "%s\n", served.error().message().c_str()));
            static_cast<void>(std::fflush(stderr));
        }
    }
}

}  // namespace kyv_pinpad::pad
