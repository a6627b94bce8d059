// The catalog store: registration and its errors, lookup with fallbacks, the
// fallback text and the standard-error line. The language choice, which
// depends on the process environment, is tested in language_choice_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "phrasebook/resources.hpp"

namespace {

using phrasebook::PhrasebookError;
using phrasebook::Resources;
namespace fl = phrasebook::fluent;

// Here "label" has only an attribute, while ru gives it a value. "shared" exists only here and
// needs $path.
constexpr std::string_view en_ftl =
    "hello = Hello\nshared = Shared {$path}\nonly_en = Only English\nlabel =\n    .a = A\n";
constexpr std::string_view ru_ftl =
    "hello = \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\nonly_ru = Only Russian\nlabel = has a value here\n";

// fallback() is true on a fresh store, and a lookup with no catalogs leaves the language unchosen.
TEST(Resources, StartsEmpty) {
    Resources r;
    EXPECT_TRUE(r.current_lang().empty());
    EXPECT_TRUE(r.langs().empty());
    EXPECT_TRUE(r.fallback());
    // No catalog: the fallback text with an empty tag, and no language chosen.
    EXPECT_EQ(r.phrasebook("anything", nullptr), ": {anything}");
    EXPECT_TRUE(r.current_lang().empty());
}

// A tag containing a space fails as a Locale error whose message() equals the source error's
// message. Neither a bundle nor a list entry is created.
TEST(Resources, RefusesABadLanguageTagAndChangesNothing) {
    Resources r;
    const auto result = r.add_resource("en US", en_ftl);
    ASSERT_FALSE(result);
    const PhrasebookError& e = result.error();
    EXPECT_EQ(e.kind(), PhrasebookError::Kind::Locale);
    EXPECT_EQ(e.description(), "PhrasebookError :: Locale");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.message(), e.source()->message());
    EXPECT_EQ(e.message(), "Invalid language subtag: \"en US\"");
    EXPECT_FALSE(r.has_bundle("en US"));
    EXPECT_TRUE(r.langs().empty());
}

