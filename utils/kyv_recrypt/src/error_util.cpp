#include "error_util.hpp"

namespace kyv_recrypt::detail {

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

std::string debug_path(const std::filesystem::path& path) { return support::quoted(support::lossy_path(path)); }

std::string debug_source(const support::Error* source) { return source != nullptr ? source->debug() : "None"; }

phrasebook::FluentArgs path_args(const std::filesystem::path& path) {
    return phrasebook::FluentArgs{{"path", support::lossy_path(path)}};
}

std::string with_cause(std::string text, const support::Error& cause) {
    text += ": ";
    text += cause.message();
    return text;
}

}  // namespace kyv_recrypt::detail
