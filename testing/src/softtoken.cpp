/*
 * Writes the text configuration read by the software token in tests, and reads back the log it
 * leaves. SoftTokenConfig::text emits the global lines first (log path, fail, output and missing),
 * then one indented block per token with its key lines; write saves that text with write_file.
 * softtoken_log returns the log's lines, and softtoken_calls keeps only those starting with a
 * prefix. softtoken_key_bytes derives a repeatable 32-byte key from a seed.
 */
#include "testing/softtoken.hpp"

#include <fstream>
#include <stdexcept>

#include "support/text.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {
namespace {

// Text values with every byte outside the printable ASCII range, and a
// backslash, as \xNN or \\; blanks at the end stay visible as \x20.
std::string escaped(const std::string& text) {
    // For example, "a b\" becomes a\x20b\\, and byte 0xE9 becomes \xe9. The space itself is
    // escaped (0x20 < 0x21), so no escaped value ever holds a blank.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x21 || c > 0x7e) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xFU];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string SoftTokenConfig::text() const {
    std::string out = "# software token for the tests\n";
    if (log) {
        out += "log " + escaped(log->string()) + "\n";
    }
    for (const auto& failure : failures) {
        // The function name and rv are written verbatim, unlike serial, label, pin and id. skip is
        // always written; times only when it is set.
        out += "fail " + failure.function + " " + failure.rv + " skip=" + std::to_string(failure.skip);
        if (failure.times) {
            out += " times=" + std::to_string(*failure.times);
        }
        out += "\n";
    }
    if (encrypt_output) {
        out += "output C_Encrypt " + std::to_string(*encrypt_output) + "\n";
    }
    if (decrypt_output) {
        out += "output C_Decrypt " + std::to_string(*decrypt_output) + "\n";
    }
    for (const auto& name : missing) {
        out += "missing " + name + "\n";
    }
    for (const auto& token : tokens) {
        out += "token " + std::to_string(token.slot) + "\n";
        out += "  serial " + escaped(token.serial) + "\n";
        out += "  label " + escaped(token.label) + "\n";
        if (token.pin) {
            out += "  pin " + escaped(*token.pin) + "\n";
        }
        if (token.flags) {
            out += "  flags " + std::to_string(*token.flags) + "\n";
        }
        if (token.tries) {
            out += "  tries " + std::to_string(*token.tries) + "\n";
        }
        if (token.protected_path) {
            out += "  protected_path\n";
        }
        if (token.removed) {
            out += "  removed\n";
        }
        for (const auto& key : token.keys) {
            // The key value is written as hex through support::hex, while the id goes through
            // escaped.
            out += "  key class=" + std::to_string(key.object_class) + " type=" + std::to_string(key.key_type) +
                   " value=" + support::hex(key.value) + " id=" + escaped(key.id) + "\n";
        }
    }
    return out;
}

void SoftTokenConfig::write(const std::filesystem::path& path) const { write_file(path, text()); }

// Byte i is (seed*151 + i*37 + 5) mod 256. For seed 1, byte 0 is 156 and byte 1 is 193; the same
// seed always gives the same key.
std::array<std::uint8_t, 32> softtoken_key_bytes(unsigned seed) {
    std::array<std::uint8_t, 32> key{};
    for (unsigned i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>((seed * 151U + i * 37U + 5U) & 0xFFU);
    }
    return key;
}

// A missing or unreadable log yields an empty vector, because a failed ifstream produces no lines.
std::vector<std::string> softtoken_log(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> softtoken_calls(const std::filesystem::path& path, const std::string& prefix) {
    std::vector<std::string> lines;
    for (auto& line : softtoken_log(path)) {
        // rfind with position 0 matches the prefix only at the start of the line.
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace testing_support
