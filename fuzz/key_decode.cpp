// Master-key and file-key material in its three forms (bin, base64,
// armored): the Base64 decoder on arbitrary text and output sizes, and the
// real readers on a file holding the input. What decodes is the canonical
// Base64 of what comes out (up to missing pads), both readers agree, and any
// 32 bytes written in each form read back unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kyv_cfg/decode.hpp"
#include "kyv_cfg/fs_key.hpp"
#include "kyv_cfg/master_key.hpp"

namespace {

using kyv_cfg::KeyFormat;
namespace decode = kyv_cfg::decode;

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            out += alphabet[(n >> shift) & 63U];
        }
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            n |= std::uint32_t{bytes[i + 1]} << 8;
        }
        out += alphabet[(n >> 18) & 63U];
        out += alphabet[(n >> 12) & 63U];
        out += rest == 2 ? alphabet[(n >> 6) & 63U] : '=';
        out += '=';
    }
    return out;
}

std::string without_line_ends(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// Reads `content` as a master key and as a file key in `format`; both
// succeed or fail together and give the same bytes. The key's bytes, if any.
std::optional<std::array<std::uint8_t, 32>> read_both(KeyFormat format, std::string_view content) {
    const auto path = kyv_fuzz::scratch_dir() / "key";
    kyv_fuzz::write_file(path, content);
    auto master = kyv_cfg::MasterKey::read_from(format, path);
    auto file_key = kyv_cfg::FSKey::read_from(format, path);
    FUZZ_CHECK(master.has_value() == file_key.has_value());
    if (!master) {
        kyv_fuzz::check_error_chain(master.error());
        kyv_fuzz::check_error_chain(file_key.error());
        return std::nullopt;
    }
    FUZZ_CHECK(std::equal(master->bytes().begin(), master->bytes().end(), file_key->bytes().begin()));
    std::array<std::uint8_t, 32> bytes{};
    std::copy(master->bytes().begin(), master->bytes().end(), bytes.begin());
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the output size of the plain decoder calls.
    const std::size_t out_size = data[0] % 72;
    const std::string_view text = kyv_fuzz::as_text(data + 1, size - 1);

    std::vector<std::uint8_t> out(out_size);
    if (auto r = decode::base64_into(text, out); r) {
        // The text is the canonical encoding of what came out, except that a
        // last group may lack its pads altogether (the buffer's last byte
        // then stays zero): its symbols start the canonical encoding, which
        // goes on with zero symbols and pads only. A pad stands only at the
        // end of a whole group of four.
        FUZZ_CHECK(without_line_ends(text).find('=') == std::string::npos || without_line_ends(text).size() % 4 == 0);
        std::string symbols = without_line_ends(text);
        while (!symbols.empty() && symbols.back() == '=') {
            symbols.pop_back();
        }
        const std::string canonical = base64(out);
        FUZZ_CHECK(canonical.starts_with(symbols));
        FUZZ_CHECK(canonical.find_first_not_of("A=", symbols.size()) == std::string::npos);
        FUZZ_CHECK(canonical.size() - symbols.size() <= 2);
    } else {
        kyv_fuzz::check_error_chain(r.error());
        FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
    }
    if (auto r = decode::base64_armored_into(text, out); !r) {
        kyv_fuzz::check_error_chain(r.error());
    }

    // The readers on the input as a file, in each form.
    if (auto key = read_both(KeyFormat::bin, text)) {
        FUZZ_CHECK(text.size() >= 32 && std::equal(key->begin(), key->end(), data + 1));
    }
    std::array<std::uint8_t, 32> expected{};
    // The readers take no key text longer than 4096 bytes.
    const bool plain = decode::base64_into(text, expected).has_value() && text.size() <= 4096;
    const auto as_base64 = read_both(KeyFormat::base64, text);
    FUZZ_CHECK(as_base64.has_value() == plain);
    if (as_base64) {
        FUZZ_CHECK(*as_base64 == expected);
    }
    read_both(KeyFormat::armored, text);

    // Any 32 bytes, written in each form, read back unchanged.
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size() && i < text.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(text[i]);
    }
    FUZZ_CHECK(read_both(KeyFormat::bin, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) ==
               key);
    const std::string encoded = base64(key);
    FUZZ_CHECK(read_both(KeyFormat::base64, encoded + "\n") == key);
    FUZZ_CHECK(read_both(KeyFormat::armored, "-----BEGIN KEY-----\n" + encoded + "\n-----END KEY-----\n") == key);
    return 0;
}
