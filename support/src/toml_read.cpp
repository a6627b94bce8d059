/*
 * Parses TOML text with the toml library after a cheap scan that rejects text that is too long,
 * nested too deep or has keys with too many dotted parts. Either kind of failure is reported as a
 * TomlError with a line and column. Scanner walks the raw characters once, skipping strings and
 * comments, and counts open brackets and the dots in the current chain. It leaves all syntax
 * checks to toml::parse. The remaining helpers describe nodes for messages and read a node as an
 * unsigned 32-bit value.
 */
#include "support/toml_read.hpp"

#include <limits>

#include "support/debug.hpp"
#include "support/text.hpp"
#include "support/toml_parse.hpp"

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
        // A size error has line and column 0, which the Parse message prints without a position.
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
                // Parts are dots plus one: "a.b.c" has two dots and three parts. Blanks and chain
                // characters keep the count going, so "a . b" is one chain, and a number such as
                // 1.5 counts a dot too.
                if (++dots_ + 1 > limits_.max_key_parts) {
                    return error_here("a key has more than " + std::to_string(limits_.max_key_parts) + " parts");
                }
            } else if (c == '[' || c == '{') {
                dots_ = 0;
                // Table headers count as well: "[a]" reaches depth 1 and "[[a]]" reaches depth 2
                // before closing.
                if (++depth_ > limits_.max_nesting) {
                    return error_here("arrays and tables are nested more than " + std::to_string(limits_.max_nesting) +
                                      " deep");
                }
            } else if (c == ']' || c == '}') {
                dots_ = 0;
                // A stray closer cannot push the depth below zero, so it cannot buy extra nesting
                // later.
                if (depth_ > 0) {
                    --depth_;
                }
            } else if (!is_blank(c) && !is_chain_char(c)) {
                // Any other character, a newline or '=' among them, ends the chain.
                dots_ = 0;
            }
            advance();
        }
        return std::nullopt;
    }

private:
    // Each newline the scan crosses passes through here, which keeps line_ and line_start_ right
    // for error positions.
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
                        // Only quote characters are skipped here, so a plain increment cannot pass
                        // a newline.
                        ++pos_;
                    }
                    return;
                }
                advance();
            }
            return;
        }
        ++pos_;
        // A single-line string stops before the newline without consuming it, so advance still
        // counts that line.
        while (pos_ < text_.size() && text_[pos_] != '\n') {
            const char c = text_[pos_++];
            if (c == quote) {
                return;
            }
            // An escaped character is skipped along with its backslash, so \" does not end the
            // string; a backslash before a newline skips nothing.
            if (basic && c == '\\' && pos_ < text_.size() && text_[pos_] != '\n') {
                ++pos_;
            }
        }
    }

    TomlLimitError error_here(std::string text) const {
        std::uint32_t column = 1;
        // Columns start at 1: with the error at the third character of its line, the loop counts
        // two characters and gives 3.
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

const TomlError::Members TomlError::kMembers = {
    {.name = "Parse",
     .message =
         [](const TomlError& e) {
             if (e.line_ == 0) {
                 return e.text_;
             }
             return e.text_ + " at line " + std::to_string(e.line_) + ", column " + std::to_string(e.column_);
         },
     .form = DebugForm::Struct,
     .fields = [](const TomlError& e) -> DebugFields {
         return {{"message", support::quoted(e.text_)},
                 {"line", std::to_string(e.line_)},
                 {"column", std::to_string(e.column_)}};
     },
     .debug_name = "TomlError"},
};

Result<toml::table, TomlError> parse_toml(std::string_view text, const TomlLimits& limits) {
    // The limits are checked first, so the parser never sees text beyond them.
    if (auto limit = check_toml_limits(text, limits)) {
        return unexpected(TomlError(std::move(limit->text), limit->line, limit->column));
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        // A parse failure keeps the parser's own description and the start of the source range it
        // reports.
        return unexpected(TomlError(std::string(e.description()), e.source().begin.line, e.source().begin.column));
    }
}

TomlError toml_error_at(const toml::node& node, std::string text) {
    const auto& begin = node.source().begin;
    return TomlError(std::move(text), begin.line, begin.column);
}

// Each name carries its article so it can stand inside a sentence; a none node reads as "nothing".
std::string_view toml_type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

Result<std::uint32_t, NotU32> toml_u32(const toml::node& node) {
    const auto* integer = node.as_integer();
    if (integer == nullptr) {
        return unexpected(NotU32{});
    }
    const std::int64_t value = integer->get();
    // A non-integer gives an empty NotU32, while negative values and values above the 32-bit
    // maximum carry the number back.
    if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return unexpected(NotU32{value});
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace support
