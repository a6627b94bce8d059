#include "tty.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "kyv_pinpad/common/fd.hpp"

namespace kyv_pinpad::pad::tty {

using common::UniqueFd;
using support::IoError;
using support::Result;
using support::unexpected;

namespace {

UniqueFd open_tty() { return UniqueFd(::open(TTY_PATH, O_RDONLY | O_CLOEXEC | O_NOCTTY)); }

}  // namespace

Result<TerminalOptions, IoError> TerminalOptions::create() {
    const UniqueFd fd = open_tty();
    if (!fd) {
        return unexpected(IoError::last());
    }
    if (::isatty(fd.get()) == 0) {
        return TerminalOptions(std::nullopt);
    }
    termios saved{};
    if (::tcgetattr(fd.get(), &saved) != 0) {
        return unexpected(IoError::last());
    }
    return TerminalOptions(saved);
}

Result<void, IoError> TerminalOptions::apply() const {
    if (!saved_) {
        return {};
    }
    const UniqueFd fd = open_tty();
    if (!fd) {
        return unexpected(IoError::last());
    }
    if (::tcsetattr(fd.get(), TCSANOW, &*saved_) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<void, IoError> flush_tty() {
    const UniqueFd fd = open_tty();
    if (!fd) {
        return {};
    }
    // Input only: discarding the output queue as well would drop what was
    // just written for the operator (the token list, the PIN warnings) before
    // the terminal has shown it.
    if (::tcflush(fd.get(), TCIFLUSH) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

}  // namespace kyv_pinpad::pad::tty