TEST(Resources, RefusesAWholeTextWithSyntaxErrors) {
    Resources r;
    // The two parse errors are joined with no separator. Offset 16 is the "B" of "bad Bad", and
    // (30, 30) is the end of the text after "worse = {\n". Any syntax error rejects the whole
    // text.
    const auto result = r.add_resource("en", "good = fine\nbad Bad\nworse = {\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PhrasebookError::Kind::Parse);
    EXPECT_EQ(result.error().message(),
              "Parse error ExpectedToken('=') in (16, 17)"
              "Parse error ExpectedInlineExpression in (30, 30)");
    EXPECT_EQ(result.error().source(), nullptr);
    EXPECT_EQ(result.error().description(), "PhrasebookError :: Parse");
    // Nothing was added, not even the good message, and no bundle exists.
    EXPECT_FALSE(r.has_bundle("en"));
    EXPECT_TRUE(r.langs().empty());
    EXPECT_EQ(r.phrasebookl("en", "good", nullptr), "en: {good}");

    // The same language registers once the text is correct.
    ASSERT_TRUE(r.add_resource("en", "good = fine\n"));
    EXPECT_EQ(r.phrasebookl("en", "good", nullptr), "fine");
    EXPECT_EQ(r.langs(), std::vector<std::string>{"en"});
}

TEST(Resources, ReportsRepeatedIdsAndKeepsTheFirstDefinition) {
    Resources r;
    ASSERT_TRUE(r.add_resource("en", "a = first\n-t = T\n"));
    // Duplicates do not reject the text: "c" is added while "a" and "-t" keep their first
    // definitions. One "Overriding error" per duplicate is joined into the message, and the term
    // is named without its "-".
    const auto result = r.add_resource("en", "a = second\nc = third\n-t = U\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PhrasebookError::Kind::Fluent);
    EXPECT_EQ(result.error().message(), "Overriding error message, aOverriding error term, t");
    EXPECT_EQ(result.error().description(), "PhrasebookError :: Fluent");
    EXPECT_EQ(r.phrasebookl("en", "a", nullptr), "first");
    EXPECT_EQ(r.phrasebookl("en", "c", nullptr), "third");
    EXPECT_EQ(r.langs(), std::vector<std::string>{"en"});
}

// A collision in a language's first text still leaves its bundle with the first "a". The language
// is listed only after an add without errors, and the fallback walks only listed languages.
TEST(Resources, ALanguageWhoseFirstTextCollidesKeepsItsBundleButIsNotListed) {
    Resources r;
    const auto result = r.add_resource("ru", "a = 1\na = 2\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Overriding error message, a");
    EXPECT_TRUE(r.has_bundle("ru"));
    EXPECT_TRUE(r.langs().empty());
    EXPECT_EQ(r.phrasebookl("ru", "a", nullptr), "1");
    // Not listed, so not a fallback for other languages either.
    ASSERT_TRUE(r.add_resource("en", "b = B\n"));
    EXPECT_EQ(r.phrasebookl("en", "a", nullptr), "en: {a}");
}

// Re-adding to "ru" neither moves nor duplicates it in the list.
TEST(Resources, ListsLanguagesInOrderOfFirstSuccess) {
    Resources r;
    ASSERT_TRUE(r.add_resource("ru", ru_ftl));
    ASSERT_TRUE(r.add_resource("en", en_ftl));
    ASSERT_TRUE(r.add_resource("ru", "more = x\n"));
    EXPECT_EQ(r.langs(), (std::vector<std::string>{"ru", "en"}));
}

// get_message matches the tag string exactly, with no case folding or region fallback. It finds
// only messages, not terms under either spelling.
TEST(Resources, GetMessageNeedsTheExactTagAndAMessage) {
    Resources r;
    ASSERT_TRUE(r.add_resource("en", "m = x\n-t = term\n"));
    EXPECT_TRUE(r.get_message("en", "m"));
    EXPECT_FALSE(r.get_message("en-US", "m"));
    EXPECT_FALSE(r.get_message("EN", "m"));
    EXPECT_FALSE(r.get_message("en", "t"));
    EXPECT_FALSE(r.get_message("en", "-t"));
}

// The lookup tries the requested tag first, then the listed languages in registration order.
TEST(Resources, FallsBackToTheOtherLanguagesInOrder) {
    Resources r;
    ASSERT_TRUE(r.add_resource("en", en_ftl));
    ASSERT_TRUE(r.add_resource("ru", ru_ftl));
    ASSERT_TRUE(r.add_resource("de", "only_ru = Nur Deutsch\n"));
    EXPECT_EQ(r.phrasebookl("ru", "hello", nullptr), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(r.phrasebookl("ru", "only_en", nullptr), "Only English");
    // "ru" comes before "de" in registration order.
    EXPECT_EQ(r.phrasebookl("en", "only_ru", nullptr), "Only Russian");
    EXPECT_EQ(r.phrasebookl("ru", "missing", nullptr), "ru: {missing}");
    // A tag without a bundle still finds messages through the fallback.
    EXPECT_EQ(r.phrasebookl("fr", "hello", nullptr), "Hello");
}

// A message that exists without a value ends the search: the fallback text is returned instead of
// trying the next language.
TEST(Resources, AMessageWithoutValueGivesTheFallbackTextAndStops) {
    Resources r;
    ASSERT_TRUE(r.add_resource("en", en_ftl));
    ASSERT_TRUE(r.add_resource("ru", ru_ftl));
    // "label" has only attributes in English; the Russian value is not tried.
    EXPECT_EQ(r.phrasebookl("en", "label", nullptr), "en: {label}");
    EXPECT_EQ(r.phrasebookl("ru", "label", nullptr), "has a value here");
}

// One lookup writes one error block listing all its errors, and the returned text keeps the
// unresolved placeable as "{$path}".
TEST(Resources, FormattingErrorsGoToStandardErrorAsOneLine) {
    Resources r;
    ASSERT_TRUE(r.add_resource("en", en_ftl));
    ASSERT_TRUE(r.add_resource("ru", ru_ftl));

    ::testing::internal::CaptureStderr();
    const std::string text = r.phrasebookl("ru", "shared", nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "Shared {$path}");
    // The tag is the current one although the message came from "en".
    EXPECT_EQ(err,
              "Error formatting string, language: ru, string_id: shared, errors: [\n"
              "    UnknownVariable { id: \"$path\" },\n"
              "]\n");

    ::testing::internal::CaptureStderr();
    const fl::FluentArgs args{{"path", "/data"}};
    EXPECT_EQ(r.phrasebookl("en", "shared", &args), "Shared /data");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// "broken" formats to an empty string, but with an error because $x is not given; that combination
// yields the fallback text and an error line.
TEST(Resources, AnEmptyTextWithErrorsGivesTheFallbackText) {
    Resources r;
    ASSERT_TRUE(r.add_resource("en", "empty = {\"\"}\nbroken = { $x ->\n   *[a] {\"\"}\n}\n"));
    // An empty text without errors is a valid result.
    EXPECT_EQ(r.phrasebookl("en", "empty", nullptr), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.phrasebookl("en", "broken", nullptr), "en: {broken}");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("string_id: broken"), std::string::npos);
}

// debug() escapes quotes and backslashes in the description, and names the Locale source by its
// kind.
TEST(PhrasebookError, DebugFormsNameTheMember) {
    EXPECT_EQ(PhrasebookError::parse("x\"y").debug(), "Parse { description: \"x\\\"y\" }");
    EXPECT_EQ(PhrasebookError::fluent("d").debug(), "Fluent { description: \"d\" }");
    const auto locale =
        PhrasebookError::locale(fl::LanguageIdentifierError(fl::LanguageIdentifierError::Kind::Empty, {}));
    EXPECT_EQ(locale.debug(), "Locale { source: Empty }");
    EXPECT_EQ(PhrasebookError::fluent("d").description_text(), "d");
}

}  // namespace
