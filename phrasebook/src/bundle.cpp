/*
 * Formats Fluent patterns against the messages and terms a bundle holds, and stores those entries.
 * Each format_pattern call builds one Scope, which holds the arguments, the error list, a stack of
 * the patterns being written, a placeable count and an abort flag. write_pattern walks text and
 * placeables, and write_expression sends each placeable to variant selection, reference expansion
 * or value resolution. References find their pattern through find_target, and a term reference
 * swaps in its own named arguments for as long as its pattern is written. add_resource fills the
 * message and term maps, refusing ids already present.
 */
#include "phrasebook/fluent/bundle.hpp"

#include <algorithm>
#include <optional>

#include "phrasebook/fluent/plural.hpp"
#include "support/text.hpp"

namespace phrasebook::fluent {
namespace {

using IK = ast::InlineExpression::Kind;

// What an expression resolved to: a value, or nothing, in which case
// `source` is the expression's source form that is written instead.
struct Resolved {
    // Set when the expression yielded a value, and then `source` stays empty.
    std::optional<FluentValue> value;
    std::string source;

    static Resolved missing(std::string source) { return Resolved{std::nullopt, std::move(source)}; }
};

// Lives for one format_pattern call only, so its cycle stack and placeable count never carry over
// between calls.
class Scope {
public:
    Scope(const FluentBundle& bundle, const FluentArgs* args, std::vector<ResolverError>& errors)
        : bundle_(bundle), args_(args), errors_(errors) {}

    bool aborted() const noexcept { return aborted_; }

    // The pattern is pushed before its elements are written and popped after, so only patterns on
    // the current nesting path count as cyclic. A message written twice side by side, as in {a}
    // {a}, is therefore fine.
    void write_pattern(const ast::Pattern& pattern, std::string& out) {
        travelled_.push_back(&pattern);
        for (const ast::PatternElement& element : pattern.elements) {
            if (aborted_) {
                break;
            }
            if (element.kind == ast::PatternElement::Kind::Text) {
                out += element.text;
                continue;
            }
            // Counted before resolving and summed over every nested pattern of the call, so the
            // 101st placeable anywhere aborts it. Every pattern then stops at its next element,
            // and the caller replaces the whole text.
            if (++placeables_ > FluentBundle::kMaxPlaceables) {
                errors_.push_back({ResolverError::Kind::TooManyPlaceables, {}});
                aborted_ = true;
                break;
            }
            write_expression(*element.expression, out);
        }
        travelled_.pop_back();
    }

private:
    void report(ResolverError::Kind kind, std::string id) { errors_.push_back({kind, std::move(id)}); }

    void write_expression(const ast::Expression& expression, std::string& out) {
        // A select writes nothing when neither a variant matches nor a default exists.
        if (expression.kind == ast::Expression::Kind::Select) {
            if (const ast::Pattern* chosen = select_variant(expression)) {
                write_pattern(*chosen, out);
            }
            return;
        }
        const ast::InlineExpression& e = expression.expression;
        // References to patterns are written straight into `out`.
        if (e.kind == IK::MessageReference || e.kind == IK::TermReference) {
            write_reference(e, out);
            return;
        }
        // A nested placeable such as {{$x}} is unwrapped and handled like its inner expression.
        if (e.kind == IK::Placeable) {
            write_expression(*e.placeable, out);
            return;
        }
        // A value is written as its text; an unresolved one is written in source form, e.g.
        // {$path}.
        const Resolved r = resolve(e);
        out += r.value ? r.value->text() : r.source;
    }

    // The pattern a message or term reference points at, with the arguments
    // it is to be resolved with; reports what is missing.
    struct Target {
        const ast::Pattern* pattern = nullptr;
        std::string source;  // the reference in source form, e.g. "-brand.gender"
        bool is_term = false;
    };

