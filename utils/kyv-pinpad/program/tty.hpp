// The controlling terminal: its settings saved at start and put back at exit,
// and the discarding of typed-ahead input before a prompt.
#pragma once

#include <termios.h>

#include <optional>

#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_pinpad::pad::tty {

inline constexpr char TTY_PATH[] = "/dev/tty";

class TerminalOptions {
public:
    // Opens /dev/tty (which fails without a controlling terminal) and keeps
    // its settings when it is a terminal.
    static support::Result<TerminalOptions, support::IoError> create();

    // Writes the saved settings back to /dev/tty; nothing to do when none
    // were saved.
    support::Result<void, support::IoError> apply() const;

private:
    explicit TerminalOptions(std::optional<termios> saved) : saved_(saved) {}

    std::optional<termios> saved_;
};

// Discards input typed on /dev/tty but not read yet. Without a controlling
// terminal there is nothing to discard.
support::Result<void, support::IoError> flush_tty();

}  // namespace kyv_pinpad::pad::tty
