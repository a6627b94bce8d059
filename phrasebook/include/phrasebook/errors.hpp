// The error of registering a message catalog.
#pragma once

#include <optional>
#include <string>

#include "phrasebook/fluent/langid.hpp"
#include "support/error.hpp"

namespace phrasebook {

class PhrasebookError final : public support::Error {
public:
    enum class Kind {
        // The catalog text is not valid Fluent syntax.
        Parse,
        // The bundle refused some entries (ids already registered).
        Fluent,
        // The language tag is not a language identifier.
        Locale,
    };

    // `description` is the concatenated "Parse error ..." texts.
    static PhrasebookError parse(std::string description);
    // `description` is the concatenated "Overriding error ..." texts.
    static PhrasebookError fluent(std::string description);
    static PhrasebookError locale(fluent::LanguageIdentifierError source);

    Kind kind() const noexcept { return kind_; }
    // The `description` field of Parse and Fluent; empty for Locale.
    const std::string& description_text() const noexcept { return description_; }
    // The language-tag parser's error of Locale; null otherwise.
    const fluent::LanguageIdentifierError* locale_error() const noexcept {
        return locale_ ? &*locale_ : nullptr;
    }

    std::string message() const override;
    const support::Error* source() const override;
    std::string debug() const override;
    // "PhrasebookError :: " and the member name.
    std::string description() const override;

private:
    PhrasebookError(Kind kind, std::string description, std::optional<fluent::LanguageIdentifierError> locale);

    Kind kind_;
    std::string description_;
    std::optional<fluent::LanguageIdentifierError> locale_;
};

}  // namespace phrasebook
