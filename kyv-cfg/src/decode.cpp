#include "kyv_cfg/decode.hpp"

#include <array>
#include <string>
#include <vector>

#include "support/secure.hpp"

namespace kyv_cfg::decode {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) {
        v = kInvalid;
    }
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// The buffer that decoded bytes go to; a byte past its end is refused.
class Output {
public:
    explicit Output(std::span<std::uint8_t> out) noexcept : out_(out) {}

    [[nodiscard]] bool put(std::uint8_t value) noexcept {
        if (written_ >= out_.size()) {
            return false;
        }
        out_[written_++] = value;
        return true;
    }

private:
    std::span<std::uint8_t> out_;
    std::size_t written_ = 0;
};

// Writes the bytes of a last group of two or three symbols, held in the low
// bits of `group`; the bits of its last symbol (at `last_offset` in `text`)
// that carry no data must be zero. One lone symbol makes no byte.
support::Result<void, Base64Error> decode_last_group(std::string_view text, std::uint32_t group, std::size_t symbols,
                                                     std::size_t last_offset, Output& output) {
    bool ok = true;
    switch (symbols % 4) {
        case 0: break;
        case 1: ok = false; break;
        case 2:
            if ((group & 0x0F) != 0) {
                return support::unexpected(Base64Error::invalid_last_symbol(last_offset, byte_at(text, last_offset)));
            }
            ok = output.put(static_cast<std::uint8_t>(group >> 4));
            break;
        default:  // 3
            if ((group & 0x03) != 0) {
                return support::unexpected(Base64Error::invalid_last_symbol(last_offset, byte_at(text, last_offset)));
            }
            ok =
                output.put(static_cast<std::uint8_t>(group >> 10)) && output.put(static_cast<std::uint8_t>(group >> 2));
            break;
    }
    if (!ok) {
        return support::unexpected(Base64Error::invalid_length());
    }
    return {};
}

// Strict decoding of `text` (already free of line ends) into `out`, which the
// length check has made large enough. Pad characters may only end the text,
// in the third or fourth place of a whole last group of four; bits of the
// last symbol that carry no data must be zero.
support::Result<void, Base64Error> decode_strict(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t n = text.size();
    if (n % 4 == 1) {
        // A trailing character outside the alphabet makes the better message.
        const std::uint8_t last = byte_at(text, n - 1);
        if (last != static_cast<std::uint8_t>(kPad) && kDecodeTable[last] == kInvalid) {
            return support::unexpected(Base64Error::invalid_byte(n - 1, last));
        }
        return support::unexpected(Base64Error::invalid_length());
    }

    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t first_pad = kNone;
    std::size_t symbols = 0;
    std::size_t last_symbol_offset = 0;
    std::uint32_t group = 0;
    Output output(out);

    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = byte_at(text, i);
        if (b == static_cast<std::uint8_t>(kPad)) {
            if (i % 4 < 2) {
                return support::unexpected(Base64Error::invalid_byte(first_pad != kNone ? first_pad : i, b));
            }
            if (first_pad == kNone) {
                first_pad = i;
            }
            continue;
        }
        if (first_pad != kNone) {
            return support::unexpected(Base64Error::invalid_byte(first_pad, static_cast<std::uint8_t>(kPad)));
        }
        const std::uint8_t value = kDecodeTable[b];
        if (value == kInvalid) {
            return support::unexpected(Base64Error::invalid_byte(i, b));
        }
        group = (group << 6) | value;
        ++symbols;
        last_symbol_offset = i;
        if (symbols % 4 == 0) {
            if (!output.put(static_cast<std::uint8_t>(group >> 16)) ||
                !output.put(static_cast<std::uint8_t>(group >> 8)) || !output.put(static_cast<std::uint8_t>(group))) {
                return support::unexpected(Base64Error::invalid_length());
            }
            group = 0;
        }
    }

    // A pad stands only in a whole last group of four: a group of three
    // with one pad would leave the buffer's last byte undecoded.
    if (first_pad != kNone && n % 4 != 0) {
        return support::unexpected(Base64Error::invalid_byte(first_pad, static_cast<std::uint8_t>(kPad)));
    }
    return decode_last_group(text, group, symbols, last_symbol_offset, output);
}

