// The syntax tree of a Fluent resource. Every text is owned by the tree, so a
// parsed resource outlives the source text it came from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace phrasebook::fluent::ast {

struct Expression;
struct CallArguments;

// One piece of a pattern: literal text, or a placeable ({ ... }).
struct PatternElement {
    enum class Kind { Text, Placeable };
    Kind kind = Kind::Text;
    // Text: the characters, after indentation was removed and line ends
    // turned into "\n".
    std::string text;
    // Placeable: its expression.
    std::unique_ptr<Expression> expression;
};

struct Pattern {
    std::vector<PatternElement> elements;
};

// An expression that can stand inside a placeable, as a selector or as an
// argument of a call.
struct InlineExpression {
    enum class Kind {
        StringLiteral,      // "text"; `value` holds the unescaped text
        NumberLiteral,      // 1, -2.50; `value` holds the literal as written
        FunctionReference,  // NAME(args); `value` the name, `arguments` set
        MessageReference,   // id or id.attr
        TermReference,      // -id, -id.attr, -id(args)
        VariableReference,  // $id; `value` the name without "$"
        Placeable,          // a nested { ... }; `placeable` set
    };
    Kind kind = Kind::StringLiteral;
    std::string value;
    // Message and term references: the attribute name, empty for none.
    std::string attribute;
    // Function references always, term references when called with "(...)".
    std::unique_ptr<CallArguments> arguments;
    std::unique_ptr<Expression> placeable;
};

struct NamedArgument {
    std::string name;
    // A string or number literal.
    InlineExpression value;
};

struct CallArguments {
    std::vector<InlineExpression> positional;
    std::vector<NamedArgument> named;
};

struct VariantKey {
    enum class Kind { Identifier, NumberLiteral };
    Kind kind = Kind::Identifier;
    std::string name;
};

struct Variant {
    VariantKey key;
    Pattern value;
    bool is_default = false;
};

// The content of a placeable: an inline expression, or a select expression
// (`selector` -> variants, exactly one of them the default).
struct Expression {
    enum class Kind { Inline, Select };
    Kind kind = Kind::Inline;
    // Inline: the expression; Select: the selector.
    InlineExpression expression;
    std::vector<Variant> variants;
};

struct Attribute {
    std::string id;
    Pattern value;
};

struct Comment {
    // 1 for "#", 2 for "##" (group), 3 for "###" (resource).
    int level = 1;
    // The comment's lines without the "#" marks, joined by "\n".
    std::string content;
};

struct Message {
    std::string id;
    // Absent when the message only has attributes.
    std::optional<Pattern> value;
    std::vector<Attribute> attributes;
    // The comment right above the message, if any.
    std::optional<Comment> comment;
};

struct Term {
    // Without the leading "-".
    std::string id;
    Pattern value;
    std::vector<Attribute> attributes;
    std::optional<Comment> comment;
};

using Entry = std::variant<Message, Term, Comment>;

struct Resource {
    std::vector<Entry> body;
};

}  // namespace phrasebook::fluent::ast
