// Debug forms of the key store's errors: the member name and its fields.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/text.hpp"

namespace kyv_cfg::detail {

struct DebugField {
    std::string_view name;
    std::string value;
};

// "Name" without fields, else "Name { a: 1, b: \"x\" }".
inline std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields) {
    std::string out(name);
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

inline std::string debug_path(const std::filesystem::path& path) {
    return support::quoted(support::lossy_path(path));
}

inline std::string debug_source(const support::Error* source) {
    return source != nullptr ? source->debug() : "None";
}

// The cause's message, or nothing when there is no cause.
inline std::string source_message(const support::Error* source) {
    return source != nullptr ? source->message() : std::string();
}

}  // namespace kyv_cfg::detail
