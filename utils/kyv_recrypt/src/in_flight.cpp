/*
 * Keeps started files in a queue in push order. pop takes the front, waits for its copy and turns
 * the start into an outcome. cancel, which the destructor also calls, stops every pending copy.
 */
#include "in_flight.hpp"

#include <algorithm>
#include <utility>

namespace kyv_recrypt {

InFlight::~InFlight() { cancel(); }

bool InFlight::holds(const journal::FileKey& key) const {
    return std::any_of(files_.begin(), files_.end(), [&](const File& file) { return file.key == key; });
}

void InFlight::push(journal::FileKey key, std::filesystem::path path, Start start) {
    files_.push_back(File{std::move(key), std::move(path), std::move(start)});
}

namespace {

// A failed start passes its error through, and an empty one stands for a passed-over file. Only a
// pending copy is waited for, and its failure is tied to the file's path.
InFlight::Outcome outcome_of(const std::filesystem::path& path, InFlight::Start start) {
    if (!start) {
        return support::unexpected(std::move(start).error());
    }
    std::optional<rewrite::Copier::Pending>& pending = *start;
    if (!pending) {
        return std::optional<rewrite::Replacement>();
    }
    auto copy = std::move(*pending).wait();
    if (!copy) {
        return support::unexpected(reencrypt_file::Error::from_failure(path, std::move(copy).error()));
    }
    return std::optional<rewrite::Replacement>(std::move(copy).value());
}

}  // namespace

InFlight::Finished InFlight::pop() {
    // The front is moved out before pop_front destroys it.
    File file = std::move(files_.front());
    files_.pop_front();
    Outcome outcome = outcome_of(file.path, std::move(file.start));
    return Finished{std::move(file.key), std::move(file.path), std::move(outcome)};
}

void InFlight::cancel() {
    // All are told first, so that none is read or written while the others
    // are waited for.
    for (File& file : files_) {
        // A start that failed holds no copy to cancel.
        if (!file.start) {
            continue;
        }
        if (std::optional<rewrite::Copier::Pending>& pending = *file.start; pending) {
            pending->cancel();
        }
    }
    files_.clear();
}

}  // namespace kyv_recrypt