    // Checks happen in this order: unknown entry, unknown attribute, missing value, cycle. The
    // first that fails reports its error and leaves `pattern` null.
    Target find_target(const ast::InlineExpression& e) {
        Target t;
        t.is_term = e.kind == IK::TermReference;
        const std::string name = (t.is_term ? "-" : "") + e.value;
        // For a term reference `-brand` with attribute `gender`, name is "-brand" and source is
        // "-brand.gender".
        t.source = e.attribute.empty() ? name : name + "." + e.attribute;

        const std::vector<ast::Attribute>* attributes = nullptr;
        const ast::Pattern* value = nullptr;
        if (t.is_term) {
            const ast::Term* term = bundle_.get_term(e.value);
            if (term == nullptr) {
                report(ResolverError::Kind::UnknownTerm, name);
                return t;
            }
            attributes = &term->attributes;
            value = &term->value;
        } else {
            const ast::Message* message = bundle_.get_message(e.value);
            if (message == nullptr) {
                report(ResolverError::Kind::UnknownMessage, name);
                return t;
            }
            attributes = &message->attributes;
            // A message may have attributes and no value; a term always has a value.
            value = message->value ? &*message->value : nullptr;
        }

        if (!e.attribute.empty()) {
            // When several attributes share an id, the first one wins.
            const auto it = std::find_if(attributes->begin(), attributes->end(),
                                         [&](const ast::Attribute& a) { return a.id == e.attribute; });
            if (it == attributes->end()) {
                report(ResolverError::Kind::UnknownAttribute, t.source);
                return t;
            }
            t.pattern = &it->value;
        } else if (value == nullptr) {
            report(ResolverError::Kind::NoValue, name);
            return t;
        } else {
            t.pattern = value;
        }

        if (std::find(travelled_.begin(), travelled_.end(), t.pattern) != travelled_.end()) {
            report(ResolverError::Kind::Cyclic, t.source);
            t.pattern = nullptr;
            t.source = "???";
        }
        return t;
    }

    // A term sees only the named arguments of its own call.
    FluentArgs term_arguments(const ast::InlineExpression& e) {
        // Positional arguments are ignored. A named argument that does not resolve is left out, so
        // the term treats it as absent, and a repeated name keeps its last value.
        FluentArgs local;
        if (e.arguments) {
            for (const ast::NamedArgument& named : e.arguments->named) {
                // Resolved with the caller's arguments, before with_reference_scope swaps them
                // out.
                Resolved r = resolve(named.value);
                if (r.value) {
                    local.set(named.name, std::move(*r.value));
                }
            }
        }
        return local;
    }

    // Resolves `pattern` with the arguments of `e` when it is a term
    // reference, with the current arguments otherwise.
    template <class F>
    void with_reference_scope(const ast::InlineExpression& e, bool is_term, F&& body) {
        if (!is_term) {
            body();
            return;
        }
        // The caller's arguments and term flag are restored once the body returns, so later
        // placeables of the calling pattern see the caller's own arguments again.
        FluentArgs local = term_arguments(e);
        const FluentArgs* saved = args_;
        const bool saved_in_term = in_term_;
        args_ = &local;
        in_term_ = true;
        body();
        args_ = saved;
        in_term_ = saved_in_term;
    }

    void write_reference(const ast::InlineExpression& e, std::string& out) {
        const Target t = find_target(e);
        if (t.pattern == nullptr) {
            out += "{" + t.source + "}";
            return;
        }
        with_reference_scope(e, t.is_term, [&] { write_pattern(*t.pattern, out); });
    }

