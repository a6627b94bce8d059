/*
 * Reads a duration as a sum of number-and-unit pairs, scanning left to right. Blanks are skipped,
 * a run of digits is read, then a run of letters is looked up in the unit table. Each product is
 * added to a running total in nanoseconds, with an overflow check against the largest nanosecond
 * count.
 */
#include "duration.hpp"

#include "support/number.hpp"

#include <cstdint>
#include <limits>

namespace kyv_recrypt {
namespace {

struct Unit {
    std::string_view name;
    std::uint64_t nanos;
};

constexpr std::uint64_t kSecond = 1'000'000'000ULL;
constexpr std::uint64_t kDay = 86'400 * kSecond;
// Names match exactly and case matters, so "M" is a month and "m" a minute. A name is never
// matched by its prefix.
constexpr Unit kUnits[] = {
    {"nanoseconds", 1},
    {"nanosecond", 1},
    {"nsec", 1},
    {"ns", 1},
    {"microseconds", 1'000},
    {"microsecond", 1'000},
    {"usec", 1'000},
    {"us", 1'000},
    {"milliseconds", 1'000'000},
    {"millisecond", 1'000'000},
    {"msec", 1'000'000},
    {"ms", 1'000'000},
    {"seconds", kSecond},
    {"second", kSecond},
    {"sec", kSecond},
    {"s", kSecond},
    {"minutes", 60 * kSecond},
    {"minute", 60 * kSecond},
    {"min", 60 * kSecond},
    {"m", 60 * kSecond},
    {"hours", 3'600 * kSecond},
    {"hour", 3'600 * kSecond},
    {"hr", 3'600 * kSecond},
    {"h", 3'600 * kSecond},
    {"days", kDay},
    {"day", kDay},
    {"d", kDay},
    {"weeks", 7 * kDay},
    {"week", 7 * kDay},
    {"w", 7 * kDay},
    // 30.44 days and 365.25 days.
    {"months", 2'630'016 * kSecond},
    {"month", 2'630'016 * kSecond},
    {"M", 2'630'016 * kSecond},
    {"years", 31'557'600 * kSecond},
    {"year", 31'557'600 * kSecond},
    {"y", 31'557'600 * kSecond},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const Unit* find_unit(std::string_view name) {
    for (const Unit& unit : kUnits) {
        if (unit.name == name) {
            return &unit;
        }
    }
    return nullptr;
}

}  // namespace

support::Result<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
    // The total is kept unsigned but capped at the signed maximum, so the final cast can never
    // turn negative.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    std::size_t pos = 0;
    while (pos < text.size() && is_blank(text[pos])) {
        ++pos;
    }
    if (pos == text.size()) {
        return support::unexpected(std::string("value was empty"));
    }
    std::uint64_t total = 0;
    while (pos < text.size()) {
        if (!is_digit(text[pos])) {
            // Positions in messages are offsets into the whole text, leading blanks included: " x"
            // gives "expected number at 1".
            return support::unexpected("expected number at " + std::to_string(pos));
        }
        const std::size_t digits_start = pos;
        while (pos < text.size() && is_digit(text[pos])) {
            ++pos;
        }
        const auto parsed =
            support::parse_decimal<std::uint64_t>(text.substr(digits_start, pos - digits_start), {}, kMax);
        // The run holds only digits, so a failure here is reported as the number being too large.
        if (!parsed) {
            return support::unexpected(std::string("number is too large"));
        }
        const std::uint64_t number = *parsed;
        while (pos < text.size() && is_blank(text[pos])) {
            ++pos;
        }
        const std::size_t unit_start = pos;
        while (pos < text.size() && is_letter(text[pos])) {
            ++pos;
        }
        const std::string_view unit_name = text.substr(unit_start, pos - unit_start);
        // A non-letter after the number ("3." gives "expected unit at 1") is told apart from text
        // that ends after it ("3" or "3 ").
        if (unit_name.empty()) {
            if (pos < text.size()) {
                return support::unexpected("expected unit at " + std::to_string(pos));
            }
            return support::unexpected(std::string("time unit needed, for example 3sec or 3s"));
        }
        const Unit* unit = find_unit(unit_name);
        if (unit == nullptr) {
            return support::unexpected("unknown time unit \"" + std::string(unit_name) +
                                       "\", supported units: ns, us, ms, sec, min, hours, days, weeks, months, "
                                       "years (and few variations)");
        }
        // Tests number * nanos > kMax - total without overflowing. For example, total 0 with 10^10
        // years: kMax / 10^10 is about 9.2×10^8, far below a year's 3.16×10^16 ns, so it is
        // refused. A zero number skips the division.
        if (number != 0 && unit->nanos > (kMax - total) / number) {
            return support::unexpected(std::string("number is too large"));
        }
        total += number * unit->nanos;
        // Trailing blanks are skipped so the loop can end. A pair may also follow with no blank,
        // as in "1min30s".
        while (pos < text.size() && is_blank(text[pos])) {
            ++pos;
        }
    }
    // For example, "1min 30s" comes to 60×10^9 + 30×10^9 = 90,000,000,000 ns.
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total));
}

}  // namespace kyv_recrypt
