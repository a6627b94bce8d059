// A recursive-descent parser for Fluent resources.
//
// The grammar, in short (blank_inline is spaces, line_end is "\n", "\r\n" or
// the end of the text, blank is any run of spaces and line ends):
//
//   Resource         ::= (Entry | blank_block | Junk)*
//   Message          ::= Identifier blank_inline? "=" blank_inline? ((Pattern Attribute*) | Attribute+)
//   Term             ::= "-" Identifier blank_inline? "=" blank_inline? Pattern Attribute*
//   CommentLine      ::= ("###" | "##" | "#") (" " comment_char*)? line_end
//   Attribute        ::= line_end blank? "." Identifier blank_inline? "=" blank_inline? Pattern
//   Pattern          ::= (inline_text | block_text | inline_placeable | block_placeable)+
//   block_text       ::= blank_block blank_inline indented_char inline_text?
//   block_placeable  ::= blank_block blank_inline? inline_placeable
//   indented_char    ::= text_char - "[" - "*" - "."
//   inline_placeable ::= "{" blank? (SelectExpression | InlineExpression) blank? "}"
//   SelectExpression ::= InlineExpression blank? "->" blank_inline? Variant* DefaultVariant Variant* line_end
//   Variant          ::= line_end blank? "*"? "[" blank? (NumberLiteral | Identifier) blank? "]" blank_inline? Pattern
//   InlineExpression ::= StringLiteral | NumberLiteral | FunctionReference | MessageReference
//                      | TermReference | VariableReference | inline_placeable
//
// Text lines of a multi-line pattern lose their common indentation; the
// trailing blanks and line ends of a pattern are dropped.
//
// Errors are raised as an internal exception that never leaves this file: the
// entry being read is then skipped up to the next line that begins with a
// letter, "-" or "#", and the error is recorded with its byte span.
#include "phrasebook/fluent/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "support/number.hpp"
#include "support/text.hpp"

namespace phrasebook::fluent {
namespace {

using Kind = ParserError::Kind;

// The exception that carries a ParserError from the point of failure up to run, which catches it
// by this type and records the error.
struct Failure {
    ParserError error;
};

// Upper bound on depth_, shared by nested placeables and nested call argument lists; reaching it
// fails with NestingTooDeep instead of recursing further.
constexpr std::size_t kMaxNesting = 64;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Digits, '_' and '-' may only follow the first character: parse_identifier checks is_alpha for
// that one.
bool is_ident_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes a code point as one to four UTF-8 bytes; e.g. 0xE9 is below 0x800 and gives 0xC0 | 3 and
// then 0x80 | 0x29. The only caller replaces values above 0x10FFFF first, so the four-byte branch
// never gets more than 21 bits.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One element of a pattern before indentation is removed.
struct RawElement {
    enum class Type { Text, Indent, Placeable };
    Type type = Type::Text;
    std::string text;          // Text: the characters
    std::size_t newlines = 0;  // Indent: the line ends before the indentation
    std::size_t indent = 0;    // Indent: the count of spaces
    // Placeable: the parsed expression, moved into the finished pattern.
    std::unique_ptr<ast::Expression> expression;
};

// A cursor over the source: each parse_ method starts at pos_ and either leaves pos_ just past
// what it consumed or throws Failure. Several methods save pos_ and restore it to look ahead
// without consuming anything.
class Parser {
public:
    // Only the view is kept, so the text must outlive the Parser; pos_ is not reset anywhere, and
    // parse builds a fresh Parser for each run.
    explicit Parser(std::string_view src) : src_(src) {}