    Resolved resolve(const ast::InlineExpression& e) {
        switch (e.kind) {
            case IK::StringLiteral: return Resolved{FluentValue(e.value), {}};
            case IK::NumberLiteral:
                // A literal that FluentNumber::parse rejects is kept as a string value with the
                // same text.
                if (auto n = FluentNumber::parse(e.value)) {
                    return Resolved{FluentValue(std::move(*n)), {}};
                }
                return Resolved{FluentValue(e.value), {}};
            case IK::VariableReference: {
                const FluentValue* v = args_ != nullptr ? args_->get(e.value) : nullptr;
                if (v == nullptr) {
                    // A term's parameters are optional (a parameterised term used
                    // without arguments takes its default variant): only a
                    // message's missing argument is an error.
                    if (!in_term_) {
                        report(ResolverError::Kind::UnknownVariable, "$" + e.value);
                    }
                    return Resolved::missing("{$" + e.value + "}");
                }
                return Resolved{*v, {}};
            }
            // No functions are defined, so every call is reported and written back as {NAME()}.
            case IK::FunctionReference:
                report(ResolverError::Kind::UnknownFunction, e.value + "()");
                return Resolved::missing("{" + e.value + "()}");
            // The referenced pattern is written into a string, so the result is always a string
            // value, even when its text is a number.
            case IK::MessageReference:
            case IK::TermReference: {
                std::string text;
                write_reference(e, text);
                return Resolved{FluentValue(std::move(text)), {}};
            }
            // An inline, non-reference inner expression keeps its own value, so {{3}} stays a
            // number for a selector. Anything else is written out as text.
            case IK::Placeable: {
                const ast::Expression& inner = *e.placeable;
                if (inner.kind == ast::Expression::Kind::Inline && inner.expression.kind != IK::MessageReference &&
                    inner.expression.kind != IK::TermReference) {
                    return resolve(inner.expression);
                }
                std::string text;
                write_expression(inner, text);
                return Resolved{FluentValue(std::move(text)), {}};
            }
        }
        // Reached only for a kind value outside the enumerators handled above.
        return Resolved::missing("{???}");
    }

    // The selector's value: like resolve(), except that a term attribute is
    // resolved as a value (selectors may use them, placeables may not).
    Resolved resolve_selector(const ast::InlineExpression& e) {
        // A message reference used as a selector goes through resolve() and becomes a string
        // value.
        if (e.kind != IK::TermReference) {
            return resolve(e);
        }
        const Target t = find_target(e);
        if (t.pattern == nullptr) {
            return Resolved::missing("{" + t.source + "}");
        }
        std::string text;
        with_reference_scope(e, true, [&] { write_pattern(*t.pattern, text); });
        return Resolved{FluentValue(std::move(text)), {}};
    }

    // The first variant in declaration order that matches wins. A number key is compared
    // numerically, so selector 1.0 matches [1]; with a number selector any other key is compared
    // with its plural category, so in English 1 matches [one] and 1.0 matches [other]; a string
    // selector must equal the key exactly. With no match, or an unresolved selector, the default
    // variant is used; null is returned when there is none.
    const ast::Pattern* select_variant(const ast::Expression& select) {
        const Resolved selector = resolve_selector(select.expression);
        const ast::Variant* chosen = nullptr;
        if (selector.value) {
            const FluentNumber* number = selector.value->number();
            std::optional<PluralCategory> category;
            for (const ast::Variant& v : select.variants) {
                bool match = false;
                if (v.key.kind == ast::VariantKey::Kind::NumberLiteral) {
                    const auto key = FluentNumber::parse(v.key.name);
                    match = number != nullptr && key && *key == *number;
                } else if (number != nullptr) {
                    if (!category) {
                        // Worked out at most once per select, and only when a non-numeric key is
                        // compared with a number selector.
                        category = plural_category(bundle_.locale().language(), *number);
                    }
                    match = plural_category_name(*category) == v.key.name;
                } else {
                    const std::string* text = selector.value->string();
                    match = text != nullptr && *text == v.key.name;
                }
                if (match) {
                    chosen = &v;
                    break;
                }
            }
        }
        if (chosen == nullptr) {
            // The loop does not stop early, so with several defaults the last one is taken.
            for (const ast::Variant& v : select.variants) {
                if (v.is_default) {
                    chosen = &v;
                }
            }
        }
        return chosen != nullptr ? &chosen->value : nullptr;
    }

