// Result<T, E>: a value or an error, with the member names and semantics of
// std::expected (including and_then, or_else, transform and transform_error)
// so that it can be replaced by it once every compiler we build with offers it.
//
// Unlike std::expected, reading the side that is not there (value() or * on
// an error, error() on a value) is never undefined: it ends the process with
// a message, in every build type.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// Wraps an error so that Result can tell it apart from a value, even when T and E are the same
// type, because the implicit value constructor leaves Unexpected<E> out.
template <class E>
class Unexpected {
public:
    // Explicit, so that a bare E never becomes an Unexpected without being asked to; the error is
    // taken by value and moved in.
    constexpr explicit Unexpected(E e) : error_(std::move(e)) {}

    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    // The rvalue overload lets Result's constructor move the error out of a temporary Unexpected
    // rather than copy it.
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// Lets Unexpected(e) name its error type from the argument alone.
template <class E>
Unexpected(E) -> Unexpected<E>;

// Shorthand: `return support::unexpected(Error::...);`
template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
    // decay_t strips references and const, so that unexpected(x) with x a const NumberError& gives
    // Unexpected<NumberError>, holding its own copy rather than a reference type.
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Tag for constructing the error in place: Result<T, E>(unexpect, args...).
struct unexpect_t {
    // An explicit default constructor keeps a bare {} from converting to unexpect_t, so a braced
    // argument never selects the unexpect constructors by accident.
    explicit unexpect_t() = default;
};
// NOLINTNEXTLINE(readability-identifier-naming): named as std::unexpect.
inline constexpr unexpect_t unexpect{};

// Declared ahead, because the trait and the combinators below name Result before it is defined.
template <class T, class E>
class Result;

namespace detail {

// NOLINTBEGIN(readability-identifier-naming): a type trait, named as the
// standard library names its own.
template <class R>
inline constexpr bool is_result = false;
// True only for Result itself; the static_asserts in and_then and or_else use it to refuse a
// function that returns a plain value.
template <class T, class E>
inline constexpr bool is_result<Result<T, E>> = true;
// NOLINTEND(readability-identifier-naming)

// A wrong access is a bug in the caller: say which, with the error's text
// when it has one, and stop. A failed write to stderr changes nothing then.
template <class E>
[[noreturn]] void bad_result_access(const char* what, const E* error) noexcept {
    static_cast<void>(std::fputs("fatal: support::Result: ", stderr));
    static_cast<void>(std::fputs(what, stderr));
    // Only an error type with a message() convertible to std::string adds its text; an enum such
    // as NumberError prints just the `what` line.
    if constexpr (requires(const E& e) {
                      { e.message() } -> std::convertible_to<std::string>;
                  }) {
        // The error is null when error() was called on a value: there is no error to describe
        // then.
        if (error != nullptr) {
            // message() builds a string and may throw; catching here keeps the exception from
            // leaving a noexcept function, so the newline and abort below still run.
            try {
                const std::string text = error->message();
                static_cast<void>(std::fputs(": ", stderr));
                static_cast<void>(std::fputs(text.c_str(), stderr));
            } catch (...) {
            }
        }
    }
    static_cast<void>(std::fputs("\n", stderr));
    // abort ends the process at once, in every build type, without running destructors of static
    // objects or exit handlers.
    std::abort();
}

// The four combinators, written once for every value category of the
// Result they are called on (`self`); T may be void.
struct ResultOps {
    // What *self gives for this value category: T& for Result&, T&& for Result&&, so f receives
    // the value moved when the Result is a temporary.
    template <class Self>
    using value_ref = decltype(*std::declval<Self>());
    template <class Self>
    using error_ref = decltype(std::declval<Self>().error());

