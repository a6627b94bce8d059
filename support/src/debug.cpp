/*
 * Builds debug text from a name and field values, either struct-like as `Name { a: 1, b: 2 }` or
 * tuple-like as `Name(1, 2)`; the initializer-list overload only wraps its list in a span.
 */
#include "support/debug.hpp"

#include "support/text.hpp"

namespace support {

std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields) {
    return debug_struct(name, std::span<const DebugField>(fields.begin(), fields.size()));
}

std::string debug_struct(std::string_view name, std::span<const DebugField> fields) {
    std::string out(name);
    // With no fields, only the name is returned, with no braces.
    if (fields.size() == 0) {
        return out;
    }
    out += " {";
    bool first = true;
    for (const auto& field : fields) {
        out += first ? " " : ", ";
        first = false;
        out += field.name;
        out += ": ";
        out += field.value;
    }
    out += " }";
    return out;
}

// Field names are not used here; no fields gives `Name()`.
std::string debug_tuple(std::string_view name, std::span<const DebugField> fields) {
    std::string out(name);
    out += '(';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += fields[i].value;
    }
    out += ')';
    return out;
}

std::string debug_path(const std::filesystem::path& path) { return support::quoted(lossy_path(path)); }

// A null source prints as None.
std::string debug_source(const Error* source) { return source != nullptr ? source->debug() : "None"; }

}  // namespace support
