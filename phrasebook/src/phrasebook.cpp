#include "phrasebook/phrasebook.hpp"

#include <mutex>

#include "phrasebook/resources.hpp"

namespace phrasebook {
namespace {

struct Store {
    std::mutex mutex;
    Resources resources;
};

// Created on first use (thread-safe static initialisation) and never
// released, so that callers on other threads may still use it while the
// process exits.
Store& store() {
    static Store* const instance = new Store;
    return *instance;
}

}  // namespace

support::Result<void, PhrasebookError> Phrasebook::add_resource(std::string_view lang, std::string_view ftl) {
    Store& s = store();
    const std::lock_guard lock(s.mutex);
    return s.resources.add_resource(lang, ftl);
}

std::string Phrasebook::phrasebook(std::string_view key) {
    Store& s = store();
    const std::lock_guard lock(s.mutex);
    return s.resources.phrasebook(key, nullptr);
}

std::string Phrasebook::phrasebook(std::string_view key, const FluentArgs& args) {
    Store& s = store();
    const std::lock_guard lock(s.mutex);
    return s.resources.phrasebook(key, &args);
}

}  // namespace phrasebook
