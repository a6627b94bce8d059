// A Fluent bundle: the messages and terms of one language, and the formatter
// that turns a pattern with arguments into text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "phrasebook/fluent/ast.hpp"
#include "phrasebook/fluent/langid.hpp"
#include "phrasebook/fluent/value.hpp"

namespace phrasebook::fluent {

// An entry that a bundle refused because it already holds one with that id.
struct OverridingError {
    enum class EntryKind { Message, Term };
    EntryKind kind = EntryKind::Message;
    std::string id;

    // "message" or "term".
    std::string_view kind_name() const noexcept;
    std::string debug() const;
    friend bool operator==(const OverridingError&, const OverridingError&) = default;
};

// A problem met while formatting. The formatter still yields a text; what it
// could not resolve is written in its source form, such as {$path}.
struct ResolverError {
    enum class Kind {
        UnknownVariable,    // `id`: "$name"
        UnknownMessage,     // `id`: "name"
        UnknownTerm,        // `id`: "-name"
        UnknownAttribute,   // `id`: "name.attr" or "-name.attr"
        NoValue,            // `id`: the message that only has attributes
        UnknownFunction,    // `id`: "NAME()"
        Cyclic,             // a message or term that refers back to itself
        TooManyPlaceables,  // more placeables than one formatting may resolve
    };
    Kind kind = Kind::UnknownVariable;
    std::string id;

    // A readable sentence, e.g. "Unknown variable: $path".
    std::string message() const;
    // E.g. UnknownVariable { id: "$path" }.
    std::string debug() const;
    friend bool operator==(const ResolverError&, const ResolverError&) = default;
};

// The list in its multi-line debug form:
// [
//     UnknownVariable { id: "$path" },
// ]
std::string debug_list(const std::vector<ResolverError>& errors);

class FluentBundle {
public:
    // At most this many placeables are resolved in one formatting call; past
    // it the rest of the text is dropped and TooManyPlaceables reported, so
    // a catalog cannot expand into an exponentially long text.
    static constexpr std::size_t kMaxPlaceables = 100;

    explicit FluentBundle(LanguageIdentifier locale) : locale_(std::move(locale)) {}

    const LanguageIdentifier& locale() const noexcept { return locale_; }

    // Adds the messages and terms of `resource`. An id that the bundle holds
    // already is not replaced; each such entry is reported, the others are
    // added. Comments are dropped.
    std::vector<OverridingError> add_resource(ast::Resource resource);

    bool has_message(std::string_view id) const { return get_message(id) != nullptr; }
    // The message (not a term) with this id, or null.
    const ast::Message* get_message(std::string_view id) const;
    // The term with this id (without "-"), or null.
    const ast::Term* get_term(std::string_view id) const;

    // Formats `pattern` (a message value or attribute of this bundle) with the
    // named arguments `args` (may be null) and appends what went wrong to
    // `errors`. No directional isolation marks are inserted around values.
    std::string format_pattern(const ast::Pattern& pattern, const FluentArgs* args,
                               std::vector<ResolverError>& errors) const;

private:
    LanguageIdentifier locale_;
    std::map<std::string, ast::Message, std::less<>> messages_;
    std::map<std::string, ast::Term, std::less<>> terms_;
};

}  // namespace phrasebook::fluent
