#include "error_util.hpp"

namespace kyv_recrypt::detail {

phrasebook::FluentArgs path_args(const std::filesystem::path& path) {
    return phrasebook::FluentArgs{{"path", support::lossy_path(path)}};
}

std::string with_cause(std::string text, const support::Error& cause) {
    text += ": ";
    text += cause.message();
    return text;
}

}  // namespace kyv_recrypt::detail
