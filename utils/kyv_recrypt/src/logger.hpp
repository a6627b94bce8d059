// The console log: one line per record on standard output, "[" LEVEL "] "
// message, the level name coloured. Installed once, after the command line
// is read; until then every level is off.
#pragma once

#include <string>
#include <string_view>

namespace kyv_recrypt::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// Lets records of `max_level` and the levels above it through, process-wide.
void install(Level max_level) noexcept;

// True when a record of `level` would be written.
bool enabled(Level level) noexcept;

// The line written for one record, line feed included.
std::string format_line(Level level, std::string_view message);

// Writes one record when its level is enabled.
void write(Level level, std::string_view message);

inline void error(std::string_view message) { write(Level::Error, message); }
inline void warn(std::string_view message) { write(Level::Warn, message); }
inline void info(std::string_view message) { write(Level::Info, message); }
inline void debug(std::string_view message) { write(Level::Debug, message); }

}  // namespace kyv_recrypt::log
