// The pad's main flow: the listening socket, one connection at a time, and
// the orderly exit on Ctrl+C.
#pragma once

#include <csignal>

#include "errors.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace kyv_pinpad::pad {

// The signals that end the pad through its exit sequence: Ctrl+C, the
// hang-up of its terminal and a plain termination request. Each leaves no
// socket file behind.
inline constexpr int kExitSignals[] = {SIGINT, SIGHUP, SIGTERM};

// The exit signals, blocked in every thread of the process and delivered
// through a signalfd, so that each wait of the main flow can watch them beside
// the descriptor it waits for. This descriptor plus poll(2) is all the event
// machinery the pad has.
class SignalWatch {
public:
    // Must run before any other thread exists, so that every thread inherits
    // the blocked signals.
    static support::Result<SignalWatch, support::IoError> create();

    int fd() const noexcept { return fd_.get(); }

private:
    explicit SignalWatch(support::Fd fd) : fd_(std::move(fd)) {}

    support::Fd fd_;
};

// The program after its command line: saves the terminal settings, creates
// the socket and serves clients until Ctrl+C, which ends the process from
// inside. It returns only with a fatal error of the start.
Error do_main(const SignalWatch& watch);

}  // namespace kyv_pinpad::pad
