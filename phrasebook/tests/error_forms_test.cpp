// Every member of the message catalog's error types with its display text, debug form, description
// and cause: the texts that callers print and that must not change when the
// error plumbing does.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "phrasebook/errors.hpp"
#include "phrasebook/fluent/langid.hpp"
#include "support/error.hpp"
#include "testing/error_forms.hpp"

namespace {

using Form = testing_support::ErrorForm;
using testing_support::box;

using phrasebook::PhrasebookError;
using phrasebook::fluent::LanguageIdentifierError;

// Each entry is the boxed error, its display text, its debug form, its description and whether it
// has a cause. In the first entry the display text keeps the message's newline as written ("\012"
// is the same newline in octal), while the debug form escapes quotes and the newline.
std::vector<Form> forms() {
    using Kind = LanguageIdentifierError::Kind;
    // Only the Locale member has a cause: the LanguageIdentifierError it wraps, whose display text
    // it reuses.
    return {
        {box(PhrasebookError::parse("Parse error: \"expected\" at 3\n")), "Parse error: \"expected\" at 3\012",
         "Parse { description: \"Parse error: \\\"expected\\\" at 3\\n\" }", "PhrasebookError :: Parse", false},
        {box(PhrasebookError::fluent("Overriding error: hello")), "Overriding error: hello",
         "Fluent { description: \"Overriding error: hello\" }", "PhrasebookError :: Fluent", false},
        {box(PhrasebookError::locale(LanguageIdentifierError(Kind::InvalidLanguage, "x1"))),
         "Invalid language subtag: \"x1\"", "Locale { source: InvalidLanguage(\"x1\") }", "PhrasebookError :: Locale",
         true},
        {box(LanguageIdentifierError(Kind::Empty, {})), "The language identifier or one of its subtags is empty",
         "Empty", "LanguageIdentifierError :: Empty", false},
        {box(LanguageIdentifierError(Kind::InvalidLanguage, "toolonglang")), "Invalid language subtag: \"toolonglang\"",
         "InvalidLanguage(\"toolonglang\")", "LanguageIdentifierError :: InvalidLanguage", false},
        {box(LanguageIdentifierError(Kind::InvalidSubtag, "a\"b")), "Invalid subtag: \"a\\\"b\"",
         "InvalidSubtag(\"a\\\"b\")", "LanguageIdentifierError :: InvalidSubtag", false},
    };
}

// All six forms go through one shared checker, so adding an error member means adding its row
// here.
TEST(ErrorForms, EveryMemberKeepsItsTexts) { testing_support::expect_error_forms(forms()); }

}  // namespace
