/*
 * Keeps a process-wide log level and writes coloured records to standard output. install sets an
 * atomic limit, and enabled compares each level against it. write builds the line outside the lock
 * and holds write_lock only for the write and the flush, so records from several threads never
 * interleave within a line.
 */
#include "logger.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kyv_recrypt::log {
namespace {

// 0: not installed.
std::atomic<int> max_level{0};
std::mutex write_lock;

std::string_view name_of(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "";
}

std::string_view colour_of(Level level) {
    switch (level) {
        case Level::Error: return "31";
        case Level::Warn: return "33";
        case Level::Info: return "32";
        case Level::Debug: return "35";
    }
    return "0";
}

}  // namespace

void install(Level level) noexcept { max_level.store(static_cast<int>(level)); }

// Before install the limit is 0, so even Error (1) fails this test. For example, install(Info)
// lets levels 1 through 3 through and stops Debug.
bool enabled(Level level) noexcept { return static_cast<int>(level) <= max_level.load(); }

std::string format_line(Level level, std::string_view message) {
    // The escape sequence ESC[<code>m starts the colour, and ESC[0m resets it before the closing
    // bracket, so only the level name is coloured.
    std::string line = "[\x1b[";
    line += colour_of(level);
    line += 'm';
    line += name_of(level);
    line += "\x1b[0m] ";
    line += message;
    line += '\n';
    return line;
}

void write(Level level, std::string_view message) {
    if (!enabled(level)) {
        return;
    }
    const std::string line = format_line(level, message);
    const std::lock_guard lock(write_lock);
    // A log line that cannot be written has nowhere else to go.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stdout));
    // Each record is flushed so it appears at once, even when standard output is fully buffered.
    static_cast<void>(std::fflush(stdout));
}

}  // namespace kyv_recrypt::log
