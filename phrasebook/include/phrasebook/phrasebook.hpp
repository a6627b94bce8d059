// The process-wide message catalog store.
//
//   // once at start:
//   if (auto r = phrasebook::Phrasebook::add_resource("en", kEnglishFtl); !r) { ... r.error() ... }
//   // anywhere, any thread:
//   std::string text = phrasebook::Phrasebook::phrasebook("read_file_err", {{"path", support::lossy_path(p)}});
#pragma once

#include <string>
#include <string_view>

#include "phrasebook/errors.hpp"
#include "phrasebook/fluent/value.hpp"
#include "support/result.hpp"

namespace phrasebook {

using fluent::FluentArgs;
using fluent::FluentNumber;
using fluent::FluentValue;

class Phrasebook {
public:
    Phrasebook() = delete;

    // Registers a Fluent catalog text under a language tag such as "en".
    static support::Result<void, PhrasebookError> add_resource(std::string_view lang, std::string_view ftl);

    // The message `key` in the user's language (chosen once per process from
    // HTTP_ACCEPT_LANGUAGE, LC_ALL or LANG; else "en"; else the first
    // registered language), falling back to the other languages, and to
    // "<lang>: {<key>}" when no language has it. Never fails; formatting
    // problems are reported on standard error.
    static std::string phrasebook(std::string_view key);
    static std::string phrasebook(std::string_view key, const FluentArgs& args);
};

}  // namespace phrasebook