    ParseResult run();

private:
    // --- positions and characters -----------------------------------------
    bool eof() const { return pos_ >= src_.size(); }
    // Returning '\0' past the end lets tests like cur() == '#' fail at the end of the text without
    // their own bounds check.
    char cur() const { return eof() ? '\0' : src_[pos_]; }
    char peek(std::size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
    // "\n" or "\r\n" at `at`; returns its length, 0 when there is none.
    std::size_t line_end_at(std::size_t at) const {
        if (at < src_.size() && src_[at] == '\n') {
            return 1;
        }
        // A lone '\r' is not a line end and stays part of the text.
        if (at + 1 < src_.size() && src_[at] == '\r' && src_[at + 1] == '\n') {
            return 2;
        }
        return 0;
    }
    bool at_line_end() const { return line_end_at(pos_) != 0; }
    bool at_line_end_or_eof() const { return eof() || at_line_end(); }

    [[noreturn]] void fail(Kind kind, std::string detail, std::size_t start, std::size_t end) const {
        // The end is clamped to the source size, so a recorded span never reaches past the text.
        throw Failure{ParserError(kind, std::move(detail), start, std::min(end, src_.size()))};
    }
    // An error at the current position.
    [[noreturn]] void fail_here(Kind kind, std::string detail = {}) const {
        // Marks one byte, or an empty span when the cursor is at the end of the text.
        fail(kind, std::move(detail), pos_, eof() ? pos_ : pos_ + 1);
    }

    void expect(char c) {
        // cur() is '\0' at the end, so eof() is tested as well to keep the end of the text from
        // ever matching.
        if (cur() != c || eof()) {
            fail_here(Kind::ExpectedToken, std::string(1, c));
        }
        ++pos_;
    }
    // Spaces only: tabs are not inline blanks in this grammar.
    void skip_blank_inline() {
        while (cur() == ' ') {
            ++pos_;
        }
    }
    // Spaces and line ends.
    void skip_blank() {
        for (;;) {
            if (cur() == ' ') {
                ++pos_;
            } else if (const std::size_t n = line_end_at(pos_)) {
                pos_ += n;
            } else {
                return;
            }
        }
    }
    // Whole lines of nothing but spaces; returns true when one was skipped.
    bool skip_blank_block() {
        // Consumes every line that holds only spaces, together with its line end. Spaces at the
        // very end of the text are consumed too, but spaces before other content stay, because
        // they belong to what follows; e.g. "  \n  x" moves past the "\n", stops before "  x" and
        // returns true.
        bool skipped = false;
        for (;;) {
            std::size_t p = pos_;
            while (p < src_.size() && src_[p] == ' ') {
                ++p;
            }
            if (const std::size_t n = line_end_at(p)) {
                pos_ = p + n;
                skipped = true;
            } else {
                if (p >= src_.size()) {
                    skipped = skipped || p > pos_;
                    pos_ = p;
                }
                return skipped;
            }
        }
    }
    // Moves to the beginning of the next line that may begin an entry.
    void skip_to_next_entry() {
        // Junk recovery goes line by line and stops at the start of a line that begins with a
        // letter, '-' or '#'. Only '\n' is searched for, so a "\r\n" ending works as well, since
        // its '\r' is passed over with the rest of the line.
        for (;;) {
            while (!eof() && cur() != '\n') {
                ++pos_;
            }
            if (eof()) {
                return;
            }
            ++pos_;
            const char c = cur();
            if (is_alpha(c) || c == '-' || c == '#') {
                return;
            }
        }
    }

    // --- entries ----------------------------------------------------------
    ast::Entry parse_entry();
    ast::Comment parse_comment();
    ast::Message parse_message();
    ast::Term parse_term();
    std::vector<ast::Attribute> parse_attributes();
    void expect_line_end_after_entry();

    // --- patterns and expressions ------------------------------------------
    std::string parse_identifier();
    std::string parse_identifier_and_equals();
    std::optional<ast::Pattern> parse_pattern();
    bool take_block_continuation(std::vector<RawElement>& elements, std::size_t& common_indent, bool first);
    std::string parse_inline_text();
    std::unique_ptr<ast::Expression> parse_placeable();
    ast::Expression parse_expression();
    ast::InlineExpression parse_inline_expression();
    std::unique_ptr<ast::CallArguments> parse_call_arguments();
    std::vector<ast::Variant> parse_variants(std::size_t select_start);
    ast::VariantKey parse_variant_key();
    std::string parse_number_literal();
    void take_digits();
    std::string parse_string_literal();

    std::string_view src_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

ParseResult Parser::run() {
    ParseResult result;
    // A byte order mark is not part of the text.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") {
        pos_ = 3;
    }

    // Index of a level-1 comment that ended right before the current line,
    // which then belongs to the message or term that follows.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t last_comment = kNone;
    // Leading blank lines are not an entry; blank lines between entries are skipped at the bottom
    // of the loop.
    skip_blank_block();
    while (!eof()) {
        // Kept so that a failed entry can be rewound to its start and skipped as junk.
        const std::size_t start = pos_;
        try {
            ast::Entry entry = parse_entry();
            std::size_t this_comment = kNone;
            // A level-1 comment is remembered by its index in body. When the very next entry is a
            // message or a term, the comment moves into it and is erased from body, so "#
            // Hello\nhi = x" yields a single Message that carries the comment.
            if (auto* comment = std::get_if<ast::Comment>(&entry); comment != nullptr && comment->level == 1) {
                this_comment = result.resource.body.size();
            } else if (last_comment != kNone) {
                // Generic so that one lambda serves both Message and Term. last_comment is always
                // the last index of body here, so the erase removes the final element and the push
                // below lands where the comment was.
                auto take = [&](auto& e) {
                    e.comment = std::get<ast::Comment>(std::move(result.resource.body[last_comment]));
                    result.resource.body.erase(result.resource.body.begin() +
                                               static_cast<std::ptrdiff_t>(last_comment));
                };
                if (auto* m = std::get_if<ast::Message>(&entry)) {
                    take(*m);
                }
                if (auto* t = std::get_if<ast::Term>(&entry)) {
                    take(*t);
                }
            }
            result.resource.body.push_back(std::move(entry));
            last_comment = this_comment;
        } catch (const Failure& f) {
            result.errors.push_back(f.error);
            // A failed entry breaks the link between a pending comment and whatever follows.
            last_comment = kNone;
            // The junk runs from the entry's start to the next line that
            // can begin an entry.
            pos_ = start;
            skip_to_next_entry();
        }
        // A throw from inside nested placeables skips the decrements, so the nesting count is
        // reset for each entry.
        depth_ = 0;
        // A blank line between a comment and an entry keeps them apart: "# c\n\nhi = x" leaves the
        // comment standalone.
        if (skip_blank_block()) {
            last_comment = kNone;
        }
    }
    return result;
}

// The first character picks the kind of entry; fail_here does not return, so the function needs no
// final return.
ast::Entry Parser::parse_entry() {
    const char c = cur();
    if (c == '#') {
        return parse_comment();
    }
    if (c == '-') {
        return parse_term();
    }
    if (is_alpha(c)) {
        return parse_message();
    }
    fail_here(Kind::ExpectedEntry);
}

ast::Comment Parser::parse_comment() {
    ast::Comment comment;
    std::size_t level = 0;
    // At most three '#' count towards the level; a fourth is neither a space nor a line end and
    // fails below with ExpectedToken.
    while (cur() == '#' && level < 3) {
        ++level;
        ++pos_;
    }
    comment.level = static_cast<int>(level);
    bool first = true;
    for (;;) {
        if (!first) {
            // At this point pos_ is at the start of a continuation line whose marks were counted
            // by peek at the end of the previous pass.
            pos_ += level;  // the marks of a following line, checked below
        }
        first = false;
        // A line of marks alone adds an empty line to the content.
        if (cur() == ' ') {
            ++pos_;
            const std::size_t from = pos_;
            while (!at_line_end_or_eof()) {
                ++pos_;
            }
            comment.content.append(src_.substr(from, pos_ - from));
        } else if (!at_line_end_or_eof()) {
            fail_here(Kind::ExpectedToken, " ");
        }
        pos_ += line_end_at(pos_);
        // The next line continues this comment when it has exactly as many marks.
        std::size_t marks = 0;
        while (peek(marks) == '#') {
            ++marks;
        }
        const char after = peek(marks);
        // The comment continues only with the same number of marks followed by a space, a line end
        // or the end of the text, so "# a\n## b" ends after "# a". Each continuation adds '\n', so
        // "# a\n# b" gives the content "a\nb".
        if (marks != level || !(after == ' ' || after == '\n' || after == '\r' || pos_ + marks >= src_.size())) {
            return comment;
        }
        comment.content += '\n';
    }
}

// Consumes the line end that closes an entry; the end of the text closes it as well.
void Parser::expect_line_end_after_entry() {
    if (eof()) {
        return;
    }
    if (const std::size_t n = line_end_at(pos_)) {
        pos_ += n;
        return;
    }
    fail_here(Kind::ExpectedToken, "\n");
}

ast::Message Parser::parse_message() {
    const std::size_t start = pos_;
    ast::Message message;
    message.id = parse_identifier_and_equals();
    message.value = parse_pattern();
    message.attributes = parse_attributes();
    // A message needs a value or at least one attribute: "hi =" alone fails with
    // ExpectedMessageField, spanning from the identifier to here.
    if (!message.value && message.attributes.empty()) {
        fail(Kind::ExpectedMessageField, message.id, start, pos_);
    }
    expect_line_end_after_entry();
    return message;
}

ast::Term Parser::parse_term() {
    const std::size_t start = pos_;
    expect('-');
    ast::Term term;
    term.id = parse_identifier_and_equals();
    std::optional<ast::Pattern> value = parse_pattern();
    // A term needs a value; attributes alone are not enough, unlike for a message.
    if (!value) {
        fail(Kind::ExpectedTermField, term.id, start, pos_);
    }
    term.value = std::move(*value);
    term.attributes = parse_attributes();
    expect_line_end_after_entry();
    return term;
}

std::vector<ast::Attribute> Parser::parse_attributes() {
    std::vector<ast::Attribute> attributes;
    for (;;) {
        // Each attribute starts on a later line, with blank lines and indentation allowed before
        // its '.'. When the next non-blank character is not '.', pos_ is rewound so that the line
        // end is still there for expect_line_end_after_entry.
        if (!at_line_end()) {
            return attributes;
        }
        const std::size_t save = pos_;
        skip_blank();
        if (cur() != '.') {
            pos_ = save;
            return attributes;
        }
        ++pos_;
        ast::Attribute attribute;
        attribute.id = parse_identifier_and_equals();
        std::optional<ast::Pattern> value = parse_pattern();
        // The span is the current position: ".title =" with nothing after it fails here.
        if (!value) {
            fail_here(Kind::MissingValue);
        }
        attribute.value = std::move(*value);
        attributes.push_back(std::move(attribute));
    }
}

// The identifier that an entry or an attribute starts with, and the "="
// after it, blanks allowed before the "=".
std::string Parser::parse_identifier_and_equals() {
    std::string id = parse_identifier();
    skip_blank_inline();
    expect('=');
    return id;
}

std::string Parser::parse_identifier() {
    const std::size_t start = pos_;
    if (!is_alpha(cur())) {
        fail_here(Kind::ExpectedCharRange, "a-zA-Z");
    }
    ++pos_;
    while (is_ident_char(cur())) {
        ++pos_;
    }
    return std::string(src_.substr(start, pos_ - start));
}

// Takes the line ends and the indentation before the next line of a pattern
// when that line continues it: indented text that does not begin with "[",
// "*", "." or "}", or a placeable (indented or not). Otherwise nothing is
// taken and the result is false.
bool Parser::take_block_continuation(std::vector<RawElement>& elements, std::size_t& common_indent, bool first) {
    // line_start is reset after every line end, so indent counts only the spaces on the last line,
    // the one that is not blank; e.g. "\n\n    text" gives newlines 2 and indent 4.
    const std::size_t save = pos_;
    std::size_t newlines = 0;
    std::size_t line_start = pos_;
    for (;;) {
        line_start = pos_;
        skip_blank_inline();
        if (const std::size_t n = line_end_at(pos_)) {
            pos_ += n;
            ++newlines;
            continue;
        }
        break;
    }
    const std::size_t indent = pos_ - line_start;
    const char c = cur();
    const bool continues =
        newlines > 0 && !eof() && (c == '{' || (indent > 0 && c != '[' && c != '*' && c != '.' && c != '}'));
    if (!continues) {
        pos_ = save;
        return false;
    }
    RawElement element;
    element.type = RawElement::Type::Indent;
    // The first continuation, used when a value begins on the next line, keeps no line ends: "hi
    // =\n    text" yields "text" and not "\ntext".
    element.newlines = first ? 0 : newlines;
    element.indent = indent;
    elements.push_back(std::move(element));
    // The common indentation is the minimum over every continuation line, including those that
    // begin with '{', so an unindented placeable line makes it 0.
    common_indent = std::min(common_indent, indent);
    return true;
}

std::string Parser::parse_inline_text() {
    const std::size_t start = pos_;
    // Inline text stops at either brace and at a line end; parse_pattern handles each of these.
    while (!eof() && cur() != '{' && cur() != '}' && !at_line_end()) {
        ++pos_;
    }
    return std::string(src_.substr(start, pos_ - start));
}

std::optional<ast::Pattern> Parser::parse_pattern() {
    skip_blank_inline();
    std::vector<RawElement> elements;
    // Starts at the maximum so that the first Indent element sets it; without any Indent element
    // it is never read.
    std::size_t common_indent = std::numeric_limits<std::size_t>::max();

    // A value that begins on the next line is accepted only as a block continuation; otherwise
    // there is no value.
    if (at_line_end_or_eof() && !take_block_continuation(elements, common_indent, true)) {
        return std::nullopt;
    }

    for (;;) {
        const char c = cur();
        if (eof()) {
            break;
        }
        if (c == '{') {
            RawElement element;
            element.type = RawElement::Type::Placeable;
            element.expression = parse_placeable();
            elements.push_back(std::move(element));
        } else if (c == '}') {
            // A stray '}' in text is an error and is not taken as a literal character.
            fail_here(Kind::UnbalancedClosingBrace);
        } else if (at_line_end()) {
            if (!take_block_continuation(elements, common_indent, false)) {
                break;
            }
        } else {
            RawElement element;
            element.text = parse_inline_text();
            elements.push_back(std::move(element));
        }
    }

    // Remove the common indentation and join neighbouring pieces of text.
    ast::Pattern pattern;
    for (RawElement& element : elements) {
        if (element.type == RawElement::Type::Placeable) {
            ast::PatternElement out;
            out.kind = ast::PatternElement::Kind::Placeable;
            out.expression = std::move(element.expression);
            pattern.elements.push_back(std::move(out));
            continue;
        }
        // An Indent becomes its line ends plus the spaces beyond the common indentation. For "hi
        // =\n    a\n      b" the common indentation is 4, and the pieces "a", "\n  ", "b" merge
        // into "a\n  b".
        std::string text = element.type == RawElement::Type::Text
                               ? std::move(element.text)
                               : std::string(element.newlines, '\n') + std::string(element.indent - common_indent, ' ');
        if (!pattern.elements.empty() && pattern.elements.back().kind == ast::PatternElement::Kind::Text) {
            pattern.elements.back().text += text;
        } else {
            ast::PatternElement out;
            out.text = std::move(text);
            pattern.elements.push_back(std::move(out));
        }
    }
    // Only the last text element is trimmed, so spaces before a placeable stay; "x   " becomes
    // "x", and a pattern left with no elements counts as no value.
    if (!pattern.elements.empty() && pattern.elements.back().kind == ast::PatternElement::Kind::Text) {
        std::string& text = pattern.elements.back().text;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
            text.pop_back();
        }
        if (text.empty()) {
            pattern.elements.pop_back();
        }
    }
    if (pattern.elements.empty()) {
        return std::nullopt;
    }
    return pattern;
}

std::unique_ptr<ast::Expression> Parser::parse_placeable() {
    // The depth is checked before recursing, so deeply nested braces fail instead of exhausting
    // the stack.
    if (depth_ >= kMaxNesting) {
        fail_here(Kind::NestingTooDeep);
    }
    ++depth_;
    expect('{');
    skip_blank();
    auto expression = std::make_unique<ast::Expression>(parse_expression());
    skip_blank();
    expect('}');
    // This is reached only on success; on a throw run resets depth_.
    --depth_;
    return expression;
}

ast::Expression Parser::parse_expression() {
    const std::size_t start = pos_;
    ast::Expression expression;
    expression.expression = parse_inline_expression();
    // end marks the expression without its trailing blanks, so error spans and the rewind below
    // both exclude them.
    const std::size_t end = pos_;
    skip_blank();

    using IK = ast::InlineExpression::Kind;
    const ast::InlineExpression& e = expression.expression;
    // Selectors refuse plain message references, message attributes, plain term references and
    // nested placeables. A term reference passes only with an attribute, as in {-brand.gender ->
    // ...}, and literals, variables and function calls pass.
    if (cur() == '-' && peek(1) == '>') {
        if (e.kind == IK::MessageReference) {
            fail(e.attribute.empty() ? Kind::MessageReferenceAsSelector : Kind::MessageAttributeAsSelector, {}, start,
                 end);
        }
        if (e.kind == IK::TermReference && e.attribute.empty()) {
            fail(Kind::TermReferenceAsSelector, {}, start, end);
        }
        if (e.kind == IK::Placeable) {
            fail(Kind::ExpectedSimpleExpressionAsSelector, {}, start, end);
        }
        pos_ += 2;
        skip_blank_inline();
        expression.kind = ast::Expression::Kind::Select;
        expression.variants = parse_variants(start);
        return expression;
    }
    // In turn, a term attribute may appear only as a selector.
    if (e.kind == IK::TermReference && !e.attribute.empty()) {
        fail(Kind::TermAttributeAsPlaceable, {}, start, end);
    }
    // Gives back the blanks skipped while looking for "->"; parse_placeable skips them again
    // before its '}'.
    pos_ = end;
    return expression;
}

// Each variant begins on a new line. The loop stops at the first following line that does not
// start with '[' or "*[" after blanks, and leaves pos_ on that line end, from where
// parse_placeable skips to '}'.
std::vector<ast::Variant> Parser::parse_variants(std::size_t select_start) {
    std::vector<ast::Variant> variants;
    bool has_default = false;
    for (;;) {
        if (!at_line_end()) {
            break;
        }
        const std::size_t save = pos_;
        skip_blank();
        const std::size_t variant_start = pos_;
        const bool is_default = cur() == '*';
        if (is_default) {
            ++pos_;
        }
        if (cur() != '[') {
            // A '*' that is not followed by '[' is an error and does not end the list.
            if (is_default) {
                fail_here(Kind::ExpectedToken, "[");
            }
            pos_ = save;
            break;
        }
        ast::Variant variant;
        variant.is_default = is_default;
        variant.key = parse_variant_key();
        std::optional<ast::Pattern> value = parse_pattern();
        if (!value) {
            fail_here(Kind::MissingValue);
        }
        variant.value = std::move(*value);
        if (is_default) {
            if (has_default) {
                // A second default fails with a span that runs from its '*' to the end of its
                // value.
                fail(Kind::MultipleDefaultVariants, {}, variant_start, pos_);
            }
            has_default = true;
        }
        variants.push_back(std::move(variant));
    }
    // Both checks run after the whole list and span from the selector's start, so a default may
    // come anywhere among the variants.
    if (variants.empty()) {
        fail(Kind::MissingVariants, {}, select_start, pos_);
    }
    if (!has_default) {
        fail(Kind::MissingDefaultVariant, {}, select_start, pos_);
    }
    return variants;
}

ast::VariantKey Parser::parse_variant_key() {
    expect('[');
    skip_blank();
    ast::VariantKey key;
    // A key that starts with a digit or '-' is read as a number, so "[-x]" fails in take_digits
    // instead of becoming an identifier.
    if (is_digit(cur()) || cur() == '-') {
        key.kind = ast::VariantKey::Kind::NumberLiteral;
        key.name = parse_number_literal();
    } else {
        key.kind = ast::VariantKey::Kind::Identifier;
        key.name = parse_identifier();
    }
    skip_blank();
    expect(']');
    return key;
}

// Reads -?digits(.digits)? and keeps the text without converting it; "1." fails because digits are
// needed after the dot, and "-" alone fails in take_digits.
std::string Parser::parse_number_literal() {
    const std::size_t start = pos_;
    if (cur() == '-') {
        ++pos_;
    }
    take_digits();
    if (cur() == '.') {
        ++pos_;
        take_digits();
    }
    return std::string(src_.substr(start, pos_ - start));
}

// One or more decimal digits; none fails here.
void Parser::take_digits() {
    if (!is_digit(cur())) {
        fail_here(Kind::ExpectedCharRange, "0-9");
    }
    while (is_digit(cur())) {
        ++pos_;
    }
}

std::string Parser::parse_string_literal() {
    const std::size_t start = pos_;
    expect('"');
    std::string value;
    for (;;) {
        // Line ends are not allowed inside a string literal; the span runs from the opening quote
        // to here.
        if (at_line_end_or_eof()) {
            fail(Kind::UnterminatedStringLiteral, {}, start, pos_);
        }
        const char c = cur();
        if (c == '"') {
            ++pos_;
            return value;
        }
        if (c != '\\') {
            value += c;
            ++pos_;
            continue;
        }
        const std::size_t escape_start = pos_;
        const char kind = peek(1);
        if (kind == '\\' || kind == '"') {
            value += kind;
            pos_ += 2;
            continue;
        }
        if (kind == 'u' || kind == 'U') {
            const std::size_t digits = kind == 'u' ? 4 : 6;
            std::size_t n = 0;
            while (n < digits && is_hex(peek(2 + n))) {
                ++n;
            }
            // At most six digits: never past the 32 bits.
            std::uint32_t cp = support::parse_hex<std::uint32_t>(src_.substr(pos_ + 2, n)).value_or(0);
            const std::size_t escape_end = pos_ + 2 + n;
            if (n < digits) {
                fail(Kind::InvalidUnicodeEscapeSequence,
                     std::string(src_.substr(escape_start, escape_end - escape_start)), escape_start, escape_end);
            }
            // A well-formed escape of a surrogate or of a number past U+10FFFF
            // is no character: it stands for U+FFFD, as in other Fluent
            // implementations, and does not make the resource invalid.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
            }
            append_utf8(value, cp);
            pos_ = escape_end;
            continue;
        }
        // The span covers the backslash and the character after it, or only the backslash when a
        // line end or the end of the text follows.
        const std::size_t escape_end = at_line_end_or_eof() || pos_ + 1 >= src_.size() ? pos_ + 1 : pos_ + 2;
        fail(Kind::UnknownEscapeSequence, std::string(src_.substr(escape_start, escape_end - escape_start)),
             escape_start, escape_end);
    }
}

// The first character picks the kind: a quote starts a string, a digit or a '-' followed by a
// digit a number, any other '-' a term reference, '$' a variable, '{' a nested placeable, and a
// letter a message reference or a function call.
ast::InlineExpression Parser::parse_inline_expression() {
    using IK = ast::InlineExpression::Kind;
    ast::InlineExpression e;
    const char c = cur();
    const std::size_t start = pos_;

    if (c == '"') {
        e.kind = IK::StringLiteral;
        e.value = parse_string_literal();
    } else if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
        e.kind = IK::NumberLiteral;
        e.value = parse_number_literal();
    } else if (c == '-') {
        ++pos_;
        e.kind = IK::TermReference;
        e.value = parse_identifier();
        if (cur() == '.') {
            ++pos_;
            e.attribute = parse_identifier();
        }
        // Arguments may follow a term reference after blanks, as in -brand(case: "x"); without a
        // '(' the blanks are given back.
        const std::size_t save = pos_;
        skip_blank();
        if (cur() == '(') {
            e.arguments = parse_call_arguments();
        } else {
            pos_ = save;
        }
    } else if (c == '$') {
        ++pos_;
        e.kind = IK::VariableReference;
        e.value = parse_identifier();
    } else if (c == '{') {
        e.kind = IK::Placeable;
        e.placeable = parse_placeable();
    } else if (is_alpha(c)) {
        e.value = parse_identifier();
        const std::size_t id_end = pos_;
        // "msg.attr" is a message attribute reference and is never a call.
        if (cur() == '.') {
            ++pos_;
            e.kind = IK::MessageReference;
            e.attribute = parse_identifier();
            return e;
        }
        skip_blank();
        if (cur() == '(') {
            // A callee must be in upper case, with digits, '_' and '-' allowed: NUMBER( passes,
            // while number( fails with ForbiddenCallee spanning only the identifier.
            const bool upper = std::all_of(e.value.begin(), e.value.end(), [](char ch) {
                return (ch >= 'A' && ch <= 'Z') || is_digit(ch) || ch == '_' || ch == '-';
            });
            if (!upper) {
                fail(Kind::ForbiddenCallee, e.value, start, id_end);
            }
            e.kind = IK::FunctionReference;
            e.arguments = parse_call_arguments();
        } else {
            // Not a call: the blanks are given back so that the caller sees them.
            pos_ = id_end;
            e.kind = IK::MessageReference;
        }
    } else {
        fail_here(Kind::ExpectedInlineExpression);
    }
    return e;
}

