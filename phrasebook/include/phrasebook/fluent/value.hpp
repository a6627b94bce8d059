// Values that a Fluent pattern works with: text and numbers, and the named
// arguments a caller hands to the formatter.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace phrasebook::fluent {

// The operands of the CLDR plural rules, taken from a number's decimal text:
// n absolute value, i integer digits, v count of visible fraction digits,
// f visible fraction digits as an integer, t the same without trailing zeros.
struct PluralOperands {
    double n = 0;
    std::uint64_t i = 0;
    std::size_t v = 0;
    std::uint64_t f = 0;
    std::uint64_t t = 0;
};

// A number as Fluent sees it: its value and its decimal text. The text is
// what is shown and what plural rules look at, so "1.0" is shown as "1.0" and
// is not "one" in English, while "1" is.
class FluentNumber {
public:
    // Implicit from any number, so that a message argument is written as the
    // plain number (`{"count", 3}`).
    // NOLINTBEGIN(google-explicit-constructor)
    template <class I>
        requires std::integral<I> && (!std::same_as<I, bool>) && (!std::same_as<I, char>)
    FluentNumber(I value) : value_(static_cast<double>(value)), text_(std::to_string(value)) {}
    // The shortest decimal text that reads back as `value`; NaN and infinities
    // are shown as "NaN", "inf" and "-inf".
    FluentNumber(double value);
    // NOLINTEND(google-explicit-constructor)

    // A Fluent number literal: an optional "-", digits, and optionally "."
    // and digits; it keeps its fraction digits as written ("1.50") and drops
    // leading zeros ("007" is 7). Anything else gives nothing.
    static std::optional<FluentNumber> parse(std::string_view literal);

    double value() const noexcept { return value_; }
    const std::string& text() const noexcept { return text_; }
    PluralOperands operands() const;

    // Numeric equality (a number variant key [1] matches 1 and 1.0).
    friend bool operator==(const FluentNumber& a, const FluentNumber& b) noexcept { return a.value_ == b.value_; }

private:
    FluentNumber(double value, std::string text) : value_(value), text_(std::move(text)) {}

    double value_;
    std::string text_;
};

// A string or a number.
class FluentValue {
public:
    // Implicit from a text or a number, so that message arguments are written
    // as plain values (`{{"path", path}, {"count", 3}}`).
    // NOLINTBEGIN(google-explicit-constructor)
    FluentValue(std::string text) : value_(std::move(text)) {}
    FluentValue(std::string_view text) : value_(std::string(text)) {}
    FluentValue(const char* text) : value_(std::string(text)) {}
    FluentValue(FluentNumber number) : value_(std::move(number)) {}
    template <class N>
        requires std::is_arithmetic_v<N> && (!std::same_as<N, bool>) && (!std::same_as<N, char>)
    FluentValue(N number) : value_(FluentNumber(number)) {}
    // NOLINTEND(google-explicit-constructor)

    bool is_string() const noexcept { return value_.index() == 0; }
    bool is_number() const noexcept { return value_.index() == 1; }
    // Null when the value is not of that kind.
    const std::string* string() const noexcept { return std::get_if<std::string>(&value_); }
    const FluentNumber* number() const noexcept { return std::get_if<FluentNumber>(&value_); }

    // The text inserted into a pattern.
    const std::string& text() const noexcept;

private:
    std::variant<std::string, FluentNumber> value_;
};

// Named arguments of one formatting call, such as {"path", "/srv/data"}; a
// pattern refers to them as {$path}. Setting a name again replaces its value.
class FluentArgs {
public:
    FluentArgs() = default;
    FluentArgs(std::initializer_list<std::pair<std::string, FluentValue>> args);

    FluentArgs& set(std::string name, FluentValue value);
    // The value of `name`, or null.
    const FluentValue* get(std::string_view name) const;

    bool empty() const noexcept { return args_.empty(); }
    std::size_t size() const noexcept { return args_.size(); }
    auto begin() const noexcept { return args_.begin(); }
    auto end() const noexcept { return args_.end(); }

private:
    std::map<std::string, FluentValue, std::less<>> args_;
};

}  // namespace phrasebook::fluent
