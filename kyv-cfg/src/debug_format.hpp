// Debug forms of the key store's errors: the member name and its fields.
#pragma once

#include <string>

#include "support/debug.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

namespace kyv_cfg::detail {

using support::debug_path;
using support::debug_source;
using support::debug_struct;
using support::DebugField;

// The cause's message, or nothing when there is no cause.
inline std::string source_message(const support::Error* source) {
    return source != nullptr ? source->message() : std::string();
}

}  // namespace kyv_cfg::detail