std::unique_ptr<ast::CallArguments> Parser::parse_call_arguments() {
    using IK = ast::InlineExpression::Kind;
    // Calls nest like placeables (F(G(H(...)))) and count towards the same limit.
    if (depth_ >= kMaxNesting) {
        fail_here(Kind::NestingTooDeep);
    }
    ++depth_;
    auto args = std::make_unique<ast::CallArguments>();
    expect('(');
    skip_blank();
    while (cur() != ')') {
        const std::size_t arg_start = pos_;
        ast::InlineExpression arg = parse_inline_expression();
        const std::size_t arg_end = pos_;
        skip_blank();
        // A bare identifier followed by ':' is a named argument, and its value must be a string or
        // a number literal; "F(a: $x)" fails with ExpectedLiteral.
        if (arg.kind == IK::MessageReference && arg.attribute.empty() && cur() == ':') {
            ++pos_;
            skip_blank();
            if (cur() != '"' && !is_digit(cur()) && !(cur() == '-' && is_digit(peek(1)))) {
                fail_here(Kind::ExpectedLiteral);
            }
            ast::NamedArgument named;
            named.name = std::move(arg.value);
            named.value = parse_inline_expression();
            // Linear search over the named arguments so far; "F(a: 1, a: 2)" fails with a span
            // over the second one.
            const bool duplicate = std::any_of(args->named.begin(), args->named.end(),
                                               [&](const ast::NamedArgument& n) { return n.name == named.name; });
            if (duplicate) {
                fail(Kind::DuplicatedNamedArgument, named.name, arg_start, pos_);
            }
            args->named.push_back(std::move(named));
            skip_blank();
        } else {
            // Once a named argument is seen, a positional one fails, as in "F(a: 1, $x)".
            if (!args->named.empty()) {
                fail(Kind::PositionalArgumentFollowsNamed, {}, arg_start, arg_end);
            }
            args->positional.push_back(std::move(arg));
        }
        // After a comma the loop tests for ')' again, so a trailing comma as in "F($x,)" is
        // accepted.
        if (cur() == ',') {
            ++pos_;
            skip_blank();
        } else if (cur() != ')') {
            fail_here(Kind::ExpectedToken, ")");
        }
    }
    // Consumes the ')' that ended the loop and leaves this level of nesting.
    ++pos_;
    --depth_;
    return args;
}

