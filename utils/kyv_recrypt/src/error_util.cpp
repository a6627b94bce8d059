#include "error_util.hpp"

namespace kyv_recrypt::detail {

phrasebook::FluentArgs path_args(const std::filesystem::path& path) {
    return phrasebook::FluentArgs{{"path", support::lossy_path(path)}};
}

std::string cause_text(const support::Error& cause) {
    std::string text = cause.message();
    // Only the system's own description of an error number gets the number;
    // texts of other failures that carry a number stay as they are.
    if (const auto* os = dynamic_cast<const support::IoError*>(&cause);
        os != nullptr && os->code() != 0 && text == support::errno_text(os->code())) {
        text += " (os error " + std::to_string(os->code()) + ")";
    }
    return text;
}

std::string with_cause(std::string text, const support::Error& cause) {
    text += ": ";
    text += cause_text(cause);
    return text;
}

}  // namespace kyv_recrypt::detail