    // f is called with the value (with nothing when T is void) and must return a Result with the
    // same E; an error skips f and passes through.
    template <class Self, class F>
    static constexpr auto and_then(Self&& self, F&& f) {
        using Src = std::remove_cvref_t<Self>;
        using E = typename Src::error_type;
        if constexpr (std::is_void_v<typename Src::value_type>) {
            using R = std::remove_cvref_t<std::invoke_result_t<F>>;
            static_assert(is_result<R> && std::is_same_v<typename R::error_type, E>,
                          "and_then: f must return a Result with the same error type");
            if (self.has_value()) {
                return std::invoke(std::forward<F>(f));
            }
            // The error is rebuilt in R rather than the Result copied, because R's value type may
            // differ: a failed Result<int, E> becomes a failed Result<std::string, E> when f
            // returns that.
            return R(unexpect, std::forward<Self>(self).error());
        } else {
            using R = std::remove_cvref_t<std::invoke_result_t<F, value_ref<Self>>>;
            static_assert(is_result<R> && std::is_same_v<typename R::error_type, E>,
                          "and_then: f must return a Result with the same error type");
            if (self.has_value()) {
                // Forwarding *self moves the value into f when and_then is called on a temporary.
                return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
            }
            return R(unexpect, std::forward<Self>(self).error());
        }
    }

    // or_else mirrors and_then: f gets the error and may change the error type, but must keep T; a
    // held value skips f.
    template <class Self, class F>
    static constexpr auto or_else(Self&& self, F&& f) {
        using Src = std::remove_cvref_t<Self>;
        using T = typename Src::value_type;
        using R = std::remove_cvref_t<std::invoke_result_t<F, error_ref<Self>>>;
        static_assert(is_result<R> && std::is_same_v<typename R::value_type, T>,
                      "or_else: f must return a Result with the same value type");
        if (!self.has_value()) {
            return std::invoke(std::forward<F>(f), std::forward<Self>(self).error());
        }
        if constexpr (std::is_void_v<T>) {
            // For void T, a default-built R is the empty success.
            return R();
        } else {
            // std::in_place puts the value straight at index 0, without passing through the
            // constrained implicit constructor.
            return R(std::in_place, *std::forward<Self>(self));
        }
    }

