// The Fluent parser: what it accepts (checked through the formatted text) and
// what it refuses (kind and byte span).
#include <gtest/gtest.h>

#include <string>

#include "phrasebook/fluent/bundle.hpp"
#include "phrasebook/fluent/parser.hpp"

namespace fl = phrasebook::fluent;

namespace {

// Parses ftl and builds an "en" bundle from whatever resource the parser produced, even when it
// reported errors. Those errors are copied to *errors only if the caller passes a vector. The "en"
// tag is dereferenced without a check, and adding the resource must report no errors, so a case
// that defines the same id twice fails here rather than in its own check.
fl::FluentBundle bundle_of(std::string_view ftl, std::vector<fl::ParserError>* errors = nullptr) {
    fl::ParseResult parsed = fl::parse(ftl);
    if (errors != nullptr) {
        *errors = parsed.errors;
    }
    fl::FluentBundle bundle(*fl::LanguageIdentifier::parse("en"));
    EXPECT_TRUE(bundle.add_resource(std::move(parsed.resource)).empty());
    return bundle;
}

// Returns a visible "<no message ...>" marker instead of failing when the id is unknown or the
// message has only attributes, so the mismatch shows up in the EXPECT_EQ diff of the case.
// Resolver errors are appended to errors, which some callers reuse across several calls.
std::string format(const fl::FluentBundle& bundle, std::string_view id, const fl::FluentArgs& args,
                   std::vector<fl::ResolverError>& errors) {
    const fl::ast::Message* m = bundle.get_message(id);
    if (m == nullptr || !m->value) {
        return "<no message " + std::string(id) + ">";
    }
    return bundle.format_pattern(*m->value, &args, errors);
}

// Holds one accepted case. name becomes the suffix of the test name, and ftl must define a message
// "m" with a value.
struct Accepted {
    const char* name;
    std::string ftl;
    std::string expected;  // the text of message "m"
};

class AcceptedSyntax : public ::testing::TestWithParam<Accepted> {};

// Each parse error becomes its own failure with its kind and byte span, and formatting must add no
// resolver error. A case therefore passes only if it parses cleanly and resolves fully with the
// two arguments below.
TEST_P(AcceptedSyntax, ParsesAndFormats) {
    const Accepted& c = GetParam();
    std::vector<fl::ParserError> parse_errors;
    const fl::FluentBundle bundle = bundle_of(c.ftl, &parse_errors);
    for (const auto& e : parse_errors) {
        ADD_FAILURE() << e.kind_debug() << " at " << e.start() << ".." << e.end();
    }
    std::vector<fl::ResolverError> errors;
    // The cases rely on these values: $name is the string "Ann", and $n is the number 3, which
    // SelectExactNumber matches against the key [3].
    const fl::FluentArgs args{{"name", "Ann"}, {"n", 3}};
    EXPECT_EQ(format(bundle, "m", args, errors), c.expected);
    EXPECT_EQ(fl::debug_list(errors), "[]");
}

// In "m = a\n    b\n      c\n" the text on the "=" line is not measured, so the common indent is 4
// and "c" keeps 2 spaces, giving "a\nb\n  c". Blank lines inside a pattern stay as empty lines,
// but leading ones, trailing ones and blanks at line ends are dropped. "-1.50" keeps its trailing
// zero while "007" formats as "7". In SelectOnLiteralInText the literal 1 picks [one] through the
// plural category of "en".
const Accepted accepted_cases[] = {
    {"Simple", "m = Hello, world!\n", "Hello, world!"},
    {"NoFinalLineEnd", "m = Hi", "Hi"},
    {"NoSpacesAroundEquals", "m=Hi\n", "Hi"},
    {"CrLf", "m = Hi\r\n  there\r\nn = x\r\n", "Hi\nthere"},
    {"BlockPattern", "m =\n    Line one\n    line two\n", "Line one\nline two"},
    {"InlineLineDoesNotCountForIndent", "m = a\n    b\n      c\n", "a\nb\n  c"},
    {"BlankLinesInside", "m = a\n\n   \n    b\n", "a\n\n\nb"},
    {"LeadingBlankLinesDropped", "m =\n\n    x\n", "x"},
    {"TrailingBlanksDropped", "m = text   \n   \n\nn = y\n", "text"},
    {"SpecialCharactersInsideALine", "m = a [b] *c .d\n", "a [b] *c .d"},
    {"LineStartingWithBracketEndsPattern", "m = a\n    .title = t\n", "a"},
    {"Variable", "m = Hello, {$name}!\n", "Hello, Ann!"},
    {"BlanksInsidePlaceable", "m = {\n   $name\n   }\n", "Ann"},
    {"PlaceableAtColumnZeroContinues", "m = a\n{$name}\n", "a\nAnn"},
    {"NestedPlaceable", "m = {{ $name }}\n", "Ann"},
    {"StringLiteralEscapes", R"(m = {"\"q\" \\ \u0041 \U01F600"}
)",
     "\"q\" \\ A \xF0\x9F\x98\x80"},
    // Well-formed escapes that name no character stand for U+FFFD.
    {"SurrogateAndOutOfRangeEscapes", "m = {\"a\\uD800b\\uDFFF\\U110000\\UFFFFFF\"}\n",
     "a\xEF\xBF\xBD"
     "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"StringLiteralKeepsBlanks", "m = {\"  \"}x{\" \"}\n", "  x "},
    {"NumberLiteralAsWritten", "m = {-1.50} {007}\n", "-1.50 7"},
    {"MessageAndAttributeReference", "a = A\n    .title = T\nm = {a}/{a.title}\n", "A/T"},
    {"ForwardReference", "m = {later}\nlater = L\n", "L"},
    {"Term", "-brand = Kyv\nm = About {-brand}\n", "About Kyv"},
    {"ParameterisedTerm", "-thing = { $case ->\n   *[nom] thing\n    [gen] of thing\n }\nm = {-thing(case: \"gen\")}\n",
     "of thing"},
    {"TermAttributeAsSelector",
     "-brand = Kyv\n    .gender = neuter\nm = { -brand.gender ->\n    [masculine] he\n   *[other] it\n}\n", "it"},
    {"SelectOnString", "m = { $name ->\n    [Bob] hi Bob\n    [Ann] hi Ann\n   *[other] hi\n}\n", "hi Ann"},
    {"SelectExactNumber", "m = { $n ->\n    [3] three\n   *[other] {$n}\n}\n", "three"},
    {"SelectDefaultFirst", "m = { $n ->\n   *[other] some\n    [one] one\n}\n", "some"},
    {"SelectOnLiteralInText", "m = You have { 1 ->\n    [one] one file\n   *[other] files\n} now.\n",
     "You have one file now."},
    {"MultilineVariant", "m = { $name ->\n   *[other]\n        first\n        second\n}\n", "first\nsecond"},
    {"NestedSelect",
     "m = { $name ->\n   *[Ann] { $n ->\n        [3] Ann has three\n       *[other] Ann\n    }\n    [Bob] Bob\n}\n",
     "Ann has three"},
    {"Comments", "# one\n# two\n\n## group\n### resource\nm = x\n#\n", "x"},
    {"Identifiers", "my-id_2 = y\nm = {my-id_2}\n", "y"},
    {"UnicodeText", "m = \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, {$name}\n",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, Ann"},
    {"ByteOrderMark", "\xEF\xBB\xBFm = x\n", "x"},
    {"QuotesAndApostrophesAreText", "m = Could not read config from \"{$name}\" ('x')\n",
     "Could not read config from \"Ann\" ('x')"},
};

// The lambda names each instance after its case, e.g. Fluent/AcceptedSyntax.ParsesAndFormats/CrLf,
// so every name must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Fluent, AcceptedSyntax, ::testing::ValuesIn(accepted_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Concatenates piece times times. The deep-nesting cases use it to build 400000 and 600000 bytes
// after the "m = {" prefix.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Holds one refused case. start and end are byte offsets into ftl of the single expected error,
// and kind must match kind_debug() exactly.
struct Refused {
    const char* name;
    std::string ftl;
    std::string kind;  // kind_debug()
    std::size_t start;
    std::size_t end;
};

class RefusedSyntax : public ::testing::TestWithParam<Refused> {};

// Exactly one error is required, so a case whose recovery produces a second error fails even if
// the first one matches. Every error must also carry a non-empty message.
TEST_P(RefusedSyntax, ReportsKindAndSpan) {
    const Refused& c = GetParam();
    const fl::ParseResult parsed = fl::parse(c.ftl);
    ASSERT_EQ(parsed.errors.size(), 1U);
    const fl::ParserError& e = parsed.errors[0];
    EXPECT_EQ(e.kind_debug(), c.kind);
    EXPECT_EQ(e.start(), c.start);
    EXPECT_EQ(e.end(), c.end);
    EXPECT_FALSE(e.message().empty());
}

// Spans traced on the inputs: in "hello Hello\n" offset 6 is the "H" where "=" was expected. In "m
// = {$x\n" the empty span 8..8 sits at the end of input, after the newline. MissingVariants spans
// "$x ->" (5..10), and MultipleDefaultVariants spans the second "*[b] B" (24..30). In DeepNesting
// the braces start at offset 4, so offset 68 is the 65th "{". In both call-nesting cases the
// offset is the "(" of the 64th call: 6 + 2·63 = 132 and 7 + 3·63 = 196.
const Refused refused_cases[] = {
    {"MissingEquals", "hello Hello\n", "ExpectedToken('=')", 6, 7},
    {"MessageWithoutValue", "hello =\n", "ExpectedMessageField { entry_id: \"hello\" }", 0, 7},
    {"MessageWithUnindentedValue", "hello =\nx = y\n", "ExpectedMessageField { entry_id: \"hello\" }", 0, 7},
    {"TermWithoutValue", "-term =\n    .attr = a\n", "ExpectedTermField { entry_id: \"term\" }", 0, 7},
    {"IdentifierStart", "m = x\n-1 = y\n", "ExpectedCharRange { range: \"a-zA-Z\" }", 7, 8},
    {"EntryStart", "?x = y\n", "ExpectedEntry", 0, 1},
    {"IndentedEntry", "  m = x\n", "ExpectedEntry", 0, 1},
    {"CommentWithoutBlank", "#comment\n", "ExpectedToken(' ')", 1, 2},
    {"FourHashes", "#### x\n", "ExpectedToken(' ')", 3, 4},
    {"EmptyPlaceable", "m = {}\n", "ExpectedInlineExpression", 5, 6},
    {"UnclosedPlaceable", "m = {$x\n", "ExpectedToken('}')", 8, 8},
    {"ClosingBraceInText", "m = a } b\n", "UnbalancedClosingBrace", 6, 7},
    {"AttributeWithoutEquals", "m = x\n    .attr\n", "ExpectedToken('=')", 15, 16},
    {"AttributeWithoutValue", "m = x\n    .attr =\n", "MissingValue", 17, 18},
    {"MissingVariants", "m = {$x ->\n}\n", "MissingVariants", 5, 10},
    {"MissingDefaultVariant", "m = {$x ->\n    [a] A\n}\n", "MissingDefaultVariant", 5, 20},
    {"MultipleDefaultVariants", "m = {$x ->\n   *[a] A\n   *[b] B\n}\n", "MultipleDefaultVariants", 24, 30},
    {"VariantWithoutValue", "m = {$x ->\n   *[a]\n}\n", "MissingValue", 18, 19},
    {"VariantKeyWithBlank", "m = {$x ->\n   *[a b] A\n}\n", "ExpectedToken(']')", 18, 19},
    {"DefaultMarkWithoutKey", "m = {$x ->\n   * A\n}\n", "ExpectedToken('[')", 15, 16},
    {"VariantOnTheClosingLine", "m = {$x ->\n   *[a] A }\n", "UnbalancedClosingBrace", 21, 22},
    {"MessageAsSelector", "a = A\nm = {a ->\n   *[x] y\n}\n", "MessageReferenceAsSelector", 11, 12},
    {"MessageAttributeAsSelector", "a = A\n    .t = T\nm = {a.t ->\n   *[x] y\n}\n", "MessageAttributeAsSelector", 22,
     25},
    {"TermAsSelector", "-t = T\nm = {-t ->\n   *[x] y\n}\n", "TermReferenceAsSelector", 12, 14},
    {"PlaceableAsSelector", "m = {{$x} ->\n   *[x] y\n}\n", "ExpectedSimpleExpressionAsSelector", 5, 9},
    {"TermAttributeAsPlaceable", "-t = T\n    .a = b\nm = {-t.a}\n", "TermAttributeAsPlaceable", 23, 27},
    {"UnterminatedString", "m = {\"abc\n", "UnterminatedStringLiteral", 5, 9},
    {"UnknownEscape", "m = {\"\\q\"}\n", "UnknownEscapeSequence(\"\\\\q\")", 6, 8},
    {"ShortUnicodeEscape", "m = {\"\\u00zz\"}\n", "InvalidUnicodeEscapeSequence(\"\\\\u00\")", 6, 10},
    {"DuplicatedNamedArgument", "m = {FOO(a: 1, a: 2)}\n", "DuplicatedNamedArgument(\"a\")", 15, 19},
    {"PositionalAfterNamed", "m = {FOO(a: 1, $x)}\n", "PositionalArgumentFollowsNamed", 15, 17},
    {"NamedArgumentNotLiteral", "m = {FOO(a: $x)}\n", "ExpectedLiteral", 12, 13},
    {"UnclosedCall", "m = {FOO(1 2)}\n", "ExpectedToken(')')", 11, 12},
    {"LowerCaseCallee", "m = {foo()}\n", "ForbiddenCallee(\"foo\")", 5, 8},
    {"NumberWithoutFraction", "m = {1.}\n", "ExpectedCharRange { range: \"0-9\" }", 7, 8},
    {"VariableWithoutName", "m = {$ }\n", "ExpectedCharRange { range: \"a-zA-Z\" }", 6, 7},
    {"DeepNesting", "m = " + std::string(70, '{') + "1" + std::string(70, '}') + "\n", "NestingTooDeep", 68, 69},
    // Calls inside calls recurse like placeables; far too deep a text must be
    // refused, not overflow the stack.
    {"DeepCallNesting", "m = {" + repeat("F(", 200000) + "}\n", "NestingTooDeep", 132, 133},
    {"DeepTermCallNesting", "m = {" + repeat("-t(", 200000) + "}\n", "NestingTooDeep", 196, 197},
};

INSTANTIATE_TEST_SUITE_P(Fluent, RefusedSyntax, ::testing::ValuesIn(refused_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The input holds two bad entries around good ones. The first is "b B", missing "=" at offset 8;
// its indented next line cannot begin an entry and is skipped with it. The second is "c = {".
TEST(FluentParser, SkipsJunkAndKeepsTheEntriesAround) {
    const fl::ParseResult parsed = fl::parse("a = A\nb B\n  continued junk\n\nc = {\nd = D\n");
    ASSERT_EQ(parsed.errors.size(), 2U);
    EXPECT_EQ(parsed.errors[0].kind_debug(), "ExpectedToken('=')");
    EXPECT_EQ(parsed.errors[0].start(), 8U);
    // "c = {" runs into "d" as a reference and then meets "=".
    EXPECT_EQ(parsed.errors[1].kind_debug(), "ExpectedToken('}')");
    // Only Message entries are collected, so junk and comment entries leave ids unchanged.
    std::vector<std::string> ids;
    for (const auto& entry : parsed.resource.body) {
        if (const auto* m = std::get_if<fl::ast::Message>(&entry)) {
            ids.push_back(m->id);
        }
    }
    // Parsing resumes at the first line after the bad entry that can begin one.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
}

// Here "x" has no "=" and "y = {" is unclosed. Both are reported, in order of their start offsets,
// rather than stopping at the first.
TEST(FluentParser, ReportsEveryBadEntryInOrder) {
    const fl::ParseResult parsed = fl::parse("x\ny = {\nz = ok\n");
    ASSERT_EQ(parsed.errors.size(), 2U);
    EXPECT_LT(parsed.errors[0].start(), parsed.errors[1].start());
}

// A level-1 comment directly above an entry becomes that message's comment. One separated by a
// blank line stays a standalone body entry, and a "##" comment stays standalone even directly
// above "c". The shape strings encode this as id[comment] for messages and "#level content" for
// comments.
TEST(FluentParser, AttachesACommentToTheFollowingEntryOnly) {
    const fl::ParseResult parsed = fl::parse("# about a\na = A\n\n# standalone\n\nb = B\n## group\nc = C\n");
    ASSERT_TRUE(parsed.errors.empty());
    std::vector<std::string> shape;
    for (const auto& entry : parsed.resource.body) {
        if (const auto* m = std::get_if<fl::ast::Message>(&entry)) {
            shape.push_back(m->id + (m->comment ? "[" + m->comment->content + "]" : ""));
        } else if (const auto* c = std::get_if<fl::ast::Comment>(&entry)) {
            shape.push_back("#" + std::to_string(c->level) + " " + c->content);
        }
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"a[about a]", "#1 standalone", "b", "#2 group", "c"}));
}

// "m =" followed only by indented attributes is accepted, unlike the refused MessageWithoutValue
// case. value stays empty, and the attributes keep their source order.
TEST(FluentParser, MessageWithOnlyAttributesHasNoValue) {
    const fl::ParseResult parsed = fl::parse("m =\n    .label = L\n    .title = T\n");
    ASSERT_TRUE(parsed.errors.empty());
    const auto& m = std::get<fl::ast::Message>(parsed.resource.body.at(0));
    EXPECT_FALSE(m.value);
    ASSERT_EQ(m.attributes.size(), 2U);
    EXPECT_EQ(m.attributes[1].id, "title");
}

TEST(FluentParser, TakesEveryLineOfTheCatalogFormWeShip) {
    // One message per line, a blank line between groups, LF line ends.
    std::string ftl;
    // Each of the 40 lines mixes text, a variable and a number, and msg_39 below confirms that the
    // last generated line was parsed too.
    for (int i = 0; i < 40; ++i) {
        ftl += "msg_" + std::to_string(i) + " = Text {$path} number " + std::to_string(i) + "\n";
    }
    // The trailing space is written as {" "} because plain trailing blanks are dropped, while a
    // string literal keeps them.
    ftl += "\nlast = Enter Y to continue or N to exit{\" \"}\n";
    std::vector<fl::ParserError> errors;
    const fl::FluentBundle bundle = bundle_of(ftl, &errors);
    EXPECT_TRUE(errors.empty());
    std::vector<fl::ResolverError> resolver_errors;
    EXPECT_EQ(format(bundle, "msg_39", {{"path", "/p"}}, resolver_errors), "Text /p number 39");
    EXPECT_EQ(format(bundle, "last", {}, resolver_errors), "Enter Y to continue or N to exit ");
    EXPECT_TRUE(resolver_errors.empty());
}

}  // namespace