    const FluentBundle& bundle_;
    const FluentArgs* args_;
    std::vector<ResolverError>& errors_;
    // Patterns currently being written, outermost first; find_target searches it to detect cycles.
    std::vector<const ast::Pattern*> travelled_;
    std::size_t placeables_ = 0;
    bool aborted_ = false;
    // Resolving a term, whose variables are its call's named arguments.
    bool in_term_ = false;
};

// The variant names that ResolverError::debug() prints.
std::string_view resolver_kind_name(ResolverError::Kind kind) {
    switch (kind) {
        case ResolverError::Kind::UnknownVariable: return "UnknownVariable";
        case ResolverError::Kind::UnknownMessage: return "UnknownMessage";
        case ResolverError::Kind::UnknownTerm: return "UnknownTerm";
        case ResolverError::Kind::UnknownAttribute: return "UnknownAttribute";
        case ResolverError::Kind::NoValue: return "NoValue";
        case ResolverError::Kind::UnknownFunction: return "UnknownFunction";
        case ResolverError::Kind::Cyclic: return "Cyclic";
        case ResolverError::Kind::TooManyPlaceables: return "TooManyPlaceables";
    }
    return "Unknown";
}

}  // namespace

std::string_view OverridingError::kind_name() const noexcept { return kind == EntryKind::Message ? "message" : "term"; }

std::string OverridingError::debug() const {
    return std::string("Overriding { kind: ") + std::string(kind_name()) + ", id: " + support::quoted(id) + " }";
}

std::string ResolverError::message() const {
    switch (kind) {
        case Kind::UnknownVariable: return "Unknown variable: " + id;
        case Kind::UnknownMessage: return "Unknown message: " + id;
        case Kind::UnknownTerm: return "Unknown term: " + id;
        case Kind::UnknownAttribute: return "Unknown attribute: " + id;
        case Kind::NoValue: return "No value: " + id;
        case Kind::UnknownFunction: return "Unknown function: " + id;
        case Kind::Cyclic: return "Cyclic reference: " + id;
        case Kind::TooManyPlaceables: return "Too many placeables";
    }
    return "Unknown error";
}

std::string ResolverError::debug() const {
    std::string out(resolver_kind_name(kind));
    // TooManyPlaceables is reported with an empty id, so its debug form has no braces.
    if (kind != Kind::TooManyPlaceables) {
        out += " { id: " + support::quoted(id) + " }";
    }
    return out;
}

// An empty list gives "[]" on one line; otherwise each entry gets a line of its own, with a
// trailing comma.
std::string debug_list(const std::vector<ResolverError>& errors) {
    if (errors.empty()) {
        return "[]";
    }
    std::string out = "[\n";
    for (const ResolverError& e : errors) {
        out += "    " + e.debug() + ",\n";
    }
    out += "]";
    return out;
}

// Entries are moved out of the resource. Comments match neither alternative and are skipped. A
// duplicate id inside the same resource is refused too: the first one is kept and the later ones
// are reported.
std::vector<OverridingError> FluentBundle::add_resource(ast::Resource resource) {
    std::vector<OverridingError> errors;
    for (ast::Entry& entry : resource.body) {
        if (auto* message = std::get_if<ast::Message>(&entry)) {
            if (messages_.find(message->id) != messages_.end()) {
                errors.push_back({OverridingError::EntryKind::Message, message->id});
                continue;
            }
            // The key is copied before the entry is moved, because the order in which emplace's
            // arguments are evaluated is not fixed, and the id could otherwise be read after the
            // move.
            std::string id = message->id;
            messages_.emplace(std::move(id), std::move(*message));
        } else if (auto* term = std::get_if<ast::Term>(&entry)) {
            if (terms_.find(term->id) != terms_.end()) {
                errors.push_back({OverridingError::EntryKind::Term, term->id});
                continue;
            }
            std::string id = term->id;
            terms_.emplace(std::move(id), std::move(*term));
        }
    }
    return errors;
}

const ast::Message* FluentBundle::get_message(std::string_view id) const {
    const auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : &it->second;
}

const ast::Term* FluentBundle::get_term(std::string_view id) const {
    const auto it = terms_.find(id);
    return it == terms_.end() ? nullptr : &it->second;
}

std::string FluentBundle::format_pattern(const ast::Pattern& pattern, const FluentArgs* args,
                                         std::vector<ResolverError>& errors) const {
    // `errors` is appended to, never cleared, so errors from earlier calls stay in the caller's
    // list.
    Scope scope(*this, args, errors);
    std::string out;
    scope.write_pattern(pattern, out);
    // A text cut short would read as a whole one; show that it is not.
    if (scope.aborted()) {
        return "{???}";
    }
    return out;
}

}  // namespace phrasebook::fluent
