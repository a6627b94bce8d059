#include "support/debug.hpp"

#include "support/text.hpp"

namespace support {

std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields) {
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

std::string debug_path(const std::filesystem::path& path) { return support::quoted(lossy_path(path)); }

std::string debug_source(const Error* source) { return source != nullptr ? source->debug() : "None"; }

}  // namespace support