// The text without any CR or LF. It may hold key material, so it is wiped
// when released.
class CleanText {
public:
    explicit CleanText(std::string_view text) {
        buffer_.reserve(text.size());
        for (char c : text) {
            if (c != '\r' && c != '\n') {
                buffer_.push_back(c);
            }
        }
    }
    CleanText(const CleanText&) = delete;
    CleanText& operator=(const CleanText&) = delete;
    ~CleanText() { support::secure_wipe(buffer_); }

    std::string_view view() const noexcept { return buffer_; }

private:
    std::string buffer_;
};

}  // namespace

namespace {

// "<what> <byte>, offset <offset>.": the text of a member about one byte of
// the input.
std::string byte_at_offset(std::string_view what, const Base64Error& e) {
    return std::string(what) + " " + std::to_string(e.byte()) + ", offset " + std::to_string(e.offset()) + ".";
}

support::DebugFields offset_and_byte(const Base64Error& e) {
    return {{"offset", std::to_string(e.offset())}, {"byte", std::to_string(e.byte())}};
}

}  // namespace

const Base64Error::Members Base64Error::kMembers = {
    {.name = "InvalidByte",
     .message = [](const Base64Error& e) { return byte_at_offset("Invalid byte", e); },
     .form = support::DebugForm::Tuple,
     .fields = offset_and_byte},
    {.name = "InvalidLength", .text = "Encoded text cannot have a 6-bit remainder."},
    {.name = "InvalidLastSymbol",
     .message = [](const Base64Error& e) { return byte_at_offset("Invalid last symbol", e); },
     .form = support::DebugForm::Tuple,
     .fields = offset_and_byte},
};

const Error::Members Error::kMembers = {
    {.name = "InvalidBase64", .text = "Invalid Base64 encoding", .form = support::DebugForm::Struct},
    {.name = "MissingArmoredBeginning",
     .message =
         [](const Error&) { return "Missing \"" + std::string(kArmoredBegin) + "\" in the beginning of armored key"; }},
    {.name = "MissingArmoredEnding",
     .message = [](const Error&) { return "Missing \"" + std::string(kArmoredEnd) + "\" in the end of armored key"; }},
    {.name = "SizeMismatch",
     .message =
         [](const Error& e) {
             return "Expected buffer to have size " + std::to_string(e.expected_) + " but it has size " +
                    std::to_string(e.provided_);
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"expected", std::to_string(e.expected_)}, {"provided", std::to_string(e.provided_)}};
     }},
};

support::Result<void, Error> base64_into(std::string_view text, std::span<std::uint8_t> out) {
    const CleanText clean(text);
    const std::string_view cleaned = clean.view();
    const std::size_t n = cleaned.size();
    std::size_t pads = 0;
    if (n >= 2 && cleaned[n - 1] == kPad && cleaned[n - 2] == kPad) {
        pads = 2;
    } else if (n >= 1 && cleaned[n - 1] == kPad) {
        pads = 1;
    }
    const std::size_t expected = (n + 3) / 4 * 3 - pads;
    if (expected != out.size()) {
        return support::unexpected(Error::size_mismatch(expected, out.size()));
    }
    auto decoded = decode_strict(cleaned, out);
    if (!decoded) {
        support::secure_wipe(out.data(), out.size());
        return support::unexpected(Error::invalid_base64(decoded.error()));
    }
    return {};
}

support::Result<void, Error> base64_armored_into(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t begin = text.find(kArmoredBegin);
    if (begin == std::string_view::npos) {
        return support::unexpected(Error::missing_armored_beginning());
    }
    const std::size_t body = begin + kArmoredBegin.size();
    const std::size_t end = text.find(kArmoredEnd, body);
    if (end == std::string_view::npos) {
        return support::unexpected(Error::missing_armored_ending());
    }
    return base64_into(text.substr(body, end - body), out);
}

}  // namespace kyv_cfg::decode
