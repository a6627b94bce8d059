// The Fluent syntax parser. It reads a whole resource, keeps every entry it
// could read and reports every malformed one with the kind of the error and
// the byte span where it was found; parsing resumes at the next line that can
// begin an entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "phrasebook/fluent/ast.hpp"

namespace phrasebook::fluent {

class ParserError {
public:
    enum class Kind {
        ExpectedEntry,         // a line that cannot begin a message, term or comment
        ExpectedToken,         // `detail`: the expected character
        ExpectedCharRange,     // `detail`: the expected characters, e.g. "a-zA-Z"
        ExpectedMessageField,  // `detail`: the message id (neither value nor attributes)
        ExpectedTermField,     // `detail`: the term id (no value)
        ExpectedInlineExpression,
        ExpectedSimpleExpressionAsSelector,
        ExpectedLiteral,  // a named argument's value must be a literal
        MissingValue,     // an attribute or variant without a pattern
        ForbiddenCallee,  // `detail`: a function name that is not upper case
        MissingVariants,
        MissingDefaultVariant,
        MultipleDefaultVariants,
        MessageReferenceAsSelector,
        MessageAttributeAsSelector,
        TermReferenceAsSelector,
        TermAttributeAsPlaceable,
        PositionalArgumentFollowsNamed,
        DuplicatedNamedArgument,  // `detail`: the argument name
        UnterminatedStringLiteral,
        UnknownEscapeSequence,         // `detail`: the escape, e.g. "\\q"
        InvalidUnicodeEscapeSequence,  // `detail`: the escape as written
        UnbalancedClosingBrace,
        NestingTooDeep,  // placeables or calls nested deeper than the parser allows
    };

    ParserError(Kind kind, std::string detail, std::size_t start, std::size_t end)
        : kind_(kind), detail_(std::move(detail)), start_(start), end_(end) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // Byte offsets into the source: [start, end).
    std::size_t start() const noexcept { return start_; }
    std::size_t end() const noexcept { return end_; }

    // The kind in debug form, e.g. ExpectedToken('='),
    // ExpectedMessageField { entry_id: "hello" }, UnterminatedStringLiteral.
    std::string kind_debug() const;
    // A readable sentence, e.g. "Expected token: \"=\"".
    std::string message() const;

    friend bool operator==(const ParserError&, const ParserError&) = default;

private:
    Kind kind_;
    std::string detail_;
    std::size_t start_;
    std::size_t end_;
};

struct ParseResult {
    ast::Resource resource;
    std::vector<ParserError> errors;
};

// Parses a whole resource. Line ends may be "\n" or "\r\n".
ParseResult parse(std::string_view source);

}  // namespace phrasebook::fluent