// A quoted, escaped character literal for the debug form.
std::string char_debug(std::string_view c) {
    if (c == "\n") {
        return "'\\n'";
    }
    if (c == "'") {
        return "'\\''";
    }
    return "'" + std::string(c) + "'";
}

}  // namespace

// Each case gives the kind's name; kinds that carry a detail add it either in parentheses or as a
// named field.
std::string ParserError::kind_debug() const {
    switch (kind_) {
        case Kind::ExpectedEntry: return "ExpectedEntry";
        case Kind::ExpectedToken: return "ExpectedToken(" + char_debug(detail_) + ")";
        case Kind::ExpectedCharRange: return "ExpectedCharRange { range: " + support::quoted(detail_) + " }";
        case Kind::ExpectedMessageField: return "ExpectedMessageField { entry_id: " + support::quoted(detail_) + " }";
        case Kind::ExpectedTermField: return "ExpectedTermField { entry_id: " + support::quoted(detail_) + " }";
        case Kind::ExpectedInlineExpression: return "ExpectedInlineExpression";
        case Kind::ExpectedSimpleExpressionAsSelector: return "ExpectedSimpleExpressionAsSelector";
        case Kind::ExpectedLiteral: return "ExpectedLiteral";
        case Kind::MissingValue: return "MissingValue";
        case Kind::ForbiddenCallee: return "ForbiddenCallee(" + support::quoted(detail_) + ")";
        case Kind::MissingVariants: return "MissingVariants";
        case Kind::MissingDefaultVariant: return "MissingDefaultVariant";
        case Kind::MultipleDefaultVariants: return "MultipleDefaultVariants";
        case Kind::MessageReferenceAsSelector: return "MessageReferenceAsSelector";
        case Kind::MessageAttributeAsSelector: return "MessageAttributeAsSelector";
        case Kind::TermReferenceAsSelector: return "TermReferenceAsSelector";
        case Kind::TermAttributeAsPlaceable: return "TermAttributeAsPlaceable";
        case Kind::PositionalArgumentFollowsNamed: return "PositionalArgumentFollowsNamed";
        case Kind::DuplicatedNamedArgument: return "DuplicatedNamedArgument(" + support::quoted(detail_) + ")";
        case Kind::UnterminatedStringLiteral: return "UnterminatedStringLiteral";
        case Kind::UnknownEscapeSequence: return "UnknownEscapeSequence(" + support::quoted(detail_) + ")";
        case Kind::InvalidUnicodeEscapeSequence:
            return "InvalidUnicodeEscapeSequence(" + support::quoted(detail_) + ")";
        case Kind::UnbalancedClosingBrace: return "UnbalancedClosingBrace";
        case Kind::NestingTooDeep: return "NestingTooDeep";
    }
    // Reached only for a value outside the listed kinds, since each case above returns.
    return "Unknown";
}

