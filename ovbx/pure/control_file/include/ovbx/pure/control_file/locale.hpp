// The control-file reader's message catalogs.
#pragma once

#include <string_view>

#include "phrasebook/errors.hpp"
#include "support/result.hpp"

namespace ovbx::pure::control_file::locale {

// The embedded catalog texts (Fluent).
extern const std::string_view kEnglishCatalog;
extern const std::string_view kRussianCatalog;

// Registers the "en" and then the "ru" catalog in the process-wide catalog
// store, once per process: after a success further calls do nothing; after a
// failure the next call tries the whole registration again. Concurrent callers
// wait for a running registration and see its outcome.
support::Result<void, phrasebook::PhrasebookError> setup_phrasebook();

}  // namespace ovbx::pure::control_file::locale
