// The key manager's error, its success line and the printing of both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kyv_cfg/config.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "phrasebook/errors.hpp"
#include "support/error.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

// Every failure of a run. Only InitPhrasebook puts its cause's message into
// its own; the other members show a fixed text and leave the cause to the chain.
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind : std::uint8_t {
        OpenConfig,
        SaveConfig,
        AddKey,
        RemoveKey,
        ReadPreviousKey,
        BackupCurrentKeys,
        MakeNewCurrent,
        Io,
        CheckShutdown,
        NotShutdown,
        InitPhrasebook,
        // Another run holds the data directory's lock; no cause.
        DataDirBusy,
        // The lock could not be taken for another reason: the OS error.
        LockDataDir,
        // init on a group directory that already holds kyv.toml or key files.
        GroupExists,
        // An interrupted use-new must be finished before the groups change.
        UseNewUnfinished,
        // use-new could not put the current group back after a failed move.
        RestoreCurrentKeys,
        // A result line or report could not be written: the OS error.
        WriteStdout,
        // A key group directory could not be opened or read (a link there
        // included): path, the OS error.
        GroupDir,
        // A file of kyv_mgr's own (a marker) could not be written or removed,
        // or a group directory could not be tidied: path, the OS error.
        WriteFile,
        // use-new while a re-encryption has not finished: path of its journal.
        RecryptUnfinished,
        // The re-encryption journal could not be read: path, the OS error.
        ReadJournal,
    };

    static Error open_config(kyv_cfg::Error cause) { return Error(Kind::OpenConfig, std::move(cause)); }
    static Error save_config(kyv_cfg::Error cause) { return Error(Kind::SaveConfig, std::move(cause)); }
    static Error add_key(kyv_cfg::Error cause) { return Error(Kind::AddKey, std::move(cause)); }
    static Error remove_key(kyv_cfg::Error cause) { return Error(Kind::RemoveKey, std::move(cause)); }
    static Error read_previous_key(kyv_cfg::Error cause) { return Error(Kind::ReadPreviousKey, std::move(cause)); }
    static Error backup_current_keys(kyv_cfg::Error cause) { return Error(Kind::BackupCurrentKeys, std::move(cause)); }
    static Error make_new_current(kyv_cfg::Error cause) { return Error(Kind::MakeNewCurrent, std::move(cause)); }
    static Error io(support::IoError cause) { return Error(Kind::Io, std::move(cause)); }
    static Error check_shutdown(ovbx::pure::control_file::Error cause) {
        return Error(Kind::CheckShutdown, std::move(cause));
    }
    static Error not_shutdown() { return Error(Kind::NotShutdown); }
    static Error init_phrasebook(phrasebook::PhrasebookError cause) {
        return Error(Kind::InitPhrasebook, std::move(cause));
    }
    // path(): the data directory (none when it is empty, as with -d "").
    static Error data_dir_busy(std::filesystem::path data_dir) {
        return data_dir.empty() ? Error(Kind::DataDirBusy) : Error(Kind::DataDirBusy, std::move(data_dir));
    }
    static Error lock_data_dir(std::filesystem::path data_dir, support::IoError cause) {
        return data_dir.empty() ? Error(Kind::LockDataDir, std::move(cause))
                                : Error(Kind::LockDataDir, std::move(data_dir), std::move(cause));
    }
    // path(): the group directory; `file`: the name found in it (kyv.toml or
    // a key file).
    static Error group_exists(std::filesystem::path dir, std::string file) {
        Error e(Kind::GroupExists, std::move(dir));
        e.file_ = std::move(file);
        return e;
    }
    // path(): the current group directory.
    static Error use_new_unfinished(std::filesystem::path kyv_dir) {
        return Error(Kind::UseNewUnfinished, std::move(kyv_dir));
    }
    static Error restore_current_keys(kyv_cfg::Error cause) {
        return Error(Kind::RestoreCurrentKeys, std::move(cause));
    }
    static Error write_stdout(support::IoError cause) { return Error(Kind::WriteStdout, std::move(cause)); }
    static Error group_dir(std::filesystem::path dir, support::IoError cause) {
        return Error(Kind::GroupDir, std::move(dir), std::move(cause));
    }
    static Error write_file(std::filesystem::path file, support::IoError cause) {
        return Error(Kind::WriteFile, std::move(file), std::move(cause));
    }
    static Error recrypt_unfinished(std::filesystem::path journal) {
        return Error(Kind::RecryptUnfinished, std::move(journal));
    }
    static Error read_journal(std::filesystem::path journal, support::IoError cause) {
        return Error(Kind::ReadJournal, std::move(journal), std::move(cause));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::string file_;
};

// A run that stops before anything is written because mode pkcs11 lacks a
// token option; `message` goes to standard error as it stands.
struct MissingTokenOption {
    std::string message;
};

// How init and add end early.
using RunError = std::variant<Error, MissingTokenOption>;

// The success line of init, add and del.
struct KeyChange {
    enum class Kind : std::uint8_t {
        Initialized = 0,
        Added = 1,
        Deleted = 2,
    };

    Kind kind;
    // The operation was on the new key group.
    bool new_group;
    std::uint32_t index;

    // "Added key #3", "Added new key #3 to new group", ...
    std::string text() const;
    // "kyv_mgr: ", the text and a newline on standard output, in one write;
    // WriteStdout when that fails.
    support::Result<void, Error> print() const;
};

// The message of `error`, then "Caused by:" and one "  -> " line per cause,
// ending with a newline.
std::string error_chain_text(const support::Error& error);

// Writes all of `text` to standard output or standard error and flushes it.
// The error of a failed write or flush is returned; callers that have nowhere
// to report it (standard error itself, help texts) ignore it.
support::Result<void, support::IoError> write_out(std::string_view text);
support::Result<void, support::IoError> write_err(std::string_view text);

// write_out, with a failure as WriteStdout.
support::Result<void, Error> print_out(std::string_view text);

}  // namespace kyv_mgr
