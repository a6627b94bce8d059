// Language identifiers (BCP 47 / Unicode language ids such as "en", "ru-RU",
// "sr-Latn-RS"): the part of a locale that selects plural rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/module_error.hpp"
#include "support/result.hpp"

namespace phrasebook::fluent {

class LanguageIdentifierError final : public support::ModuleError<LanguageIdentifierError> {
public:
    static constexpr std::string_view kTypeName = "LanguageIdentifierError";
    enum class Kind {
        // The text is empty or a subtag is empty (two separators in a row, or
        // one at either end).
        Empty,
        InvalidLanguage,
        InvalidSubtag,
    };

    LanguageIdentifierError(Kind kind, std::string subtag) : ModuleError(kind), subtag_(std::move(subtag)) {}

    // The offending subtag (empty for Empty).
    const std::string& subtag() const noexcept { return subtag_; }

private:
    friend ModuleError;
    static const Members kMembers;

    std::string subtag_;
};

class LanguageIdentifier {
public:
    // Parses a language identifier; "-" and "_" both separate subtags. The
    // subtags are stored in canonical case (language lower, script title,
    // region upper, variants lower).
    static support::Result<LanguageIdentifier, LanguageIdentifierError> parse(std::string_view text);

    // The language subtag, lower case ("und" for an undetermined language).
    const std::string& language() const noexcept { return language_; }
    const std::string& script() const noexcept { return script_; }
    const std::string& region() const noexcept { return region_; }
    const std::vector<std::string>& variants() const noexcept { return variants_; }

    // The canonical text form, subtags joined by "-".
    std::string to_string() const;

    friend bool operator==(const LanguageIdentifier&, const LanguageIdentifier&) = default;

private:
    std::string language_;
    std::string script_;
    std::string region_;
    std::vector<std::string> variants_;
};

}  // namespace phrasebook::fluent
