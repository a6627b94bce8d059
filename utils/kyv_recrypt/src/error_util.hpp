// Small helpers shared by the program's error types.
#pragma once

#include <filesystem>
#include <string>

#include "phrasebook/phrasebook.hpp"
#include "support/debug.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

namespace kyv_recrypt::detail {

using support::debug_path;
using support::debug_source;
using support::debug_struct;
using support::DebugField;

// Catalog arguments with `path` set to a path's lossy text.
phrasebook::FluentArgs path_args(const std::filesystem::path& path);

// An error's text as the program shows it: a system error's description
// followed by its number, "No such file or directory (os error 2)"; any
// other error's message.
std::string cause_text(const support::Error& cause);

// `text`, ": " and the cause's text (cause_text).
std::string with_cause(std::string text, const support::Error& cause);

}  // namespace kyv_recrypt::detail
