// Small helpers shared by the program's error types.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "phrasebook/phrasebook.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

namespace kyv_recrypt::detail {

struct DebugField {
    std::string_view name;
    std::string value;
};

// "Name" without fields, else "Name { a: 1, b: \"x\" }".
std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields);

// A path in its debug form: quoted, invalid UTF-8 shown as U+FFFD.
std::string debug_path(const std::filesystem::path& path);

// The debug form of a cause, or "None".
std::string debug_source(const support::Error* source);

// Catalog arguments with `path` set to a path's lossy text.
phrasebook::FluentArgs path_args(const std::filesystem::path& path);

// `text`, ": " and the cause's message.
std::string with_cause(std::string text, const support::Error& cause);

}  // namespace kyv_recrypt::detail
