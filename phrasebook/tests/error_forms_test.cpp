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

namespace {

struct Form {
    std::shared_ptr<const support::Error> error;
    std::string message;
    std::string debug;
    std::string description;
    bool has_source;
};

template <class E>
std::shared_ptr<const support::Error> box(E error) {
    return std::make_shared<const E>(std::move(error));
}

using phrasebook::PhrasebookError;
using phrasebook::fluent::LanguageIdentifierError;

std::vector<Form> forms() {
    using Kind = LanguageIdentifierError::Kind;
    return {
        {box(PhrasebookError::parse("Parse error: \"expected\" at 3\n")),
         "Parse error: \"expected\" at 3\012", "Parse { description: \"Parse error: \\\"expected\\\" at 3\\n\" }", "PhrasebookError :: Parse", false},
        {box(PhrasebookError::fluent("Overriding error: hello")),
         "Overriding error: hello", "Fluent { description: \"Overriding error: hello\" }", "PhrasebookError :: Fluent", false},
        {box(PhrasebookError::locale(LanguageIdentifierError(Kind::InvalidLanguage, "x1"))),
         "Invalid language subtag: \"x1\"", "Locale { source: InvalidLanguage(\"x1\") }", "PhrasebookError :: Locale", true},
        {box(LanguageIdentifierError(Kind::Empty, {})),
         "The language identifier or one of its subtags is empty", "Empty", "LanguageIdentifierError :: Empty", false},
        {box(LanguageIdentifierError(Kind::InvalidLanguage, "toolonglang")),
         "Invalid language subtag: \"toolonglang\"", "InvalidLanguage(\"toolonglang\")", "LanguageIdentifierError :: InvalidLanguage", false},
        {box(LanguageIdentifierError(Kind::InvalidSubtag, "a\"b")),
         "Invalid subtag: \"a\\\"b\"", "InvalidSubtag(\"a\\\"b\")", "LanguageIdentifierError :: InvalidSubtag", false},
    };
}

TEST(ErrorForms, EveryMemberKeepsItsTexts) {
    for (const auto& f : forms()) {
        EXPECT_EQ(f.error->message(), f.message) << f.debug;
        EXPECT_EQ(f.error->debug(), f.debug);
        EXPECT_EQ(f.error->description(), f.description) << f.debug;
        EXPECT_EQ(f.error->source() != nullptr, f.has_source) << f.debug;
    }
}

}  // namespace
