// The Fluent formatter: arguments, what it writes for what it cannot resolve,
// references, and plural selection.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "phrasebook/fluent/bundle.hpp"
#include "phrasebook/fluent/parser.hpp"
#include "phrasebook/fluent/plural.hpp"

namespace fl = phrasebook::fluent;

namespace {

// Text and resolver errors of one format call; both stay empty when the message cannot be found.
struct Formatted {
    std::string text;
    std::vector<fl::ResolverError> errors;
};

class Catalog {
public:
    // Every test passes a valid language tag, since the parse result is dereferenced unchecked.
    Catalog(std::string_view lang, std::string_view ftl) : bundle_(*fl::LanguageIdentifier::parse(lang)) {
        fl::ParseResult parsed = fl::parse(ftl);
        // The streamed message is built only when the check fails, so front() is reached only when
        // there is at least one error.
        EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front().kind_debug();
        EXPECT_TRUE(bundle_.add_resource(std::move(parsed.resource)).empty());
    }

    // A missing message, or one with attributes only, is a test failure, not an empty result to
    // compare.
    Formatted format(std::string_view id, const fl::FluentArgs* args = nullptr) const {
        Formatted f;
        const fl::ast::Message* m = bundle_.get_message(id);
        if (m == nullptr || !m->value) {
            ADD_FAILURE() << "no message " << id;
            return f;
        }
        f.text = bundle_.format_pattern(*m->value, args, f.errors);
        return f;
    }
    Formatted format(std::string_view id, const fl::FluentArgs& args) const { return format(id, &args); }

private:
    fl::FluentBundle bundle_;
};

TEST(FluentFormat, InsertsArgumentsAsTheyAre) {
    // One placeable per argument kind: string, small int, uint64 maximum, negative, and doubles.
    const Catalog c("en", "m = {$s}|{$i}|{$u}|{$neg}|{$d}|{$tenth}|{$big}\n");
    // The string holds non-ASCII UTF-8 bytes and a literal "{$x}"; it must come out byte for byte,
    // not parsed as a placeable.
    const fl::FluentArgs args{{"s", "/srv/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 {$x}"},
                              {"i", 16384},
                              {"u", std::numeric_limits<std::uint64_t>::max()},
                              {"neg", -7},
                              {"d", 1.5},
                              {"tenth", 0.1},
                              {"big", 1e21}};
    const Formatted f = c.format("m", args);
    // No grouping separators, no isolation marks, braces in values stay text.
    EXPECT_EQ(f.text,
              "/srv/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 {$x}|16384|18446744073709551615|-7|1.5|0.1|"
              "1000000000000000000000");
    EXPECT_TRUE(f.errors.empty());
}

TEST(FluentFormat, MissingArgumentIsWrittenInSourceFormAndReported) {
    const Catalog c("en", "m = Could not map file: {$path} ({$len})\n");
    // Only len is given: $path comes out in source form and is the single error, while len is
    // formatted as 3.
    const Formatted f = c.format("m", {{"len", 3}});
    EXPECT_EQ(f.text, "Could not map file: {$path} (3)");
    ASSERT_EQ(f.errors.size(), 1U);
    EXPECT_EQ(f.errors[0].kind, fl::ResolverError::Kind::UnknownVariable);
    EXPECT_EQ(fl::debug_list(f.errors), "[\n    UnknownVariable { id: \"$path\" },\n]");

    // Without any arguments at all.
    const Formatted none = c.format("m");
    EXPECT_EQ(none.text, "Could not map file: {$path} ({$len})");
    // With no arguments each missing variable is written in source form and reported, two errors.
    EXPECT_EQ(none.errors.size(), 2U);
}

// Each kind of unresolvable reference is kept in source form and reported in placeable order; the
// unknown function is written as "{FOO()}" without its argument, and the attribute reference
// attrs-only.a still resolves to "A".
TEST(FluentFormat, UnresolvableReferencesAreWrittenInSourceForm) {
    const Catalog c("en",
                    "attrs-only =\n    .a = A\n"
                    "-t = T\n"
                    "m = {missing} {-nope} {attrs-only} {attrs-only.b} {FOO($x)} {attrs-only.a}\n");
    const Formatted f = c.format("m");
    EXPECT_EQ(f.text, "{missing} {-nope} {attrs-only} {attrs-only.b} {FOO()} A");
    EXPECT_EQ(fl::debug_list(f.errors),
              "[\n"
              "    UnknownMessage { id: \"missing\" },\n"
              "    UnknownTerm { id: \"-nope\" },\n"
              "    NoValue { id: \"attrs-only\" },\n"
              "    UnknownAttribute { id: \"attrs-only.b\" },\n"
              "    UnknownFunction { id: \"FOO()\" },\n"
              "]");
}

TEST(FluentFormat, CyclicReferencesStop) {
    const Catalog c("en", "a = a{b}\nb = b{a}\nself = x {self}\n-t = {-t}\nuses-t = {-t}\n");
    const Formatted a = c.format("a");
    EXPECT_EQ(a.text, "ab{???}");
    EXPECT_EQ(fl::debug_list(a.errors), "[\n    Cyclic { id: \"a\" },\n]");
    EXPECT_EQ(c.format("self").text, "x {???}");
    const Formatted t = c.format("uses-t");
    EXPECT_EQ(t.text, "{???}");
    EXPECT_EQ(t.errors.size(), 1U);
}

TEST(FluentFormat, ExpansionIsBounded) {
    // Each level doubles ten times: fully expanded this would be 10^8 copies.
    std::string ftl = "lol0 = LOL\n";
    for (int i = 1; i <= 8; ++i) {
        ftl += "lol" + std::to_string(i) + " =";
        for (int j = 0; j < 10; ++j) {
            ftl += " {lol" + std::to_string(i - 1) + "}";
        }
        ftl += "\n";
    }
    const Catalog c("en", ftl);
    const Formatted f = c.format("lol8");
    EXPECT_EQ(f.text, "{???}");
    ASSERT_FALSE(f.errors.empty());
    EXPECT_EQ(f.errors.back().kind, fl::ResolverError::Kind::TooManyPlaceables);
    // A modest expansion is fine.
    EXPECT_EQ(c.format("lol1").text, "LOL LOL LOL LOL LOL LOL LOL LOL LOL LOL");
}

// The message's $name is not visible inside -t: with m the selector falls to the default variant
// and "{$name}" stays in source form, while n passes name: "Ann" explicitly and the caller's "Bob"
// is ignored.
TEST(FluentFormat, TermsSeeOnlyTheirOwnArguments) {
    const Catalog c("en",
                    "-t = { $name ->\n    [Ann] leaked\n   *[other] private {$name}\n}\n"
                    "m = {-t}\n"
                    "n = {-t(name: \"Ann\")}\n");
    const Formatted m = c.format("m", {{"name", "Ann"}});
    EXPECT_EQ(m.text, "private {$name}");
    // A term's parameters are optional: leaving one out is no error.
    EXPECT_TRUE(m.errors.empty());
    const Formatted n = c.format("n", {{"name", "Bob"}});
    EXPECT_EQ(n.text, "leaked");
    EXPECT_TRUE(n.errors.empty());
}

// Called without arguments, -disk takes its default variant [nom]; with case: "gen" it picks
// [gen].
TEST(FluentFormat, ParameterisedTermWithoutArgumentsTakesItsDefaultQuietly) {
    const Catalog c("en",
                    "-disk = { $case ->\n   *[nom] the disk\n    [gen] of the disk\n}\n"
                    "m = Could not write file {$path} to {-disk}\n"
                    "n = Free space {-disk(case: \"gen\")}\n");
    const Formatted m = c.format("m", {{"path", "/x"}});
    EXPECT_EQ(m.text, "Could not write file /x to the disk");
    EXPECT_EQ(fl::debug_list(m.errors), "[]");
    EXPECT_EQ(c.format("n").text, "Free space of the disk");
    // The message's own missing argument is still reported, once.
    const Formatted missing = c.format("m");
    EXPECT_EQ(missing.text, "Could not write file {$path} to the disk");
    EXPECT_EQ(fl::debug_list(missing.errors), "[\n    UnknownVariable { id: \"$path\" },\n]");
}

// Unlike terms, a referenced message formats with the caller's arguments.
TEST(FluentFormat, MessageReferencesShareTheCallersArguments) {
    const Catalog c("en", "inner = [{$path}]\nm = file {inner}\n");
    EXPECT_EQ(c.format("m", {{"path", "/x"}}).text, "file [/x]");
}

// The missing $n makes the selector fail, so the default variant is used and the failure is the
// one error.
TEST(FluentFormat, SelectorErrorTakesTheDefaultVariant) {
    const Catalog c("en", "m = { $n ->\n    [one] one\n   *[other] other\n}\n");
    const Formatted f = c.format("m");
    EXPECT_EQ(f.text, "other");
    EXPECT_EQ(f.errors.size(), 1U);
}

// The string "1" does not match the numeric key [1] and falls to other, while the int 1 and the
// double 1.0 both select it.
TEST(FluentFormat, StringSelectorMatchesIdentifierKeysOnly) {
    const Catalog c("en", "m = { $v ->\n    [1] number key\n    [one] one\n   *[other] other\n}\n");
    EXPECT_EQ(c.format("m", {{"v", "1"}}).text, "other");
    EXPECT_EQ(c.format("m", {{"v", "one"}}).text, "one");
    EXPECT_EQ(c.format("m", {{"v", 1}}).text, "number key");
    EXPECT_EQ(c.format("m", {{"v", 1.0}}).text, "number key");
}

// In m each category has its own variant whose text is the category name, so the output shows the
// chosen category; exact puts a numeric key before [one].
constexpr const char* plural_ftl =
    "m = { $n ->\n"
    "    [zero] zero\n    [one] one\n    [two] two\n    [few] few\n    [many] many\n   *[other] other\n}\n"
    "exact = { $n ->\n    [0] none\n    [one] one\n   *[other] other\n}\n";

struct PluralCase {
    const char* lang;
    std::vector<std::pair<fl::FluentValue, const char*>> expected;
};

// Numbers come from ints, doubles and parsed literals. The parsed "1.0" has one visible fraction
// digit, so it is other in both en and ru; negative values use their absolute digits, so -21 is
// one in ru; de has no rule and gives other.
TEST(FluentFormat, PluralCategoriesOfEnglishAndRussian) {
    const std::vector<PluralCase> cases = {
        {"en",
         {{0, "other"},
          {1, "one"},
          {2, "other"},
          {5, "other"},
          {11, "other"},
          {21, "other"},
          {22, "other"},
          {25, "other"},
          {101, "other"},
          {-1, "one"},
          {1.5, "other"},
          {*fl::FluentNumber::parse("1.0"), "other"}}},
        {"ru",
         {{0, "many"},
          {1, "one"},
          {2, "few"},
          {5, "many"},
          {11, "many"},
          {21, "one"},
          {22, "few"},
          {25, "many"},
          {101, "one"},
          {12, "many"},
          {14, "many"},
          {111, "many"},
          {112, "many"},
          {1004, "few"},
          {-21, "one"},
          {1.5, "other"},
          {*fl::FluentNumber::parse("1.0"), "other"}}},
        {"de", {{1, "other"}, {2, "other"}}},
    };
    for (const PluralCase& pc : cases) {
        const Catalog c(pc.lang, plural_ftl);
        for (const auto& [n, category] : pc.expected) {
            const fl::FluentArgs args{{"n", n}};
            // The number's text in the failure message tells which case failed.
            EXPECT_EQ(c.format("m", args).text, category) << pc.lang << " n=" << n.text();
        }
    }
}

// In ru, 0 matches the key [0], 21 has category one, and 5 has category many, which has no key
// here, so the default other is used.
TEST(FluentFormat, ExactNumberKeyWinsWhenItComesFirst) {
    const Catalog ru("ru", plural_ftl);
    EXPECT_EQ(ru.format("exact", {{"n", 0}}).text, "none");
    EXPECT_EQ(ru.format("exact", {{"n", 21}}).text, "one");
    EXPECT_EQ(ru.format("exact", {{"n", 5}}).text, "other");
}

TEST(FluentFormat, PluralOperandsComeFromTheDecimalText) {
    // The operands follow the written digits: f keeps the trailing zeros, t drops them, and n
    // comes from the double.
    const auto op = fl::FluentNumber::parse("-12.3400")->operands();
    EXPECT_EQ(op.i, 12U);
    EXPECT_EQ(op.v, 4U);
    EXPECT_EQ(op.f, 3400U);
    EXPECT_EQ(op.t, 34U);
    EXPECT_DOUBLE_EQ(op.n, 12.34);
    // Very long integers keep the digits plural rules look at.
    EXPECT_EQ(fl::FluentNumber::parse("123456789012345678901")->operands().i % 100, 1U);
    // Exponents, a trailing dot and empty text are all refused by parse.
    EXPECT_FALSE(fl::FluentNumber::parse("1e5"));
    EXPECT_FALSE(fl::FluentNumber::parse("1."));
    EXPECT_FALSE(fl::FluentNumber::parse(""));
    EXPECT_EQ(fl::plural_category_from_name("few"), fl::PluralCategory::Few);
    EXPECT_FALSE(fl::plural_category_from_name("several"));
}

TEST(FluentBundle, KeepsTheFirstDefinitionOfAnId) {
    fl::FluentBundle bundle(*fl::LanguageIdentifier::parse("en"));
    EXPECT_TRUE(bundle.add_resource(fl::parse("a = first\n-t = T1\n").resource).empty());
    // In the second resource message a and term -t collide and are reported, the term by its id
    // without the dash; b and the term -a are added, and a keeps "first".
    const auto errors = bundle.add_resource(fl::parse("a = second\nb = B\n-t = T2\n-a = term a\n").resource);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0], (fl::OverridingError{fl::OverridingError::EntryKind::Message, "a"}));
    EXPECT_EQ(errors[1], (fl::OverridingError{fl::OverridingError::EntryKind::Term, "t"}));
    std::vector<fl::ResolverError> e;
    EXPECT_EQ(bundle.format_pattern(*bundle.get_message("a")->value, nullptr, e), "first");
    EXPECT_TRUE(bundle.has_message("b"));
    // Messages and terms have separate names.
    EXPECT_NE(bundle.get_term("a"), nullptr);
    EXPECT_EQ(bundle.get_message("t"), nullptr);
}

