// The text and debug fields of the members that report a key of the wrong
// length (a master key, an encrypted key), so that they read alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/debug.hpp"

namespace kyv_cfg::detail {

// "Wrong <what> length: expected <expected>, actual <actual>".
inline std::string wrong_length_text(std::string_view what, std::size_t expected, std::size_t actual) {
    return "Wrong " + std::string(what) + " length: expected " + std::to_string(expected) + ", actual " +
           std::to_string(actual);
}

// The debug form's fields `expected` and `actual`, in that order.
inline support::DebugFields wrong_length_fields(std::size_t expected, std::size_t actual) {
    return {{"expected", std::to_string(expected)}, {"actual", std::to_string(actual)}};
}

}  // namespace kyv_cfg::detail