std::string ParserError::message() const {
    switch (kind_) {
        case Kind::ExpectedEntry: return "Expected an entry start";
        case Kind::ExpectedToken: return "Expected token: " + support::quoted(detail_);
        case Kind::ExpectedCharRange: return "Expected a character from range: " + detail_;
        case Kind::ExpectedMessageField:
            return "Expected message " + support::quoted(detail_) + " to have a value or attributes";
        case Kind::ExpectedTermField: return "Expected term \"-" + detail_ + "\" to have a value";
        case Kind::ExpectedInlineExpression: return "Expected an inline expression";
        case Kind::ExpectedSimpleExpressionAsSelector: return "Expected a simple expression as selector";
        case Kind::ExpectedLiteral: return "Expected a string or number literal";
        case Kind::MissingValue: return "Expected a value";
        case Kind::ForbiddenCallee: return "The callee has to be an upper-case identifier: " + support::quoted(detail_);
        case Kind::MissingVariants: return "Expected at least one variant after \"->\"";
        case Kind::MissingDefaultVariant: return "Expected one of the variants to be marked as default (*)";
        case Kind::MultipleDefaultVariants: return "A select expression can only have one default variant";
        case Kind::MessageReferenceAsSelector: return "Message references cannot be used as selectors";
        case Kind::MessageAttributeAsSelector: return "Message attributes cannot be used as selectors";
        case Kind::TermReferenceAsSelector: return "Terms cannot be used as selectors";
        case Kind::TermAttributeAsPlaceable: return "Term attributes cannot be used as placeables";
        case Kind::PositionalArgumentFollowsNamed: return "Positional arguments must not follow named arguments";
        case Kind::DuplicatedNamedArgument:
            return "The argument name has already been used: " + support::quoted(detail_);
        case Kind::UnterminatedStringLiteral: return "Unterminated string literal";
        case Kind::UnknownEscapeSequence: return "Unknown escape sequence: " + detail_;
        case Kind::InvalidUnicodeEscapeSequence: return "Invalid Unicode escape sequence: " + detail_;
        case Kind::UnbalancedClosingBrace: return "Unbalanced closing brace in text";
        case Kind::NestingTooDeep: return "Placeables are nested too deeply";
    }
    return "Unknown parser error";
}

// Each call builds a new Parser over the source and runs it once; errors never escape as
// exceptions and are returned in the result.
ParseResult parse(std::string_view source) { return Parser(source).run(); }

}  // namespace phrasebook::fluent
