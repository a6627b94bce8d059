// The bound on TOML text: dotted keys, table headers and nesting are counted
// outside strings and comments only; the size limit is checked first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/toml_parse.hpp"
#include "support/toml_read.hpp"

namespace {

// Concatenates part count times; a count of zero gives an empty string.
std::string repeat(std::string_view part, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += part;
    }
    return out;
}

struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
    // The 1-based place of a refusal, compared only when error is set; the size refusal leaves
    // both at zero.
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

TEST(TomlLimits, CountsOnlyWhatTheTomlReaderNests) {
    // parts32 is 32 dotted key parts, the most allowed, and parts33 is one more.
    const std::string parts32 = repeat("a.", 31) + "b";
    const std::string parts33 = repeat("a.", 32) + "b";
    const std::string too_many = "a key has more than 32 parts";
    const std::string too_deep = "arrays and tables are nested more than 32 deep";
    // In each refused key the column is that of the dot that begins the 33rd part: in "[" +
    // parts33 the k-th dot is at column 1 + 2k, so the 32nd is at 65, and a line that starts with
    // parts33 puts it at 64. With blanks each "a . " is four columns, giving 1 + 31 * 4 + 3 = 128,
    // and each quoted "\"a\".'b'." unit holds two dots in eight columns, so the 32nd dot ends the
    // 16th unit at 128.
    const std::vector<Case> cases{
        {"written key group",
         "[options]\n\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"/k/a.b.c\"\nformat = \"bin\"\n", ""},
        {"written record", "[[database]]\noid = 1\nname = \"d\"\nlobrefs = []\n\n[[database.file]]\noid = 2\n", ""},
        {"32 parts in a header", "[" + parts32 + "]\n", ""},
        {"33 parts in a header", "[" + parts33 + "]\n", too_many, 1, 65},
        {"33 parts in a dotted key", "x = 1\n" + parts33 + " = 1\n", too_many, 2, 64},
        {"blanks around the dots", "[" + repeat("a . ", 32) + "b]\n", too_many, 1, 128},
        {"quoted parts", repeat("\"a\".'b'.", 17) + "c = 1\n", too_many, 1, 128},
        {"dots in values", "v = \"" + repeat(".", 100) + "\"\nw = '" + repeat(".", 100) + "'\nf = 1.5\n", ""},
        {"dots in a multi-line string",
         "v = \"\"\"\n" + repeat("a.", 100) + "\n\\\"\"\"" + repeat("[", 40) + "\"\"\"\n", ""},
        {"dots in a literal multi-line string", "v = '''" + repeat("[a.", 40) + "''''\n", ""},
        {"escaped quote keeps the string open", "v = \"\\\"" + repeat(".[", 40) + "\"\n", ""},
        {"dots in a comment", "# " + repeat("a.[", 100) + "\nx = 1\n", ""},
        {"a line end ends the key", "a." + std::string("\n") + repeat("a.\n", 100), ""},
        {"32 nested arrays", "x = " + repeat("[", 32) + repeat("]", 32) + "\n", ""},
        {"33 nested arrays", "x = " + repeat("[", 33) + repeat("]", 33) + "\n", too_deep, 1, 37},
        {"nested inline tables", "x = " + repeat("{a=", 33) + "1" + repeat("}", 33) + "\n", too_deep, 1, 101},
        {"nesting closes again", repeat("x = " + repeat("[", 30) + repeat("]", 30) + "\n", 10), ""},
        {"columns count characters", "# й\n\"ключ\"." + parts33 + " = 1\n", too_many, 2, 69},
    };
    // Nesting refusals point at the 33rd opener: after "x = " the brackets start at column 5, so
    // the 33rd "[" is at 37, and with the three-column "{a=" the 33rd "{" is at 5 + 32 * 3 = 101.
    for (const Case& c : cases) {
        const auto error = support::check_toml_limits(c.text);
        if (c.error.empty()) {
            // The streamed text is built only when the expectation fails, which is when error
            // holds a value.
            EXPECT_FALSE(error.has_value()) << c.name << ": " << error->text;
            continue;
        }
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->text, c.error) << c.name;
        EXPECT_EQ(error->line, c.line) << c.name;
        EXPECT_EQ(error->column, c.column) << c.name;
    }
}

