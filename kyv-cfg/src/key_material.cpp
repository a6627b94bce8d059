#include "key_material.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/secure.hpp"
#include "support/text.hpp"

namespace kyv_cfg::detail {

namespace {

// Everything up to the end of input, at most kMaxKeyText bytes, in a buffer
// that is wiped when released (also every smaller buffer left behind while it
// grew).
class SecretText {
public:
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(block_.data()), size_}; }

private:
    friend support::Result<SecretText, support::IoError> read_to_end(int fd, std::size_t initial_capacity,
                                                                     std::string_view what);
    support::SecretBytes block_;
    std::size_t size_ = 0;
};

support::Result<SecretText, support::IoError> read_to_end(int fd, std::size_t initial_capacity, std::string_view what) {
    SecretText text;
    text.block_ = support::SecretBytes(initial_capacity > 0 ? initial_capacity : 64);
    for (;;) {
        if (text.size_ > kMaxKeyText) {
            return support::unexpected(support::too_long_error(what, kMaxKeyText));
        }
        if (text.size_ == text.block_.size()) {
            // Room for one byte past the bound, which tells a text of
            // exactly kMaxKeyText bytes from a longer one.
            support::SecretBytes bigger(std::min(text.block_.size() * 2, kMaxKeyText + 1));
            std::memcpy(bigger.data(), text.block_.data(), text.size_);
            text.block_ = std::move(bigger);  // the old block is wiped as it goes
        }
        const ssize_t n = support::read_some(fd, text.block_.data() + text.size_, text.block_.size() - text.size_);
        if (n < 0) {
            return support::unexpected(support::IoError::last());
        }
        if (n == 0) {
            return text;
        }
        text.size_ += static_cast<std::size_t>(n);
    }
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

    // Room for the usual text: one Base64 line, or a marker line, a Base64
    // line and a marker line, each with its line end.
    const std::size_t initial = format == KeyFormat::base64 ? 45 : 82;
    auto text = read_to_end(fd, initial, what);
    if (!text) {
        return support::unexpected(KeyMaterialError(std::move(text).error()));
    }
    if (!support::is_valid_utf8(text->view())) {
        return support::unexpected(KeyMaterialError(support::invalid_utf8_error()));
    }
    auto decoded = format == KeyFormat::base64 ? decode::base64_into(text->view(), out)
                                               : decode::base64_armored_into(text->view(), out);
    if (!decoded) {
        return support::unexpected(KeyMaterialError(std::move(decoded).error()));
    }
    return {};
}

}  // namespace kyv_cfg::detail
