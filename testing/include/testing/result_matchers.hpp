// GoogleTest matchers for support::Result:
//
//   EXPECT_THAT(read(), IsOk());
//   EXPECT_THAT(parse("7"), IsOkAnd(7));
//   EXPECT_THAT(open(dir), IsError());
//   EXPECT_THAT(open(dir), IsErrorOfKind(Error::Kind::ReadKey));
//
// A mismatch shows what the Result holds: the error's description and
// message (for errors of the support::Error interface), or the value.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace testing_support {

namespace detail {

template <class R>
using value_of = typename std::remove_cvref_t<R>::value_type;

// "error Error :: ReadKey: Cannot read key: ..." for module errors, else the
// error as GoogleTest prints it.
template <class E>
std::string error_text(const E& error) {
    if constexpr (requires {
                      { error.description() } -> std::convertible_to<std::string>;
                      { error.message() } -> std::convertible_to<std::string>;
                  }) {
        return "error " + error.description() + ": " + error.message();
    } else {
        return "error " + ::testing::PrintToString(error);
    }
}

template <class R>
void explain_value(const R& result, ::testing::MatchResultListener* listener) {
    if constexpr (std::is_void_v<value_of<R>>) {
        *listener << "which holds a value";
    } else {
        *listener << "which holds the value " << ::testing::PrintToString(*result);
    }
}

class IsOkMatcher {
public:
    template <class R>
    bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
        if (!result.has_value()) {
            *listener << "which holds " << error_text(result.error());
            return false;
        }
        return true;
    }
    void DescribeTo(std::ostream* os) const { *os << "holds a value"; }
    void DescribeNegationTo(std::ostream* os) const { *os << "holds an error"; }
};

// IsOkAnd for one Result type `R`, the inner matcher cast to its value type.
template <class R>
class IsOkAndImpl : public ::testing::MatcherInterface<R> {
public:
    using Value = value_of<R>;

    explicit IsOkAndImpl(::testing::Matcher<const Value&> inner) : inner_(std::move(inner)) {}

    bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
        if (!result.has_value()) {
            *listener << "which holds " << error_text(result.error());
            return false;
        }
        ::testing::StringMatchResultListener inner_listener;
        const bool matched = inner_.MatchAndExplain(*result, &inner_listener);
        *listener << "which holds the value " << ::testing::PrintToString(*result);
        if (!inner_listener.str().empty()) {
            *listener << ", " << inner_listener.str();
        }
        return matched;
    }
    void DescribeTo(std::ostream* os) const override {
        *os << "holds a value that ";
        inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
        *os << "holds an error, or a value that ";
        inner_.DescribeNegationTo(os);
    }

private:
    ::testing::Matcher<const Value&> inner_;
};

template <class InnerMatcher>
class IsOkAndMatcher {
public:
    explicit IsOkAndMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

    // Implicit, as GoogleTest's polymorphic matchers: EXPECT_THAT converts
    // the matcher to Matcher<R> for the Result it is given.
    template <class R>
    operator ::testing::Matcher<R>() const {  // NOLINT(google-explicit-constructor)
        return ::testing::MakeMatcher(new IsOkAndImpl<R>(::testing::SafeMatcherCast<const value_of<R>&>(inner_)));
    }

private:
    InnerMatcher inner_;
};

class IsErrorMatcher {
public:
    template <class R>
    bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
        if (result.has_value()) {
            explain_value(result, listener);
            return false;
        }
        *listener << "which holds " << error_text(result.error());
        return true;
    }
    void DescribeTo(std::ostream* os) const { *os << "holds an error"; }
    void DescribeNegationTo(std::ostream* os) const { *os << "holds a value"; }
};

template <class Kind>
class IsErrorOfKindMatcher {
public:
    explicit IsErrorOfKindMatcher(Kind kind) : kind_(kind) {}

    template <class R>
    bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
        if (result.has_value()) {
            explain_value(result, listener);
            return false;
        }
        *listener << "which holds " << error_text(result.error());
        return result.error().kind() == kind_;
    }
    void DescribeTo(std::ostream* os) const { *os << "holds an error of kind " << ::testing::PrintToString(kind_); }
    void DescribeNegationTo(std::ostream* os) const {
        *os << "holds a value or an error of another kind than " << ::testing::PrintToString(kind_);
    }

private:
    Kind kind_;
};

}  // namespace detail

// The Result holds a value.
inline ::testing::PolymorphicMatcher<detail::IsOkMatcher> IsOk() {
    return ::testing::MakePolymorphicMatcher(detail::IsOkMatcher());
}

// The Result holds a value that `inner` (a matcher or a value) matches.
template <class InnerMatcher>
detail::IsOkAndMatcher<InnerMatcher> IsOkAnd(InnerMatcher inner) {
    return detail::IsOkAndMatcher<InnerMatcher>(std::move(inner));
}

// The Result holds an error.
inline ::testing::PolymorphicMatcher<detail::IsErrorMatcher> IsError() {
    return ::testing::MakePolymorphicMatcher(detail::IsErrorMatcher());
}

// The Result holds an error whose kind() is `kind`.
template <class Kind>
::testing::PolymorphicMatcher<detail::IsErrorOfKindMatcher<Kind>> IsErrorOfKind(Kind kind) {
    return ::testing::MakePolymorphicMatcher(detail::IsErrorOfKindMatcher<Kind>(kind));
}

}  // namespace testing_support