TEST(LanguageIdentifier, ParsesAndRefuses) {
    // Underscores separate subtags too, and case is normalised: language lower, script title case,
    // region upper.
    const auto id = fl::LanguageIdentifier::parse("sr_latn_rs");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->language(), "sr");
    EXPECT_EQ(id->script(), "Latn");
    EXPECT_EQ(id->region(), "RS");
    EXPECT_EQ(id->to_string(), "sr-Latn-RS");
    EXPECT_EQ(fl::LanguageIdentifier::parse("EN-us")->to_string(), "en-US");
    EXPECT_EQ(fl::LanguageIdentifier::parse("de-CH-1996")->variants().at(0), "1996");

    using K = fl::LanguageIdentifierError::Kind;
    // Each bad input with the kind of error expected: an empty subtag, a language that is too
    // short or has a digit, a space, a short or trailing bad subtag, and non-ASCII bytes.
    const std::vector<std::pair<const char*, K>> bad = {
        {"", K::Empty},
        {"en-", K::Empty},
        {"e", K::InvalidLanguage},
        {"e1", K::InvalidLanguage},
        {"en US", K::InvalidLanguage},
        {"en-U", K::InvalidSubtag},
        {"en-US-x", K::InvalidSubtag},
        {"\xD1\x80\xD1\x83", K::InvalidLanguage},
    };
    for (const auto& [text, kind] : bad) {
        const auto r = fl::LanguageIdentifier::parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), kind) << text;
        // Every error kind must carry a non-empty message text.
        EXPECT_FALSE(r.error().message().empty());
    }
}

}  // namespace
