/*
 * Exercises support::Result, a value-or-error type, through small factories that return either
 * outcome: make with a move-only value and a string error, check with a void value and an int
 * error, and load with a SecretBytes value and a TextError. The tests cover reading a Result
 * (operator bool, has_value, value, error, operator*, operator->, value_or, error_or) and the
 * combinators and_then, transform, transform_error and or_else on lvalue, rvalue and const
 * results. They also cover in-place construction, and death tests show that reading the wrong side
 * ends the process with a message.
 */
#include "support/result.hpp"

#include "support/secure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using support::Result;

// Returns the error through support::unexpected when ok is false; otherwise the unique_ptr
// converts into the value side, so a move-only type must be accepted there.
Result<std::unique_ptr<int>, std::string> make(bool ok) {
    if (!ok) {
        return support::unexpected(std::string("refused"));
    }
    return std::make_unique<int>(7);
}

// A negative input comes back as the error with the same number; the empty brace return builds the
// void success.
Result<void, int> check(int v) {
    if (v < 0) {
        return support::unexpected(v);
    }
    return {};
}

TEST(Result, CarriesMoveOnlyValues) {
    auto ok = make(true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(**ok, 7);
    // value() on an rvalue hands out the unique_ptr itself, which could not be copied out of an
    // lvalue.
    std::unique_ptr<int> taken = std::move(ok).value();
    EXPECT_EQ(*taken, 7);
}

TEST(Result, CarriesErrors) {
    auto bad = make(false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "refused");
}

TEST(Result, VoidSpecialisation) {
    EXPECT_TRUE(check(1).has_value());
    auto r = check(-3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), -3);
}

}  // namespace

namespace {

using support::SecretBytes;

// An error with a display text, as every module error has.
struct TextError {
    std::string text;
    // This text is what a failed value() access prints after its fixed prefix, as the death test
    // expects with "disk on fire".
    std::string message() const { return text; }
    bool operator==(const TextError&) const = default;
};

// Sets every byte of a fresh SecretBytes to fill through its span, so tests can check the contents
// after it has been moved around.
SecretBytes secret(std::size_t size, std::uint8_t fill) {
    SecretBytes bytes(size);
    for (auto& b : bytes.span()) {
        b = fill;
    }
    return bytes;
}

Result<SecretBytes, TextError> load(bool ok) {
    if (!ok) {
        return support::unexpected(TextError{"no key"});
    }
    // Success holds four bytes of 0xAB, which later tests read back through size() and data().
    return secret(4, 0xAB);
}

TEST(ResultCombinators, AndThenChainsOnValueAndPassesErrorsThrough) {
    auto half = [](int v) -> Result<int, std::string> {
        if (v % 2 != 0) {
            return support::unexpected("odd " + std::to_string(v));
        }
        return v / 2;
    };
    struct Case {
        Result<int, std::string> input;
        bool ok;
        int value;
        std::string error;
    };
    // Traced: 8 halves to 4 and then to 2; 6 halves to 3, and the second and_then turns the odd 3
    // into "odd 3"; an input that already holds "bad input" skips both calls and keeps its text.
    const Case cases[] = {
        {8, true, 2, ""},
        {6, false, 0, "odd 3"},
        {Result<int, std::string>(support::unexpect, "bad input"), false, 0, "bad input"},
    };
    for (const auto& c : cases) {
        auto r = c.input.and_then(half).and_then(half);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ResultCombinators, AndThenCallsNothingOnError) {
    int calls = 0;
    Result<int, std::string> bad = support::unexpected(std::string("x"));
    // The continuation changes the value type to void while the string error type stays, so "x" is
    // carried into the new Result untouched.
    auto r = bad.and_then([&](int) -> Result<void, std::string> {
        ++calls;
        return {};
    });
    EXPECT_EQ(calls, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x");
}

TEST(ResultCombinators, MoveOnlyValuesMoveThroughEveryCombinator) {
    // and_then and transform on an rvalue hand the secret over without a copy.
    auto size = load(true)
                    .and_then([](SecretBytes b) -> Result<SecretBytes, TextError> { return b; })
                    .transform([](SecretBytes b) { return b.size(); });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 4u);

    // transform_error on a value leaves the bytes alone and only changes the error type to the
    // size_t the lambda returns, as the static_assert checks.
    auto kept = load(true).transform_error([](TextError e) { return e.text.size(); });
    static_assert(std::is_same_v<decltype(kept), Result<SecretBytes, std::size_t>>);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data()[3], 0xAB);

    // or_else on an error calls the recovery, and its two-byte secret replaces the failure; the
    // result takes the lambda's error type, int.
    auto recovered = load(false).or_else([](const TextError&) -> Result<SecretBytes, int> { return secret(2, 1); });
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->size(), 2u);

    // On an lvalue the value is only looked at.
    auto loaded = load(true);
    // The lambda takes a const reference, so loaded still holds all four bytes afterwards.
    auto first = loaded.transform([](const SecretBytes& b) { return b.data()[0]; });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0xAB);
    EXPECT_EQ(loaded->size(), 4u);
}

TEST(ResultCombinators, TransformErrorRemapsOnlyErrors) {
    struct Wrapped {
        std::string cause;
    };
    // wrap builds a new error type; on a success it is not called, and the four bytes pass
    // through.
    auto wrap = [](const TextError& e) { return Wrapped{"Cannot load: " + e.text}; };
    auto bad = load(false).transform_error(wrap);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().cause, "Cannot load: no key");
    auto good = load(true).transform_error(wrap);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->size(), 4u);
}

