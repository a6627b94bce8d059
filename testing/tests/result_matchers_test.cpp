/*
 * Checks the gmock matchers for Result: IsOk, IsOkAnd with a value or an inner matcher, IsError
 * and IsErrorOfKind, on int results and on a void result. ProbeError is a small support::Error
 * with two kinds, so that kind matching and the explanation texts can be checked exactly. The
 * mismatch tests pin the listener and description strings, including "description: message" for
 * module errors and quoted printing for std::string errors.
 */
#include "testing/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/error.hpp"
#include "support/result.hpp"

namespace {

using support::Result;
using ::testing::Not;
using testing_support::IsError;
using testing_support::IsErrorOfKind;
using testing_support::IsOk;
using testing_support::IsOkAnd;

// A module error as the suite writes them: a kind and texts.
class ProbeError final : public support::Error {
public:
    // Each kind has its own message and description, so an explanation shows which kind the result
    // held.
    enum class Kind { Missing, Refused };
    explicit ProbeError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override { return kind_ == Kind::Missing ? "Cannot find it" : "Refused"; }
    std::string debug() const override { return "Probe"; }
    std::string description() const override {
        return kind_ == Kind::Missing ? "ProbeError :: Missing" : "ProbeError :: Refused";
    }

private:
    Kind kind_;
};

Result<int, ProbeError> ok(int v) { return v; }
// fail wraps the error with support::unexpected, while ok relies on the implicit conversion from
// int.
Result<int, ProbeError> fail(ProbeError::Kind kind) { return support::unexpected(ProbeError(kind)); }

TEST(ResultMatchers, MatchWhatTheResultHolds) {
    using Kind = ProbeError::Kind;
    EXPECT_THAT(ok(3), IsOk());
    EXPECT_THAT(ok(3), IsOkAnd(3));
    EXPECT_THAT(ok(3), IsOkAnd(::testing::Gt(2)));
    EXPECT_THAT(ok(3), Not(IsOkAnd(4)));
    EXPECT_THAT(ok(3), Not(IsError()));
    // IsErrorOfKind fails on a value result, because there is no error whose kind could be
    // compared.
    EXPECT_THAT(ok(3), Not(IsErrorOfKind(Kind::Missing)));

    EXPECT_THAT(fail(Kind::Missing), IsError());
    EXPECT_THAT(fail(Kind::Missing), IsErrorOfKind(Kind::Missing));
    EXPECT_THAT(fail(Kind::Missing), Not(IsErrorOfKind(Kind::Refused)));
    EXPECT_THAT(fail(Kind::Missing), Not(IsOk()));
    // Even the wildcard fails on an error, since IsOkAnd needs a held value before its inner
    // matcher runs.
    EXPECT_THAT(fail(Kind::Missing), Not(IsOkAnd(::testing::_)));

    // A default-constructed Result<void, ...> counts as success.
    const Result<void, ProbeError> done;
    EXPECT_THAT(done, IsOk());
    EXPECT_THAT(done, Not(IsError()));
}

TEST(ResultMatchers, MismatchesShowTheErrorText) {
    using Kind = ProbeError::Kind;
    ::testing::StringMatchResultListener listener;
    const auto missing = fail(Kind::Missing);
    ::testing::Matcher<const Result<int, ProbeError>&> m = IsOk();
    EXPECT_FALSE(m.MatchAndExplain(missing, &listener));
    // The text is "which holds error " followed by description(), ": " and message(); debug()
    // ("Probe") does not appear in it.
    EXPECT_EQ(listener.str(), "which holds error ProbeError :: Missing: Cannot find it");
    EXPECT_EQ((::testing::DescribeMatcher<const Result<int, ProbeError>&>(IsOk())), "holds a value");

    ::testing::StringMatchResultListener kind_listener;
    m = IsErrorOfKind(Kind::Refused);
    EXPECT_FALSE(m.MatchAndExplain(missing, &kind_listener));
    // A kind mismatch is explained the same way, naming the error actually held rather than the
    // kind that was wanted.
    EXPECT_EQ(kind_listener.str(), "which holds error ProbeError :: Missing: Cannot find it");

    ::testing::StringMatchResultListener value_listener;
    m = IsOkAnd(4);
    EXPECT_FALSE(m.MatchAndExplain(ok(3), &value_listener));
    EXPECT_EQ(value_listener.str(), "which holds the value 3");
    EXPECT_EQ((::testing::DescribeMatcher<const Result<int, ProbeError>&>(IsOkAnd(4))),
              "holds a value that is equal to 4");

    ::testing::StringMatchResultListener error_listener;
    m = IsError();
    EXPECT_FALSE(m.MatchAndExplain(ok(5), &error_listener));
    // IsError failing on a value prints the held value, just as IsOkAnd does.
    EXPECT_EQ(error_listener.str(), "which holds the value 5");
}

TEST(ResultMatchers, PlainErrorsArePrinted) {
    const Result<int, std::string> bad = support::unexpected(std::string("nope"));
    ::testing::StringMatchResultListener listener;
    ::testing::Matcher<const Result<int, std::string>&> m = IsOk();
    EXPECT_FALSE(m.MatchAndExplain(bad, &listener));
    // A std::string error has no description or message, so it is printed quoted instead.
    EXPECT_EQ(listener.str(), "which holds error \"nope\"");
}

}  // namespace
