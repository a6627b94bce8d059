#include "error.hpp"

#include <cerrno>
#include <cstdio>

#include "support/text.hpp"

namespace kyv_mgr {
namespace {

support::Result<void, support::IoError> write_all(std::FILE* stream, std::string_view text) {
    errno = 0;
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed) {
        return {};
    }
    const int code = errno != 0 ? errno : EIO;
    // Later writes report their own failure.
    std::clearerr(stream);
    return support::unexpected(support::IoError(code));
}

constexpr auto kTuple = support::DebugForm::Tuple;

// The directory a member names, as its text shows it.
std::string shown_dir(const Error& e) { return e.path() != nullptr ? support::lossy_path(*e.path()) : std::string(); }

}  // namespace

// The members with a cause show a fixed text: the cause is shown on its own
// line of the chain.
const Error::Member Error::kMembers[] = {
    {.name = "OpenConfig", .message = [](const Error&) { return std::string("Cannot open config"); }, .form = kTuple},
    {.name = "SaveConfig", .message = [](const Error&) { return std::string("Cannot save config"); }, .form = kTuple},
    {.name = "AddKey", .message = [](const Error&) { return std::string("Cannot add key"); }, .form = kTuple},
    {.name = "RemoveKey", .message = [](const Error&) { return std::string("Cannot remove key"); }, .form = kTuple},
    {.name = "ReadPreviousKey",
     .message = [](const Error&) { return std::string("Cannot read previous key"); },
     .form = kTuple},
    {.name = "BackupCurrentKeys",
     .message = [](const Error&) { return std::string("Cannot backup current keys"); },
     .form = kTuple},
    {.name = "MakeNewCurrent",
     .message = [](const Error&) { return std::string("Cannot make new keys to current"); },
     .form = kTuple},
    {.name = "Io", .message = [](const Error&) { return std::string("IO Error"); }, .form = kTuple},
    {.name = "CheckShutdown",
     .message = [](const Error&) { return std::string("Could not check if the database is shut down"); },
     .form = kTuple},
    {.name = "NotShutdown", .text = "Database must be shutdown"},
    {.name = "InitPhrasebook", .text = "Unable to initialize phrasebook", .form = kTuple},
    {.name = "DataDirBusy",
     .message =
         [](const Error& e) {
             return "Data directory " + shown_dir(e) +
                    " is in use by another run of kyv_mgr or kyv_recrypt; try again when it has finished";
         },
     .form = kTuple},
    {.name = "LockDataDir",
     .message = [](const Error& e) { return "Cannot lock data directory " + shown_dir(e); },
     .form = kTuple},
    {.name = "GroupExists",
     .message =
         [](const Error& e) {
             return "Key group directory " + shown_dir(e) + " already holds a key group (" +
                    support::lossy_utf8(e.file_) + "); init never replaces one: remove the group by hand first";
         },
     .form = kTuple,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"file", support::quoted(support::lossy_utf8(e.file_))}};
     }},
    {.name = "UseNewUnfinished",
     .message =
         [](const Error& e) {
             return "An interrupted use-new has not finished in " + shown_dir(e) + "; run use-new again first";
         },
     .form = kTuple},
    {.name = "RestoreCurrentKeys",
     .message =
         [](const Error&) {
             return std::string("Cannot put the current keys back; run use-new again to finish the replacement");
         },
     .form = kTuple},
    {.name = "WriteStdout",
     .message = [](const Error&) { return std::string("Cannot write to standard output"); },
     .form = kTuple},
    {.name = "GroupDir",
     .message = [](const Error& e) { return "Cannot open key group directory " + shown_dir(e); },
     .form = kTuple},
    {.name = "WriteFile", .message = [](const Error& e) { return "Cannot write " + shown_dir(e); }, .form = kTuple},
    {.name = "RecryptUnfinished",
     .message =
         [](const Error& e) {
             return "The re-encryption recorded in " + shown_dir(e) +
                    " has not finished; run kyv_recrypt recrypt again to finish it first";
         },
     .form = kTuple},
    {.name = "ReadJournal",
     .message = [](const Error& e) { return "Cannot read the re-encryption journal " + shown_dir(e); },
     .form = kTuple},
};

std::string KeyChange::text() const {
    const std::string number = std::to_string(index);
    switch (kind) {
        case Kind::Initialized:
            return new_group ? "Initialized new group with key #" + number : "Initialized with key #" + number;
        case Kind::Added: return new_group ? "Added new key #" + number + " to new group" : "Added key #" + number;
        case Kind::Deleted: return new_group ? "Deleted key #" + number + " from new group" : "Deleted key #" + number;
    }
    return {};
}

support::Result<void, Error> KeyChange::print() const { return print_out("kyv_mgr: " + text() + "\n"); }

std::string error_chain_text(const support::Error& error) {
    std::string out = error.message();
    bool first = true;
    for (const support::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
        out += first ? "\nCaused by:\n" : "\n";
        out += "  -> " + cause->message();
        first = false;
    }
    out += "\n";
    return out;
}

support::Result<void, support::IoError> write_out(std::string_view text) { return write_all(stdout, text); }
support::Result<void, support::IoError> write_err(std::string_view text) { return write_all(stderr, text); }

support::Result<void, Error> print_out(std::string_view text) {
    return write_out(text).transform_error(Error::write_stdout);
}

}  // namespace kyv_mgr