TEST(TomlLimits, SizeIsCheckedBeforeAnythingElse) {
    // The text is 6 + 100 = 106 bytes; a limit equal to that passes, and a limit of 105 fails with
    // that limit named in the message and no place.
    const std::string text = "x = 1\n" + std::string(100, '#');
    EXPECT_FALSE(support::check_toml_limits(text, {.max_size = text.size()}).has_value());
    const auto error = support::check_toml_limits(text, {.max_size = text.size() - 1});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "the text is longer than 105 bytes");
    EXPECT_EQ(error->line, 0U);
    EXPECT_EQ(error->column, 0U);
    // With the default limits, one byte more than 1048576 bytes of blanks is refused.
    EXPECT_TRUE(support::check_toml_limits(std::string(1024 * 1024 + 1, ' ')).has_value());
}

TEST(TomlLimits, LimitsCanBeChosen) {
    // Three parts exceed a limit of two while two fit; "[[1]]" nests two arrays, past a nesting
    // limit of one.
    EXPECT_TRUE(support::check_toml_limits("a.b.c = 1", {.max_key_parts = 2}).has_value());
    EXPECT_FALSE(support::check_toml_limits("a.b = 1", {.max_key_parts = 2}).has_value());
    EXPECT_TRUE(support::check_toml_limits("x = [[1]]", {.max_nesting = 1}).has_value());
}

// The parse refuses what the limits refuse before the library sees it (a
// nesting that deep would exhaust the library's stack), and places both its
// own refusals and the library's.
TEST(ParseToml, RefusesWithThePlace) {
    struct ParseCase {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::vector<ParseCase> cases{
        {"nesting beyond the limit", "x = " + repeat("[", 200000),
         "arrays and tables are nested more than 32 deep at line 1, column 37"},
        {"syntax", "a = 1\n[b\n", ""},
        {"size", "x = 1\n" + std::string(1024 * 1024, '#'), "the text is longer than 1048576 bytes"},
    };
    for (const ParseCase& c : cases) {
        auto parsed = support::parse_toml(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        if (c.message.empty()) {
            EXPECT_EQ(parsed.error().line(), 2U) << c.name << ": " << parsed.error().message();
            EXPECT_NE(parsed.error().message().find(" at line 2, column "), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(parsed.error().message(), c.message) << c.name;
        }
    }
    // Raising max_size to 2 MiB lets the text with a 1 MiB comment through, and x reads back as 1.
    auto larger = support::parse_toml("x = 1\n" + std::string(1024 * 1024, '#'), {.max_size = std::size_t{2} << 20});
    ASSERT_TRUE(larger.has_value()) << larger.error().message();
    EXPECT_EQ(larger->get("x")->value<std::int64_t>(), 1);
}

TEST(ParseToml, ReadsUnsigned32BitIntegersAndPlacesRefusals) {
    auto parsed = support::parse_toml("a = 0\nb = 4294967295\nc = -1\nd = 4294967296\ne = \"1\"\nf = 1.0\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const toml::table& root = *parsed;
    EXPECT_EQ(support::toml_u32(*root.get("a")).value(), 0U);
    // 4294967295 is the largest value a uint32 holds; d is one more and is refused.
    EXPECT_EQ(support::toml_u32(*root.get("b")).value(), 4294967295U);
    struct Refused {
        const char* key;
        std::optional<std::int64_t> integer;
        std::string_view type;
    };
    // A refusal carries the integer when the node held one, so it can be shown; strings and floats
    // give none, and toml_type_name names each type with its article.
    for (const Refused& r : {Refused{"c", -1, "an integer"}, Refused{"d", std::int64_t{4294967296}, "an integer"},
                             Refused{"e", std::nullopt, "a string"}, Refused{"f", std::nullopt, "a float"}}) {
        const toml::node& node = *root.get(r.key);
        auto value = support::toml_u32(node);
        ASSERT_FALSE(value.has_value()) << r.key;
        EXPECT_EQ(value.error().integer, r.integer) << r.key;
        EXPECT_EQ(support::toml_type_name(node), r.type) << r.key;
    }
    EXPECT_EQ(support::toml_error_at(*root.get("d"), "too large").message(), "too large at line 4, column 5");
}

}  // namespace
