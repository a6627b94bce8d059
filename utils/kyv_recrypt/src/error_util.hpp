// Small helpers shared by the program's error types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalogs.hpp"
#include "phrasebook/phrasebook.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

namespace kyv_recrypt::detail {

// Catalog arguments with `path` set to a path's lossy text.
phrasebook::FluentArgs path_args(const std::filesystem::path& path);

// An error's text as the program shows it: a system error's description
// followed by its number, "No such file or directory (os error 2)"; any
// other error's message.
std::string cause_text(const support::Error& cause);

// `text`, ": " and the cause's text (cause_text).
std::string with_cause(std::string text, const support::Error& cause);

// A catalog message id as a template argument (a string literal).
template <std::size_t N>
struct MessageId {
    constexpr MessageId(const char (&text)[N]) { std::copy_n(text, N, id); }  // NOLINT(google-explicit-constructor)
    constexpr std::string_view view() const { return std::string_view(id, N - 1); }
    char id[N];
};

// The display text of a member of an error table whose text is catalog
// message `id`: with `path` set to the error's path when it names one, then
// ": " and the cause's text (cause_text) when it has a cause.
template <MessageId id, class E>
std::string catalog_message(const E& error) {
    const std::filesystem::path* path = error.path();
    std::string text = path != nullptr ? tr(id.view(), path_args(*path)) : tr(id.view());
    const support::Error* cause = error.source();
    return cause != nullptr ? with_cause(std::move(text), *cause) : text;
}

}  // namespace kyv_recrypt::detail
