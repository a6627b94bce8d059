// The catalog store: one Fluent bundle per registered language tag, the
// choice of the user's language and the lookup of messages with fallbacks.
// Not synchronised itself; the Phrasebook facade serialises access to the
// process-wide instance.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phrasebook/errors.hpp"
#include "phrasebook/fluent/bundle.hpp"
#include "phrasebook/fluent/value.hpp"
#include "support/result.hpp"

namespace phrasebook {

class Resources {
public:
    struct FoundMessage {
        const fluent::FluentBundle* bundle;
        const fluent::ast::Message* message;
    };

    Resources() = default;

    // Registers the catalog text `ftl` under the language tag `lang`. A text
    // with a syntax error adds nothing (Parse); ids the language holds
    // already are reported (Fluent) while the other entries are added.
    support::Result<void, PhrasebookError> add_resource(std::string_view lang, std::string_view ftl);

    // Chooses the language if that has not happened yet, then looks up `key`
    // in it (phrasebookl). Never fails.
    std::string phrasebook(std::string_view key, const fluent::FluentArgs* args);

    // Looks up `key` in the bundle of `lang`, else (fallback) in the other
    // registered languages in registration order, and formats it. A missing
    // message gives the fallback text "<lang>: {<key>}"; formatting errors are
    // written to standard error as one line.
    std::string phrasebookl(std::string_view lang, std::string_view key, const fluent::FluentArgs* args) const;

    // The message `key` of the bundle registered under exactly `lang`.
    std::optional<FoundMessage> get_message(std::string_view lang, std::string_view key) const;

    // Empty until a lookup chose the language.
    const std::string& current_lang() const noexcept { return current_lang_; }
    // Tags in the order of their first successful registration.
    const std::vector<std::string>& langs() const noexcept { return langs_; }
    bool fallback() const noexcept { return fallback_; }
    bool has_bundle(std::string_view lang) const { return bundles_.find(lang) != bundles_.end(); }

private:
    void choose_language();

    std::map<std::string, fluent::FluentBundle, std::less<>> bundles_;
    std::string current_lang_;
    std::vector<std::string> langs_;
    bool fallback_ = true;
};

}  // namespace phrasebook
