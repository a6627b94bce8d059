// The files of a pass whose copies are being made, dealt with in the order
// the pass found them, so that what the pass logs, counts and puts in place
// comes in that order, as if it had made one copy after the other.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>

#include "journal.hpp"
#include "reencrypt_file.hpp"
#include "rewrite.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

class InFlight {
public:
    // What a file comes to once its copy has been made: the finished copy,
    // nothing for a file passed over, or why it could not be rewritten.
    using Outcome = support::Result<std::optional<rewrite::Replacement>, reencrypt_file::Error>;
    // How a file starts: its copy being made, nothing for a file passed
    // over, or why it could not be started.
    using Start = support::Result<std::optional<rewrite::Copier::Pending>, reencrypt_file::Error>;

    struct Finished {
        journal::FileKey key;
        std::filesystem::path path;
        Outcome outcome;
    };

    // At most `window` files at once (see rewrite::Copier::window).
    explicit InFlight(std::size_t window) noexcept : window_(window) {}
    // Cancels the copies still in flight.
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    bool empty() const noexcept { return files_.empty(); }
    // True when no other file may start before the oldest has finished.
    bool full() const noexcept { return files_.size() >= window_; }
    // True when the file of `key` is in flight.
    bool holds(const journal::FileKey& key) const;

    // Finishes the oldest files with `finish_oldest` (which pops one) until
    // another file may start, or until none is left; stops at the first
    // failure and returns it.
    template <class Finish>
    auto make_room(Finish&& finish_oldest) -> decltype(finish_oldest()) {
        return finish_while([this] { return full(); }, finish_oldest);
    }
    template <class Finish>
    auto drain(Finish&& finish_oldest) -> decltype(finish_oldest()) {
        return finish_while([this] { return !empty(); }, finish_oldest);
    }

    // Adds the file `path`, known as `key`, as it starts.
    void push(journal::FileKey key, std::filesystem::path path, Start start);
    // Waits for the oldest file (there must be one) and takes it out.
    Finished pop();
    // Cancels every copy in flight and drops the files.
    void cancel();

private:
    template <class While, class Finish>
    static auto finish_while(While more, Finish& finish_oldest) -> decltype(finish_oldest()) {
        while (more()) {
            if (auto r = finish_oldest(); !r) {
                return r;
            }
        }
        return {};
    }

    struct File {
        journal::FileKey key;
        std::filesystem::path path;
        Start start;
    };

    std::deque<File> files_;
    std::size_t window_;
};

}  // namespace kyv_recrypt
