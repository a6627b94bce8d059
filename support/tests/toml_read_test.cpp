// The bound on TOML text: dotted keys, table headers and nesting are counted
// outside strings and comments only; the size limit is checked first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/toml_read.hpp"

namespace {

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
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

TEST(TomlLimits, CountsOnlyWhatTheTomlReaderNests) {
    const std::string parts32 = repeat("a.", 31) + "b";
    const std::string parts33 = repeat("a.", 32) + "b";
    const std::string too_many = "a key has more than 32 parts";
    const std::string too_deep = "arrays and tables are nested more than 32 deep";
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
    for (const Case& c : cases) {
        const auto error = support::check_toml_limits(c.text);
        if (c.error.empty()) {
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
    const std::string text = "x = 1\n" + std::string(100, '#');
    EXPECT_FALSE(support::check_toml_limits(text, {.max_size = text.size()}).has_value());
    const auto error = support::check_toml_limits(text, {.max_size = text.size() - 1});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "the text is longer than 105 bytes");
    EXPECT_EQ(error->line, 0U);
    EXPECT_EQ(error->column, 0U);
    EXPECT_TRUE(support::check_toml_limits(std::string(1024 * 1024 + 1, ' ')).has_value());
}

TEST(TomlLimits, LimitsCanBeChosen) {
    EXPECT_TRUE(support::check_toml_limits("a.b.c = 1", {.max_key_parts = 2}).has_value());
    EXPECT_FALSE(support::check_toml_limits("a.b = 1", {.max_key_parts = 2}).has_value());
    EXPECT_TRUE(support::check_toml_limits("x = [[1]]", {.max_nesting = 1}).has_value());
}

}  // namespace
