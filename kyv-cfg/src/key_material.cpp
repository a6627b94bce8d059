#include "key_material.hpp"

#include "io_util.hpp"
#include "support/text.hpp"

namespace kyv_cfg::detail {

support::Result<void, KeyMaterialError> read_key_material(int fd, KeyFormat format, std::span<std::uint8_t, 32> out) {
    if (format == KeyFormat::bin) {
        if (auto r = read_exact(fd, out); !r) {
            return support::unexpected(KeyMaterialError(std::move(r).error()));
        }
        return {};
    }

    // Room for the usual text: one Base64 line, or a marker line, a Base64
    // line and a marker line, each with its line end.
    const std::size_t initial = format == KeyFormat::base64 ? 45 : 82;
    auto text = read_to_end(fd, initial);
    if (!text) {
        return support::unexpected(KeyMaterialError(std::move(text).error()));
    }
    if (!support::is_valid_utf8(text->view())) {
        return support::unexpected(KeyMaterialError(invalid_utf8_error()));
    }
    auto decoded = format == KeyFormat::base64 ? decode::base64_into(text->view(), out)
                                               : decode::base64_armored_into(text->view(), out);
    if (!decoded) {
        return support::unexpected(KeyMaterialError(std::move(decoded).error()));
    }
    return {};
}

}  // namespace kyv_cfg::detail