    // transform wraps f's return as the new value; remove_cv_t lets an f returning a const value
    // still give Result<U, E>. An f returning void gives Result<void, E> after it has run.
    template <class Self, class F>
    static constexpr auto transform(Self&& self, F&& f) {
        using Src = std::remove_cvref_t<Self>;
        using E = typename Src::error_type;
        if constexpr (std::is_void_v<typename Src::value_type>) {
            using U = std::remove_cv_t<std::invoke_result_t<F>>;
            using R = Result<U, E>;
            if (!self.has_value()) {
                return R(unexpect, std::forward<Self>(self).error());
            }
            if constexpr (std::is_void_v<U>) {
                // f is run only for its effects; R() then stands for success.
                std::invoke(std::forward<F>(f));
                return R();
            } else {
                return R(std::in_place, std::invoke(std::forward<F>(f)));
            }
        } else {
            using U = std::remove_cv_t<std::invoke_result_t<F, value_ref<Self>>>;
            using R = Result<U, E>;
            if (!self.has_value()) {
                return R(unexpect, std::forward<Self>(self).error());
            }
            if constexpr (std::is_void_v<U>) {
                std::invoke(std::forward<F>(f), *std::forward<Self>(self));
                return R();
            } else {
                return R(std::in_place, std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
            }
        }
    }

    // transform_error maps only the error, e.g. a NumberError into a text; a held value is carried
    // over unchanged into Result<T, G>.
    template <class Self, class F>
    static constexpr auto transform_error(Self&& self, F&& f) {
        using Src = std::remove_cvref_t<Self>;
        using T = typename Src::value_type;
        using G = std::remove_cv_t<std::invoke_result_t<F, error_ref<Self>>>;
        using R = Result<T, G>;
        if (!self.has_value()) {
            // f runs only on this path; a success never calls it.
            return R(unexpect, std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
        }
        if constexpr (std::is_void_v<T>) {
            return R();
        } else {
            return R(std::in_place, *std::forward<Self>(self));
        }
    }
};

// The combinators of std::expected, for each value category of the Result
// `R` that derives from this:
//   and_then(f)         f(value) -> Result<U, E>; the error passes through
//   or_else(f)          f(error) -> Result<T, G>; the value passes through
//   transform(f)        Result<f(value), E>
//   transform_error(f)  Result<T, f(error)>
template <class R>
class Combinators {
public:
    // CRTP: R derives from Combinators<R>, so the cast is valid. Each overload passes *this with
    // its own category and constness, so std::move(r).and_then(f) moves the value into f.
    template <class F>
    constexpr auto and_then(F&& f) & {
        return ResultOps::and_then(static_cast<R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) const& {
        return ResultOps::and_then(static_cast<const R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        return ResultOps::and_then(static_cast<R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) const&& {
        return ResultOps::and_then(static_cast<const R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) & {
        return ResultOps::or_else(static_cast<R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) const& {
        return ResultOps::or_else(static_cast<const R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) && {
        return ResultOps::or_else(static_cast<R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto or_else(F&& f) const&& {
        return ResultOps::or_else(static_cast<const R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) & {
        return ResultOps::transform(static_cast<R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        return ResultOps::transform(static_cast<const R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) && {
        return ResultOps::transform(static_cast<R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) const&& {
        return ResultOps::transform(static_cast<const R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) & {
        return ResultOps::transform_error(static_cast<R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        return ResultOps::transform_error(static_cast<const R&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) && {
        return ResultOps::transform_error(static_cast<R&&>(*this), std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform_error(F&& f) const&& {
        return ResultOps::transform_error(static_cast<const R&&>(*this), std::forward<F>(f));
    }
};

}  // namespace detail

// Index 0 of the variant holds the value, index 1 the error; the base adds the combinators, and
// [[nodiscard]] makes a dropped Result warn.
template <class T, class E>
class [[nodiscard]] Result : public detail::Combinators<Result<T, E>> {
public:
    using value_type = T;
    using error_type = E;

    // A default-constructed Result holds a default-constructed value, as
    // std::expected does.
    constexpr Result()
        requires std::is_default_constructible_v<T>
        : storage_(std::in_place_index<0>) {}

    // Implicit, as in std::expected, so that a function returns its value
    // plainly. The constraints keep Result itself out, so copy and move are
    // not hidden.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, unexpect_t>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
    constexpr Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    // Builds the value from args in place; the combinators use it to wrap a result whatever T is.
    template <class... Args>
    constexpr explicit Result(std::in_place_t, Args&&... args)
        : storage_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    // Accepts Unexpected<G> whenever E can be built from G, e.g. Unexpected<const char*> into a
    // Result whose error is a std::string.
    template <class G>
        requires std::is_constructible_v<E, G&&>
    // Implicit, as in std::expected: `return unexpected(...)`.
    constexpr Result(Unexpected<G> unexpected)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, std::move(unexpected).error()) {}

    // Builds the error in place from any arguments its constructor takes.
    template <class... Args>
    constexpr explicit Result(unexpect_t, Args&&... args)
        : storage_(std::in_place_index<1>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Every value() overload, operator* and operator-> go through value_ptr, so each stops the
    // process the same way when an error is held.
    constexpr T& value() & { return *value_ptr(); }
    constexpr const T& value() const& { return *value_ptr(); }
    constexpr T&& value() && { return std::move(*value_ptr()); }
    constexpr const T&& value() const&& { return std::move(*value_ptr()); }

    constexpr E& error() & { return *error_ptr(); }
    constexpr const E& error() const& { return *error_ptr(); }
    constexpr E&& error() && { return std::move(*error_ptr()); }
    constexpr const E&& error() const&& { return std::move(*error_ptr()); }

    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    // Moves the value out of a temporary Result.
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr const T&& operator*() const&& { return std::move(*this).value(); }
    constexpr T* operator->() { return value_ptr(); }
    constexpr const T* operator->() const { return value_ptr(); }

    // The fallback is converted only when no value is held:
    // parse_decimal<std::uint32_t>("x").value_or(0) gives 0 and never reads the error.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
    }

    // The reverse of value_or; G defaults to E so that a braced fallback such as {} still
    // compiles.
    template <class G = E>
    constexpr E error_or(G&& fallback) const& {
        return has_value() ? static_cast<E>(std::forward<G>(fallback)) : error();
    }
    template <class G = E>
    constexpr E error_or(G&& fallback) && {
        return has_value() ? static_cast<E>(std::forward<G>(fallback)) : std::move(*this).error();
    }

private:
    // Reuses the const lookup and casts const away, which holds because *this is not const in this
    // overload.
    constexpr T* value_ptr() { return const_cast<T*>(std::as_const(*this).value_ptr()); }
    constexpr const T* value_ptr() const {
        if (const T* value = std::get_if<0>(&storage_)) {
            return value;
        }
        // The held error goes along so that its message(), where it has one, ends up in the fatal
        // text.
        detail::bad_result_access("value() called on a Result that holds an error", std::get_if<1>(&storage_));
    }
    constexpr E* error_ptr() { return const_cast<E*>(std::as_const(*this).error_ptr()); }
    constexpr const E* error_ptr() const {
        if (const E* error = std::get_if<1>(&storage_)) {
            return error;
        }
        // E is given explicitly because a bare nullptr cannot deduce it.
        detail::bad_result_access<E>("error() called on a Result that holds a value", nullptr);
    }

    // Access goes by index, not by type, so Result<T, T> keeps value and error apart.
    std::variant<T, E> storage_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> : public detail::Combinators<Result<void, E>> {
public:
    using value_type = void;
    using error_type = E;

    // The variant starts with its monostate at index 0, which is success.
    constexpr Result() noexcept = default;

    // Success has nothing to build, so the arguments of the general form are not taken.
    constexpr explicit Result(std::in_place_t) noexcept {}

    template <class G>
        requires std::is_constructible_v<E, G&&>
    // Implicit, as in std::expected: `return unexpected(...)`.
    constexpr Result(Unexpected<G> unexpected)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, std::move(unexpected).error()) {}

    template <class... Args>
    constexpr explicit Result(unexpect_t, Args&&... args)
        : storage_(std::in_place_index<1>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Only checks: returns nothing on success, and on an error stops with the error's text.
    constexpr void value() const& {
        if (!has_value()) {
            detail::bad_result_access("value() called on a Result that holds an error", std::get_if<1>(&storage_));
        }
    }
    // Nothing can be moved out of a void success, so the rvalue form just runs the same check.
    constexpr void value() && { std::as_const(*this).value(); }
    // Unlike value(), this checks nothing and never stops, whatever is held.
    constexpr void operator*() const noexcept {}

    constexpr E& error() & { return *error_ptr(); }
    constexpr const E& error() const& { return *error_ptr(); }
    constexpr E&& error() && { return std::move(*error_ptr()); }
    constexpr const E&& error() const&& { return std::move(*error_ptr()); }

    template <class G = E>
    constexpr E error_or(G&& fallback) const& {
        return has_value() ? static_cast<E>(std::forward<G>(fallback)) : error();
    }
    template <class G = E>
    constexpr E error_or(G&& fallback) && {
        return has_value() ? static_cast<E>(std::forward<G>(fallback)) : std::move(*this).error();
    }

private:
    constexpr E* error_ptr() { return const_cast<E*>(std::as_const(*this).error_ptr()); }
    // Same lookup as in the general Result: a held value means error() was misused.
    constexpr const E* error_ptr() const {
        if (const E* error = std::get_if<1>(&storage_)) {
            return error;
        }
        detail::bad_result_access<E>("error() called on a Result that holds a value", nullptr);
    }

    // The monostate at index 0 stands for success, so has_value's test index() == 0 means the same
    // as in the general Result.
    std::variant<std::monostate, E> storage_;
};

}  // namespace support