TEST(ResultCombinators, OrElseRecoversOrRemapsErrors) {
    auto recover = [](int e) -> Result<int, std::string> {
        if (e == 0) {
            return 42;
        }
        return support::unexpected("code " + std::to_string(e));
    };
    Result<int, int> zero = support::unexpected(0);
    Result<int, int> five = support::unexpected(5);
    Result<int, int> value = 7;
    // Error 0 is recovered into 42, error 5 is remapped to the string error "code 5", and the held
    // value 7 is kept without the lambda ever being called, as calls shows.
    EXPECT_EQ(zero.or_else(recover).value(), 42);
    EXPECT_EQ(five.or_else(recover).error(), "code 5");
    int calls = 0;
    auto kept = value.or_else([&](int) -> Result<int, std::string> {
        ++calls;
        return 0;
    });
    EXPECT_EQ(kept.value(), 7);
    EXPECT_EQ(calls, 0);
}

TEST(ResultCombinators, VoidValues) {
    // transform of a void Result calls f without arguments; f may return void.
    int calls = 0;
    // A lambda that returns void yields Result<void, int>, and it runs exactly once because
    // check(1) succeeded.
    auto counted = check(1).transform([&] { ++calls; });
    static_assert(std::is_same_v<decltype(counted), Result<void, int>>);
    EXPECT_TRUE(counted);
    EXPECT_EQ(calls, 1);

    auto text = check(1).transform([] { return std::string("done"); });
    EXPECT_EQ(text.value(), "done");
    // On the error side transform skips f and keeps -2.
    EXPECT_EQ(check(-2).transform([] { return 1; }).error(), -2);

    // and_then to a value, and an error remapped.
    auto next = check(3).and_then([]() -> Result<int, int> { return 9; });
    EXPECT_EQ(next.value(), 9);
    auto failed = check(-1).and_then([]() -> Result<int, int> { return 9; });
    EXPECT_EQ(failed.error(), -1);
    // transform_error on a void Result swaps the int for its text, "-4"; on success the result
    // stays truthy.
    auto remapped = check(-4).transform_error([](int e) { return std::to_string(e); });
    EXPECT_EQ(remapped.error(), "-4");
    EXPECT_TRUE(check(4).transform_error([](int e) { return std::to_string(e); }));

    // or_else can turn a void Result's error into success or into a new error, as -6 becomes "-6".
    auto recovered = check(-1).or_else([](int) -> Result<void, std::string> { return {}; });
    EXPECT_TRUE(recovered);
    EXPECT_EQ(check(-6)
                  .or_else([](int e) -> Result<void, std::string> { return support::unexpected(std::to_string(e)); })
                  .error(),
              "-6");
}

TEST(ResultCombinators, ConstResultsCopyWhatTheyPassOn) {
    const Result<std::string, int> text = std::string("abc");
    // Each combinator on a const Result takes the value by const reference; or_else on a value
    // passes a copy of "abc" into a Result with the new error type long, and the source still
    // reads "abc".
    EXPECT_EQ(text.transform([](const std::string& s) { return s.size(); }).value(), 3u);
    EXPECT_EQ(text.and_then([](const std::string& s) -> Result<char, int> { return s[0]; }).value(), 'a');
    EXPECT_EQ(text.or_else([](int) -> Result<std::string, long> { return std::string(); }).value(), "abc");
    EXPECT_EQ(*text, "abc");
}

TEST(Result, ValueOrAndErrorOr) {
    Result<std::unique_ptr<int>, std::string> none = support::unexpected(std::string("gone"));
    // value_or on an rvalue can give back a move-only default; the error "gone" yields the nullptr
    // default.
    EXPECT_EQ(std::move(none).value_or(nullptr), nullptr);
    EXPECT_EQ(make(true).value_or(nullptr) != nullptr, true);
    // error_or gives the held error, or the default when a value is held, and the void
    // specialisation behaves the same.
    EXPECT_EQ(make(false).error_or("fine"), "refused");
    EXPECT_EQ(make(true).error_or("fine"), "fine");
    EXPECT_EQ(check(-1).error_or(0), -1);
    EXPECT_EQ(check(1).error_or(0), 0);
}

TEST(Result, InPlaceConstruction) {
    // std::in_place forwards 3 and 'x' to the string constructor, giving "xxx"; support::unexpect
    // does the same for the error side, giving "yy".
    const Result<std::string, std::string> value(std::in_place, 3, 'x');
    EXPECT_EQ(value.value(), "xxx");
    const Result<std::string, std::string> error(support::unexpect, 2, 'y');
    EXPECT_EQ(error.error(), "yy");
}

using ResultDeathTest = ::testing::Test;

TEST_F(ResultDeathTest, WrongAccessEndsTheProcessWithAMessage) {
    // The threadsafe style runs each death statement in a fresh run of the test binary instead of
    // a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Result<int, TextError> bad = support::unexpected(TextError{"disk on fire"});
    Result<int, TextError> good = 1;
    // The expected message is a regular expression, hence the escaped parentheses; for a TextError
    // it ends with the error's message() text.
    EXPECT_DEATH((void)bad.value(), "value\\(\\) called on a Result that holds an error: disk on fire");
    EXPECT_DEATH((void)*bad, "value\\(\\) called on a Result that holds an error");
    EXPECT_DEATH((void)std::move(bad).value(), "holds an error: disk on fire");
    EXPECT_DEATH((void)good.error(), "error\\(\\) called on a Result that holds a value");
    // With an int error only the fixed prefix is matched; operator* and operator-> fail the same
    // way value() does.
    EXPECT_DEATH(check(-1).value(), "value\\(\\) called on a Result that holds an error");
    EXPECT_DEATH((void)check(1).error(), "error\\(\\) called on a Result that holds a value");
    Result<std::string, int> coded = support::unexpected(3);
    EXPECT_DEATH((void)coded->size(), "value\\(\\) called on a Result that holds an error");
}

}  // namespace
