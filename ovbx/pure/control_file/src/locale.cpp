/*
 * Registers the English and Russian catalogs with the phrasebook once per process. A flag set only
 * after both succeed, checked again under a mutex, lets racing first callers register exactly
 * once. A failed call leaves the flag false, so the next call starts again from English.
 */
#include "ovbx/pure/control_file/locale.hpp"

#include <atomic>
#include <mutex>

#include "phrasebook/phrasebook.hpp"

namespace ovbx::pure::control_file::locale {
namespace {

std::atomic<bool> registered{false};
std::mutex registering;

}  // namespace

support::Result<void, phrasebook::PhrasebookError> setup_phrasebook() {
    // Fast path: the acquire load pairs with the release store below, so a caller that sees true
    // also sees both catalogs registered.
    if (registered.load(std::memory_order_acquire)) {
        return {};
    }
    const std::lock_guard lock(registering);
    // Checked again under the lock, because another thread may have finished registering while
    // this one waited. The mutex already orders this load, so relaxed is enough.
    if (registered.load(std::memory_order_relaxed)) {
        return {};
    }
    // On failure the error goes back unchanged and the flag stays false. English entries already
    // added stay registered, so a retry reports them as overridden.
    if (auto r = phrasebook::Phrasebook::add_resource("en", kEnglishCatalog); !r) {
        return r;
    }
    if (auto r = phrasebook::Phrasebook::add_resource("ru", kRussianCatalog); !r) {
        return r;
    }
    // Set only after both catalogs were added, so a half-finished registration is never taken for
    // success.
    registered.store(true, std::memory_order_release);
    return {};
}

}  // namespace ovbx::pure::control_file::locale
