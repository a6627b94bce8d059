#include "support/toml_read.hpp"

namespace support {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that may stand in a bare key or in a number or date value; a run
// of them with dots in between is counted as one dotted chain.
bool is_chain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == ':';
}

class Scanner {
public:
    Scanner(std::string_view text, const TomlLimits& limits) : text_(text), limits_(limits) {}

    std::optional<TomlLimitError> run() {
        if (text_.size() > limits_.max_size) {
            return TomlLimitError{"the text is longer than " + std::to_string(limits_.max_size) + " bytes", 0, 0};
        }
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"' || c == '\'') {
                skip_string(c);
                continue;  // a quoted key part keeps the chain going
            }
            if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') {
                    ++pos_;
                }
                continue;
            }
            if (c == '.') {
                if (++dots_ + 1 > limits_.max_key_parts) {
                    return error_here("a key has more than " + std::to_string(limits_.max_key_parts) + " parts");
                }
            } else if (c == '[' || c == '{') {
                dots_ = 0;
                if (++depth_ > limits_.max_nesting) {
                    return error_here("arrays and tables are nested more than " + std::to_string(limits_.max_nesting) +
                                      " deep");
                }
            } else if (c == ']' || c == '}') {
                dots_ = 0;
                if (depth_ > 0) {
                    --depth_;
                }
            } else if (!is_blank(c) && !is_chain_char(c)) {
                dots_ = 0;
            }
            advance();
        }
        return std::nullopt;
    }

private:
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
        ++pos_;
    }

    bool at(std::string_view what) const { return text_.substr(pos_, what.size()) == what; }

    // Skips a basic or literal string, single- or multi-line, as TOML reads
    // it. A string left open runs to the end of its line (or of the text for
    // a multi-line one); the TOML reader refuses it there.
    void skip_string(char quote) {
        const bool basic = quote == '"';
        const std::string_view triple = basic ? "\"\"\"" : "'''";
        if (at(triple)) {
            pos_ += 3;
            while (pos_ < text_.size()) {
                if (basic && text_[pos_] == '\\') {
                    advance();
                    if (pos_ < text_.size()) {
                        advance();
                    }
                    continue;
                }
                if (at(triple)) {
                    // Up to two more quotes belong to the text.
                    while (pos_ < text_.size() && text_[pos_] == quote) {
                        ++pos_;
                    }
                    return;
                }
                advance();
            }
            return;
        }
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '\n') {
            const char c = text_[pos_++];
            if (c == quote) {
                return;
            }
            if (basic && c == '\\' && pos_ < text_.size() && text_[pos_] != '\n') {
                ++pos_;
            }
        }
    }

    TomlLimitError error_here(std::string text) const {
        std::uint32_t column = 1;
        for (std::size_t i = line_start_; i < pos_; ++i) {
            // Count characters, not the continuation bytes of UTF-8.
            if ((static_cast<unsigned char>(text_[i]) & 0xC0U) != 0x80U) {
                ++column;
            }
        }
        return TomlLimitError{std::move(text), line_, column};
    }

    std::string_view text_;
    const TomlLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t line_start_ = 0;
    std::uint32_t line_ = 1;
    std::size_t dots_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

std::optional<TomlLimitError> check_toml_limits(std::string_view text, const TomlLimits& limits) {
    return Scanner(text, limits).run();
}

}  // namespace support
