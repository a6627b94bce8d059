#include "phrasebook/errors.hpp"

#include "support/text.hpp"

namespace phrasebook {

PhrasebookError::PhrasebookError(Kind kind, std::string description,
                                 std::optional<fluent::LanguageIdentifierError> locale)
    : kind_(kind), description_(std::move(description)), locale_(std::move(locale)) {}

PhrasebookError PhrasebookError::parse(std::string description) {
    return PhrasebookError(Kind::Parse, std::move(description), std::nullopt);
}

PhrasebookError PhrasebookError::fluent(std::string description) {
    return PhrasebookError(Kind::Fluent, std::move(description), std::nullopt);
}

PhrasebookError PhrasebookError::locale(fluent::LanguageIdentifierError source) {
    return PhrasebookError(Kind::Locale, {}, std::move(source));
}

std::string PhrasebookError::message() const {
    if (kind_ == Kind::Locale) return locale_ ? locale_->message() : std::string();
    return description_;
}

const support::Error* PhrasebookError::source() const {
    return locale_ ? &*locale_ : nullptr;
}

std::string PhrasebookError::debug() const {
    switch (kind_) {
    case Kind::Parse:
        return "Parse { description: " + support::quoted(description_) + " }";
    case Kind::Fluent:
        return "Fluent { description: " + support::quoted(description_) + " }";
    case Kind::Locale:
        return "Locale { source: " + (locale_ ? locale_->debug() : std::string()) + " }";
    }
    return {};
}

std::string PhrasebookError::description() const {
    switch (kind_) {
    case Kind::Parse: return "PhrasebookError :: Parse";
    case Kind::Fluent: return "PhrasebookError :: Fluent";
    case Kind::Locale: return "PhrasebookError :: Locale";
    }
    return {};
}

}  // namespace phrasebook
