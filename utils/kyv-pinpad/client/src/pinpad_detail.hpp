// Internals of the client that its tests reach.
#pragma once

#include <chrono>

#include "kyv_pinpad/pinpad.hpp"

namespace kyv_pinpad::detail {

// How often a started pad's socket file is looked for.
inline constexpr std::chrono::milliseconds kSocketPollInterval{50};
// How long a started pad may take to create its socket.
inline constexpr std::chrono::seconds kSocketWaitLimit{60};

// `cli` with the program name and the time limit as parameters: starts
// `program` through the search path, looks for the socket file every 50 ms
// and gives up once `limit` whole seconds have passed.
support::Result<PinPad, Error> spawn_and_connect(const char* program, std::chrono::seconds limit);

}  // namespace kyv_pinpad::detail
