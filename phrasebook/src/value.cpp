/*
 * Holds the values a Fluent message can be given: FluentNumber keeps a double together with its
 * decimal text, FluentValue is either a string or a number, and FluentArgs maps argument names to
 * values. The text, not the double, supplies the plural operands, so a parsed "1.0" keeps its
 * visible fraction digit and very long integers keep the low digits plural rules need. parse
 * accepts only an optional minus, digits, and optionally a dot followed by digits; numbers built
 * from a double get fixed-notation text instead.
 */
#include "phrasebook/fluent/value.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace phrasebook::fluent {
namespace {

bool is_digits(std::string_view s) {
    // Empty text counts as not digits, which makes "", "1." and ".5" fail parse.
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The value of the last 18 digits of `digits`: enough for every modulo that a
// plural rule takes, without overflow.
std::uint64_t low_digits(std::string_view digits) {
    // Eighteen digits stay below 10^18, far under the uint64 maximum of about 1.8 * 10^19; e.g. a
    // 21-digit integer ending in "01" still gives i % 100 = 1.
    if (digits.size() > 18) {
        digits = digits.substr(digits.size() - 18);
    }
    std::uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

FluentNumber::FluentNumber(double value) : value_(value) {
    if (std::isnan(value)) {
        text_ = "NaN";
    } else if (std::isinf(value)) {
        text_ = value < 0 ? "-inf" : "inf";
    } else {
        // Fixed notation, shortest text that reads back as the same value.
        char buf[400];
        // The fixed form of any finite double stays well under 400 characters, e.g. 1e21 becomes
        // "1000000000000000000000" and 0.1 becomes "0.1"; std::to_string is the fallback only if
        // to_chars fails.
        const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        text_ = r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(value);
    }
}

std::optional<FluentNumber> FluentNumber::parse(std::string_view literal) {
    std::string_view rest = literal;
    if (!rest.empty() && rest.front() == '-') {
        rest.remove_prefix(1);
    }
    const std::size_t dot = rest.find('.');
    // The digit checks run before from_chars so that forms it would accept, such as "1e5", are
    // refused.
    if (!is_digits(rest.substr(0, dot))) {
        return std::nullopt;
    }
    if (dot != std::string_view::npos && !is_digits(rest.substr(dot + 1))) {
        return std::nullopt;
    }
    double value = 0;
    // from_chars reads the whole literal, sign included; any leftover character makes the literal
    // invalid.
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // The double becomes an infinity of the literal's sign while the text keeps every written
        // digit for the plural operands.
        value = literal.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    } else if (r.ec != std::errc() || r.ptr != literal.data() + literal.size()) {
        return std::nullopt;
    }
    // Shown as written, less the leading zeros of the integer part.
    const bool negative = literal.front() == '-';
    // E.g. "-007.50" becomes "-7.50", and "000" becomes "0"; trailing fraction zeros stay because
    // they set v and f.
    std::string_view int_part = rest.substr(0, dot);
    while (int_part.size() > 1 && int_part.front() == '0') {
        int_part.remove_prefix(1);
    }
    std::string text = negative ? "-" : "";
    text += int_part;
    if (dot != std::string_view::npos) {
        text += rest.substr(dot);
    }
    return FluentNumber(value, std::move(text));
}

PluralOperands FluentNumber::operands() const {
    PluralOperands op;
    // Only n comes from the double; the sign is dropped here and, for i, v, f and t, by stripping
    // the leading minus from the text.
    op.n = std::fabs(value_);
    std::string_view text = text_;
    if (!text.empty() && text.front() == '-') {
        text.remove_prefix(1);
    }
    const std::size_t dot = text.find('.');
    const std::string_view int_part = text.substr(0, dot);
    if (!is_digits(int_part)) {
        // For "NaN" and "inf" only n is set; i, v, f and t keep their default values.
        return op;  // NaN, inf
    }
    op.i = low_digits(int_part);
    if (dot != std::string_view::npos) {
        std::string_view frac = text.substr(dot + 1);
        // E.g. "-12.3400": i = 12, v = 4 (all fraction digits), f = 3400, and t = 34 after the
        // trailing zeros are dropped.
        op.v = frac.size();
        op.f = low_digits(frac);
        while (!frac.empty() && frac.back() == '0') {
            frac.remove_suffix(1);
        }
        op.t = low_digits(frac);
    }
    return op;
}

const std::string& FluentValue::text() const noexcept {
    if (const auto* s = std::get_if<std::string>(&value_)) {
        return *s;
    }
    // A number yields its stored text, so a parsed literal is shown as written, less leading
    // integer zeros.
    return std::get<FluentNumber>(value_).text();
}

FluentArgs::FluentArgs(std::initializer_list<std::pair<std::string, FluentValue>> args) {
    // Goes through set, so a name listed twice keeps its later value.
    for (const auto& [name, value] : args) {
        set(name, value);
    }
}

FluentArgs& FluentArgs::set(std::string name, FluentValue value) {
    args_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

const FluentValue* FluentArgs::get(std::string_view name) const {
    const auto it = args_.find(name);
    // nullptr means no such argument; the pointer refers into args_ and is only good while this
    // object is unchanged.
    return it == args_.end() ? nullptr : &it->second;
}

}  // namespace phrasebook::fluent
