/*
 * Keeps one Fluent bundle per language string plus the order in which languages were first added,
 * and turns message ids into text. add_resource validates the language tag and the whole FTL
 * source before it touches any stored state. The display language is chosen lazily by the first
 * lookup and then kept; lookups try that language, then, when fallback_ is set, the others in
 * first-added order. Formatting problems still yield text, and they are also written to stderr.
 */
#include "phrasebook/resources.hpp"

#include <algorithm>
#include <cstdio>

#include "phrasebook/fluent/parser.hpp"
#include "phrasebook/locale.hpp"

namespace phrasebook {

support::Result<void, PhrasebookError> Resources::add_resource(std::string_view lang, std::string_view ftl) {
    // The tag is parsed to reject bad input and to build a new bundle, but bundles_ is keyed by
    // the raw lang text, so "EN-us" and "en-US" name two different bundles.
    auto langid = fluent::LanguageIdentifier::parse(lang);
    if (!langid) {
        return support::unexpected(PhrasebookError::locale(std::move(langid).error()));
    }

    fluent::ParseResult parsed = fluent::parse(ftl);
    // A single parser error rejects the whole resource and nothing is stored; the descriptions are
    // joined with no separator.
    if (!parsed.errors.empty()) {
        std::string description;
        for (const fluent::ParserError& e : parsed.errors) {
            description += "Parse error " + e.kind_debug() + " in (" + std::to_string(e.start()) + ", " +
                           std::to_string(e.end()) + ")";
        }
        return support::unexpected(PhrasebookError::parse(std::move(description)));
    }

    auto it = bundles_.find(lang);
    if (it == bundles_.end()) {
        // The first resource for a language creates its bundle; later ones are added to it.
        it = bundles_.emplace(std::string(lang), fluent::FluentBundle(std::move(*langid))).first;
    }

    const std::vector<fluent::OverridingError> collisions = it->second.add_resource(std::move(parsed.resource));
    // By this point the bundle has already taken the resource, so on this error entries whose ids
    // did not collide remain added.
    if (!collisions.empty()) {
        std::string description;
        for (const fluent::OverridingError& e : collisions) {
            description += "Overriding error ";
            description += e.kind_name();
            description += ", " + e.id;
        }
        return support::unexpected(PhrasebookError::fluent(std::move(description)));
    }

    // langs_ records each language once, in first-success order; it sets the fallback order and
    // the last-resort default.
    if (std::find(langs_.begin(), langs_.end(), lang) == langs_.end()) {
        langs_.emplace_back(lang);
    }
    return {};
}

void Resources::choose_language() {
    // The choice is made once: resources added later never change it. With no bundles yet it stays
    // empty and is retried on the next lookup.
    if (!current_lang_.empty() || bundles_.empty()) {
        return;
    }

    // Only the first user range is tried, through its two-byte prefix, e.g. "de-CH" or "de"
    // selects a "de" bundle.
    const std::vector<std::string>& ranges = user_language_ranges();
    if (!ranges.empty()) {
        const std::string& range = ranges.front();
        // The two-byte prefix must end on a character boundary.
        const bool whole =
            range.size() == 2 || (range.size() > 2 && (static_cast<unsigned char>(range[2]) & 0xC0U) != 0x80U);
        if (whole && bundles_.find(std::string_view(range).substr(0, 2)) != bundles_.end()) {
            current_lang_ = range.substr(0, 2);
            return;
        }
    }
    // Next choice is "en", and failing that the first language added.
    if (bundles_.find(std::string_view("en")) != bundles_.end()) {
        current_lang_ = "en";
        return;
    }
    if (!langs_.empty()) {
        current_lang_ = langs_.front();
    }
}

std::string Resources::phrasebook(std::string_view key, const fluent::FluentArgs* args) {
    choose_language();
    // With no bundles at all current_lang_ is empty, so the result is the fallback text ": {key}".
    return phrasebookl(current_lang_, key, args);
}

std::optional<Resources::FoundMessage> Resources::get_message(std::string_view lang, std::string_view key) const {
    const auto it = bundles_.find(lang);
    if (it == bundles_.end()) {
        return std::nullopt;
    }
    const fluent::ast::Message* message = it->second.get_message(key);
    if (message == nullptr) {
        return std::nullopt;
    }
    // Both pointers point into the stored bundle; they are used at once by phrasebookl and not
    // kept.
    return FoundMessage{&it->second, message};
}

std::string Resources::phrasebookl(std::string_view lang, std::string_view key, const fluent::FluentArgs* args) const {
    std::optional<FoundMessage> found = get_message(lang, key);
    if (!found && fallback_) {
        // Other languages are searched in the order they were first added; the requested one is
        // skipped since it already failed.
        for (const std::string& other : langs_) {
            if (other == lang) {
                continue;
            }
            found = get_message(other, key);
            if (found) {
                break;
            }
        }
    }

    const auto fallback_text = [&] {
        // Names the requested language even when the message is missing everywhere, e.g. lang
        // "ru", key "hello" gives "ru: {hello}".
        std::string text(lang);
        text += ": {";
        text += key;
        text += "}";
        return text;
    };
    // A message with attributes but no value of its own also gets the fallback text.
    if (!found || !found->message->value) {
        return fallback_text();
    }

    std::vector<fluent::ResolverError> errors;
    // The bundle of the language where the message was found does the formatting, so fallback text
    // follows that language's plural rules.
    std::string text = found->bundle->format_pattern(*found->message->value, args, errors);
    if (errors.empty()) {
        return text;
    }

    std::string line = "Error formatting string, language: ";
    line += lang;
    line += ", string_id: ";
    line += key;
    line += ", errors: ";
    line += fluent::debug_list(errors);
    line += "\n";
    // Nothing is left to tell when stderr cannot be written.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
    static_cast<void>(std::fflush(stderr));
    // Text with errors, such as an unresolved "{$path}" in source form, is still returned; only
    // empty text gives way to the fallback.
    return text.empty() ? fallback_text() : text;
}

}  // namespace phrasebook
