// CLDR cardinal plural categories for the languages we ship catalogs for.
#pragma once

#include <optional>
#include <string_view>

#include "phrasebook/fluent/value.hpp"

namespace phrasebook::fluent {

enum class PluralCategory { Zero, One, Two, Few, Many, Other };

// The CLDR name of a category ("zero", "one", "two", "few", "many", "other").
std::string_view plural_category_name(PluralCategory category) noexcept;
// The category of a CLDR name, or nothing for any other text.
std::optional<PluralCategory> plural_category_from_name(std::string_view name) noexcept;

// The cardinal category of `number` under the rules of `language` (a
// lower-case language subtag). English rules (one/other) and Russian rules
// (one/few/many/other) are known; every other language puts every number in
// "other".
PluralCategory plural_category(std::string_view language, const FluentNumber& number);

}  // namespace phrasebook::fluent
