// Pieces of the debug forms of errors: the member name and its fields.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

struct DebugField {
    std::string_view name;
    std::string value;
};

using DebugFields = std::vector<DebugField>;

// "Name" without fields, else "Name { a: 1, b: \"x\" }".
std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields);
std::string debug_struct(std::string_view name, std::span<const DebugField> fields);

// "Name(1, \"x\")": the field values in order, without their names.
std::string debug_tuple(std::string_view name, std::span<const DebugField> fields);

// A path in its debug form: quoted, invalid UTF-8 shown as U+FFFD.
std::string debug_path(const std::filesystem::path& path);

// The debug form of a cause, or "None".
std::string debug_source(const Error* source);

}  // namespace support
