/*
 * Holds the printed side of kyv_mgr: the text and debug form of every Error kind, the success line
 * of init, add and del, and the raw writes to standard output and standard error. kMembers gives
 * each kind either a fixed text or a message function that reads the error's path (through
 * shown_dir) or its file name. KeyChange::print builds its whole line and hands it to print_out,
 * which turns a failed write into WriteStdout. write_out and write_err share write_all, which
 * writes, flushes and turns errno into an IoError.
 */
#include "error.hpp"

#include <cerrno>
#include <cstdio>

#include "support/text.hpp"

namespace kyv_mgr {
namespace {

// Empty text skips fwrite but is still flushed, so text written earlier to the stream is pushed
// out as well.
support::Result<void, support::IoError> write_all(std::FILE* stream, std::string_view text) {
    // Cleared first so that a stale errno from an earlier call is not reported as this write's
    // cause.
    errno = 0;
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed) {
        return {};
    }
    // fwrite and fflush need not set errno, so a failure that leaves it at 0 is reported as EIO.
    const int code = errno != 0 ? errno : EIO;
    // Later writes report their own failure.
    std::clearerr(stream);
    return support::unexpected(support::IoError(code));
}

constexpr auto kTuple = support::DebugForm::Tuple;

// The directory a member names, as its text shows it.
std::string shown_dir(const Error& e) { return e.path() != nullptr ? support::lossy_path(*e.path()) : std::string(); }

}  // namespace

// The members with a cause show a fixed text and leave the cause to its own
// line of the chain; only InitPhrasebook puts the cause into its text.
const Error::Members Error::kMembers = {
    {.name = "OpenConfig", .text = "Cannot open config", .form = kTuple, .shows_cause = false},
    {.name = "SaveConfig", .text = "Cannot save config", .form = kTuple, .shows_cause = false},
    {.name = "AddKey", .text = "Cannot add key", .form = kTuple, .shows_cause = false},
    {.name = "RemoveKey", .text = "Cannot remove key", .form = kTuple, .shows_cause = false},
    {.name = "ReadPreviousKey", .text = "Cannot read previous key", .form = kTuple, .shows_cause = false},
    {.name = "BackupCurrentKeys", .text = "Cannot backup current keys", .form = kTuple, .shows_cause = false},
    {.name = "MakeNewCurrent", .text = "Cannot make new keys to current", .form = kTuple, .shows_cause = false},
    {.name = "Io", .text = "IO Error", .form = kTuple, .shows_cause = false},
    {.name = "CheckShutdown",
     .text = "Could not check if the database is shut down",
     .form = kTuple,
     .shows_cause = false},
    {.name = "NotShutdown", .text = "Database must be shutdown"},
    {.name = "InitPhrasebook", .text = "Unable to initialize phrasebook", .form = kTuple},
    {.name = "DataDirBusy",
     .message =
         [](const Error& e) {
             // shown_dir yields an empty string when the error keeps no path, so the sentence then
             // has nothing between "Data directory" and "is in use".
             return "Data directory " + shown_dir(e) +
                    " is in use by another run of kyv_mgr or kyv_recrypt; try again when it has finished";
         },
     .form = kTuple},
    // Shows the data directory also where it is empty (kyv_mgr -d ""), which
    // the error then does not keep as its path.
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
         // The file name is kept in file_, apart from the path, so the debug form lists it as its
         // own quoted field.
         return {{"file", support::quoted(support::lossy_utf8(e.file_))}};
     }},
    {.name = "UseNewUnfinished",
     .message =
         [](const Error& e) {
             return "An interrupted use-new has not finished in " + shown_dir(e) + "; run use-new again first";
         },
     .form = kTuple},
    {.name = "RestoreCurrentKeys",
     .text = "Cannot put the current keys back; run use-new again to finish the replacement",
     .form = kTuple,
     .shows_cause = false},
    {.name = "WriteStdout", .text = "Cannot write to standard output", .form = kTuple, .shows_cause = false},
    {.name = "GroupDir",
     .text = "Cannot open key group directory",
     .form = kTuple,
     .text_shows_path = true,
     .shows_cause = false},
    {.name = "WriteFile", .text = "Cannot write", .form = kTuple, .text_shows_path = true, .shows_cause = false},
    {.name = "RecryptUnfinished",
     .message =
         [](const Error& e) {
             return "The re-encryption recorded in " + shown_dir(e) +
                    " has not finished; run kyv_recrypt recrypt again to finish it first (where it stops at a file "
                    "it cannot rewrite, restore that file from a backup, or remove it if it does not belong to the "
                    "cluster)";
         },
     .form = kTuple},
    {.name = "ReadJournal",
     .text = "Cannot read the re-encryption journal",
     .form = kTuple,
     .text_shows_path = true,
     .shows_cause = false},
};

// Example: kind Added, new_group true and index 3 give "Added new key #3 to new group"; Deleted,
// false, 0 gives "Deleted key #0".
std::string KeyChange::text() const {
    const std::string number = std::to_string(index);
    switch (kind) {
        case Kind::Initialized:
            return new_group ? "Initialized new group with key #" + number : "Initialized with key #" + number;
        case Kind::Added: return new_group ? "Added new key #" + number + " to new group" : "Added key #" + number;
        case Kind::Deleted: return new_group ? "Deleted key #" + number + " from new group" : "Deleted key #" + number;
    }
    // Reached only by a Kind value outside the three named ones, which yields empty text.
    return {};
}

// The prefix, text and newline form one string, so they go out in a single write followed by one
// flush.
support::Result<void, Error> KeyChange::print() const { return print_out("kyv_mgr: " + text() + "\n"); }

// A chain of two causes gives "msg\nCaused by:\n  -> a\n  -> b\n"; the header appears only before
// the first cause, and an error without a source gives just its message and a newline.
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
    // transform_error hands the IoError to Error::write_stdout, which wraps it as the cause; a
    // success passes through untouched.
    return write_out(text).transform_error(Error::write_stdout);
}

}  // namespace kyv_mgr
