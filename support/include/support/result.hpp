// Result<T, E>: a value or an error, with the member names of std::expected so
// that it can be replaced by it once every compiler we build with offers it.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

template <class E>
class Unexpected {
public:
    constexpr explicit Unexpected(E e) : error_(std::move(e)) {}

    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Shorthand: `return support::unexpected(Error::...);`
template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // A default-constructed Result holds a default-constructed value, as
    // std::expected does.
    constexpr Result()
        requires std::is_default_constructible_v<T>
        : storage_(std::in_place_index<0>) {}

    template <class U = T>
        requires std::is_constructible_v<T, U&&> &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    constexpr Result(U&& value)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
        requires std::is_constructible_v<E, G&&>
    constexpr Result(Unexpected<G> unexpected)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, std::move(unexpected).error()) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & { assert(has_value()); return std::get<0>(storage_); }
    constexpr const T& value() const& { assert(has_value()); return std::get<0>(storage_); }
    constexpr T&& value() && { assert(has_value()); return std::get<0>(std::move(storage_)); }

    constexpr E& error() & { assert(!has_value()); return std::get<1>(storage_); }
    constexpr const E& error() const& { assert(!has_value()); return std::get<1>(storage_); }
    constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(storage_)); }

    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> storage_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr Result() noexcept = default;

    template <class G>
        requires std::is_constructible_v<E, G&&>
    constexpr Result(Unexpected<G> unexpected)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, std::move(unexpected).error()) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const { assert(has_value()); }
    constexpr void operator*() const noexcept {}

    constexpr E& error() & { assert(!has_value()); return std::get<1>(storage_); }
    constexpr const E& error() const& { assert(!has_value()); return std::get<1>(storage_); }
    constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(storage_)); }

private:
    std::variant<std::monostate, E> storage_;
};

}  // namespace support
