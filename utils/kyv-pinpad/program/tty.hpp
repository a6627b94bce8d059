// The controlling terminal: its settings saved at start and put back at exit,
// and the discarding of typed-ahead input before a prompt.
#pragma once

#include <termios.h>

#include <cstdio>
#include <optional>

#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_pinpad::pad::tty {

inline constexpr char kTtyPath[] = "/dev/tty";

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

// Chooses where the dialogue talks to the operator. Standard input that is a
// terminal stays the dialogue's input, with standard output beside it.
// Otherwise (input from a pipe or a file, as when the program that started
// the pad reads a key from its standard input) the dialogue reads and writes
// /dev/tty, so that PINs come from the operator and never from that input.
// Runs once at start, before any other thread exists.
support::Result<void, support::IoError> open_dialogue_terminal();

// The descriptor the dialogue reads, and the stream it writes.
int dialogue_input() noexcept;
std::FILE* dialogue_output() noexcept;

// Discards input typed on /dev/tty but not read yet. Without a controlling
// terminal there is nothing to discard.
support::Result<void, support::IoError> flush_tty();

}  // namespace kyv_pinpad::pad::tty
