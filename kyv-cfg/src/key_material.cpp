#include "key_material.hpp"

#include <algorithm>
#include <string_view>

#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/secure.hpp"
#include "support/text.hpp"

namespace kyv_cfg::detail {

namespace {

// Everything up to the end of input, at most kMaxKeyText bytes, on secret
// pages (wiped when released, and so is every smaller one left behind while
// they grew).
support::Result<support::SecretPages, support::IoError> read_to_end(int fd, std::string_view what) {
    // Room for one byte past the bound, which tells a text of exactly
    // kMaxKeyText bytes from a longer one.
    constexpr std::size_t kRoom = kMaxKeyText + 1;
    support::SecretPages text;
    for (;;) {
        if (text.size() > kMaxKeyText) {
            return support::unexpected(support::too_long_error(what, kMaxKeyText));
        }
        text.reserve(text.size() + 1);
        const std::size_t room = std::min(text.capacity(), kRoom) - text.size();
        const ssize_t n = support::read_some(fd, text.data() + text.size(), room);
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        if (n == 0) {
            return text;
        }
        text.resize(text.size() + static_cast<std::size_t>(n));
    }
}

std::string_view view(const support::SecretPages& text) noexcept {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

support::Result<void, KeyMaterialError> read_key_material(int fd, KeyFormat format, std::span<std::uint8_t, 32> out,
                                                          std::string_view what) {
    if (format == KeyFormat::bin) {
        if (auto r = support::read_exact(fd, out); !r) {
            return support::unexpected(KeyMaterialError(std::move(r).error()));
        }
        return {};
    }

    auto text = read_to_end(fd, what);
    if (!text) {
        return support::unexpected(KeyMaterialError(std::move(text).error()));
    }
    if (!support::is_valid_utf8(view(*text))) {
        return support::unexpected(KeyMaterialError(support::invalid_utf8_error()));
    }
    auto decoded = format == KeyFormat::base64 ? decode::base64_into(view(*text), out)
                                               : decode::base64_armored_into(view(*text), out);
    if (!decoded) {
        return support::unexpected(KeyMaterialError(std::move(decoded).error()));
    }
    return {};
}

}  // namespace kyv_cfg::detail
