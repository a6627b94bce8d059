#include "tty.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "support/fs.hpp"

namespace kyv_pinpad::pad::tty {

using support::IoError;
using support::Result;
using support::unexpected;

namespace {

// Never made the controlling terminal; closed on exec (open_file adds O_CLOEXEC).
Result<support::Fd, IoError> open_tty(int flags) { return support::open_file(kTtyPath, flags | O_NOCTTY); }

// Set by open_dialogue_terminal before the dialogue runs, then only read.
int g_dialogue_input = STDIN_FILENO;
std::FILE* g_dialogue_output = nullptr;

}  // namespace

Result<void, IoError> open_dialogue_terminal() {
    if (::isatty(STDIN_FILENO) != 0) {
        return {};
    }
    auto fd = open_tty(O_RDWR);
    if (!fd) {
        return unexpected(std::move(fd).error());
    }
    // Kept open until the process ends.
    std::FILE* output = ::fdopen(fd->get(), "w");
    if (output == nullptr) {
        return unexpected(IoError::last());
    }
    g_dialogue_input = fd->release();
    g_dialogue_output = output;
    return {};
}

int dialogue_input() noexcept { return g_dialogue_input; }

std::FILE* dialogue_output() noexcept { return g_dialogue_output != nullptr ? g_dialogue_output : stdout; }

Result<TerminalOptions, IoError> TerminalOptions::create() {
    const auto fd = open_tty(O_RDONLY);
    if (!fd) {
        return unexpected(fd.error());
    }
    if (::isatty(fd->get()) == 0) {
        return TerminalOptions(std::nullopt);
    }
    termios saved{};
    if (::tcgetattr(fd->get(), &saved) != 0) {
        return unexpected(IoError::last());
    }
    return TerminalOptions(saved);
}

Result<void, IoError> TerminalOptions::apply() const {
    if (!saved_) {
        return {};
    }
    const auto fd = open_tty(O_RDONLY);
    if (!fd) {
        return unexpected(fd.error());
    }
    if (::tcsetattr(fd->get(), TCSANOW, &*saved_) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

Result<void, IoError> flush_tty() {
    const auto fd = open_tty(O_RDONLY);
    if (!fd) {
        return {};
    }
    // Input only: discarding the output queue as well would drop what was
    // just written for the operator (the token list, the PIN warnings) before
    // the terminal has shown it.
    if (::tcflush(fd->get(), TCIFLUSH) != 0) {
        return unexpected(IoError::last());
    }
    return {};
}

}  // namespace kyv_pinpad::pad::tty
