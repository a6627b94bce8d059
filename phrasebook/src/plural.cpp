/*
 * Maps a number to a plural category for a language and converts categories to and from their
 * Fluent key names. plural_category takes its operands from FluentNumber::operands and picks a
 * rule by exact comparison of the language string, so only "en" and "ru" get rules and any other
 * string, "en-US" included, yields Other. Both name lookups scan the same kNames table.
 */
#include "phrasebook/fluent/plural.hpp"

#include <array>
#include <utility>

namespace phrasebook::fluent {
namespace {

// The single table behind both name lookups; entry order does not affect either result.
constexpr std::array<std::pair<PluralCategory, std::string_view>, 6> kNames{{
    {PluralCategory::Zero, "zero"},
    {PluralCategory::One, "one"},
    {PluralCategory::Two, "two"},
    {PluralCategory::Few, "few"},
    {PluralCategory::Many, "many"},
    {PluralCategory::Other, "other"},
}};

// one: i = 1 and v = 0
PluralCategory english(const PluralOperands& op) {
    // Operands come from the unsigned decimal text, so -1 gives One while the parsed "1.0" has v =
    // 1 and gives Other.
    return op.i == 1 && op.v == 0 ? PluralCategory::One : PluralCategory::Other;
}

// one:  v = 0 and i % 10 = 1 and i % 100 != 11
// few:  v = 0 and i % 10 = 2..4 and i % 100 != 12..14
// many: v = 0 and (i % 10 = 0 or i % 10 = 5..9 or i % 100 = 11..14)
// other: the rest (numbers with visible fraction digits)
PluralCategory russian(const PluralOperands& op) {
    if (op.v != 0) {
        return PluralCategory::Other;
    }
    // Only the last two digits matter, e.g. 1004: i10 = 4 and i100 = 4, so Few; 111: i100 = 11
    // blocks One and i10 = 1 is not 2..4, so Many.
    const std::uint64_t i10 = op.i % 10;
    const std::uint64_t i100 = op.i % 100;
    if (i10 == 1 && i100 != 11) {
        return PluralCategory::One;
    }
    if (i10 >= 2 && i10 <= 4 && (i100 < 12 || i100 > 14)) {
        return PluralCategory::Few;
    }
    return PluralCategory::Many;
}

}  // namespace

std::string_view plural_category_name(PluralCategory category) noexcept {
    for (const auto& [c, name] : kNames) {
        if (c == category) {
            return name;
        }
    }
    // Reached only for a value outside the six listed categories.
    return "other";
}

std::optional<PluralCategory> plural_category_from_name(std::string_view name) noexcept {
    for (const auto& [c, n] : kNames) {
        if (n == name) {
            return c;
        }
    }
    return std::nullopt;
}

// Any language without a rule puts every number in Other, so only an [other] or default variant
// can match.
PluralCategory plural_category(std::string_view language, const FluentNumber& number) {
    const PluralOperands op = number.operands();
    if (language == "en") {
        return english(op);
    }
    if (language == "ru") {
        return russian(op);
    }
    return PluralCategory::Other;
}

}  // namespace phrasebook::fluent
