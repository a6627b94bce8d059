// The error of registering a message catalog.
#pragma once

#include <string>
#include <string_view>

#include "phrasebook/fluent/langid.hpp"
#include "support/module_error.hpp"

namespace phrasebook {

class PhrasebookError final : public support::ModuleError<PhrasebookError> {
public:
    static constexpr std::string_view kTypeName = "PhrasebookError";
    enum class Kind {
        // The catalog text is not valid Fluent syntax.
        Parse,
        // The bundle refused some entries (ids already registered).
        Fluent,
        // The language tag is not a language identifier.
        Locale,
    };

    // `description` is the concatenated "Parse error ..." texts.
    static PhrasebookError parse(std::string description) { return {Kind::Parse, std::move(description)}; }
    // `description` is the concatenated "Overriding error ..." texts.
    static PhrasebookError fluent(std::string description) { return {Kind::Fluent, std::move(description)}; }
    static PhrasebookError locale(fluent::LanguageIdentifierError source) {
        return PhrasebookError(Kind::Locale, std::move(source));
    }

    // The `description` field of Parse and Fluent; empty for Locale.
    const std::string& description_text() const noexcept { return description_; }
    // The language-tag parser's error of Locale; null otherwise.
    const fluent::LanguageIdentifierError* locale_error() const noexcept {
        return source_as<fluent::LanguageIdentifierError>();
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
    PhrasebookError(Kind kind, std::string description) : ModuleError(kind), description_(std::move(description)) {}

    std::string description_;
};

}  // namespace phrasebook
