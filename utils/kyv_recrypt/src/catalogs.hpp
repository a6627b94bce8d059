// The program's message catalogs and the lookup of their texts.
#pragma once

#include <string>
#include <string_view>

#include "phrasebook/errors.hpp"
#include "phrasebook/phrasebook.hpp"
#include "support/result.hpp"

namespace kyv_recrypt::catalogs {

// The embedded Fluent texts.
extern const std::string_view kEnglish;
extern const std::string_view kRussian;

// Registers the "en" catalog, then the "ru" catalog, in the process-wide store.
support::Result<void, phrasebook::PhrasebookError> register_catalogs();

}  // namespace kyv_recrypt::catalogs

namespace kyv_recrypt {

// The catalog text of message `id` in the process's language.
inline std::string tr(std::string_view id) { return phrasebook::Phrasebook::phrasebook(id); }
inline std::string tr(std::string_view id, const phrasebook::FluentArgs& args) {
    return phrasebook::Phrasebook::phrasebook(id, args);
}

}  // namespace kyv_recrypt
