// Human-readable durations such as "3s", "500ms" or "1min 30s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kyv_recrypt {

// One or more pairs of a decimal number and a unit, optionally separated by
// blanks; the units run from nanoseconds to years in their short and long
// forms (ns, nsec, us, usec, ms, msec, s, sec, second(s), m, min, minute(s),
// h, hr, hour(s), d, day(s), w, week(s), M, month(s), y, year(s); a month is
// 30.44 days, a year 365.25 days). The result, or the reason it is refused.
support::Result<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

}  // namespace kyv_recrypt
