// The subcommand `recrypt`: re-encrypts the recorded data files and lobref
// files of the shut-down cluster from the current master key to the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "data_dir_lock.hpp"
#include "db_info.hpp"
#include "journal.hpp"
#include "keys.hpp"
#include "kyv_crypto/kyv_crypto_plugin.hpp"
#include "options.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "reencrypt_file.hpp"
#include "reencrypt_lobref.hpp"
#include "rewrite.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

namespace recrypt {

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        LoadConfig,           // source: config::Error
        NoDatabases,          // no fields
        ReadDir,              // path, source: I/O error
        ReadDirEntry,         // source: I/O error
        GetDbShutdown,        // source: control-file error
        DbNotShutdown,        // no fields
        LoadKeys,             // source: keys::Error
        KeyError,             // source: keys::Error (its text alone)
        DataFileError,        // source: reencrypt_file::Error (its text alone)
        LobrefFileError,      // source: reencrypt_lobref::Error (its text alone)
        NoLobrefStoragePath,  // no fields
        ReadAnswer,           // source: I/O error
        FlushStdin,           // source: I/O error
        Journal,              // source: journal::Error (its text alone)
        Commit,               // source: rewrite::CommitError (its text alone)
        DataFilesFailed,      // count: data files left under the current key
        LockDataDir,          // source: data_dir_lock::Error (its text alone)
        StaleRecord,          // name (of the database), oid (of the relation), path (its recorded file)
        RecordOutside,        // name (of the database), oid (of the relation), path (its recorded file)
        RecordBeforeLastRun,  // path (the record)
    };

    static Error load_config(config::Error source) { return Error(Kind::LoadConfig, std::move(source)); }
    static Error no_databases() { return Error(Kind::NoDatabases); }
    static Error read_dir(std::filesystem::path path, support::IoError source) {
        return Error(Kind::ReadDir, std::move(path), std::move(source));
    }
    static Error read_dir_entry(support::IoError source) { return Error(Kind::ReadDirEntry, std::move(source)); }
    static Error get_db_shutdown(ovbx::pure::control_file::Error source) {
        return Error(Kind::GetDbShutdown, std::move(source));
    }
    static Error db_not_shutdown() { return Error(Kind::DbNotShutdown); }
    static Error load_keys(keys::Error source) { return Error(Kind::LoadKeys, std::move(source)); }
    static Error key_error(keys::Error source) { return Error(Kind::KeyError, std::move(source)); }
    static Error data_file_error(reencrypt_file::Error source) { return Error(Kind::DataFileError, std::move(source)); }
    static Error lobref_file_error(reencrypt_lobref::Error source) {
        return Error(Kind::LobrefFileError, std::move(source));
    }
    static Error no_lobref_storage_path() { return Error(Kind::NoLobrefStoragePath); }
    static Error read_answer(support::IoError source) { return Error(Kind::ReadAnswer, std::move(source)); }
    static Error flush_stdin(support::IoError source) { return Error(Kind::FlushStdin, std::move(source)); }
    static Error journal(journal::Error source) { return Error(Kind::Journal, std::move(source)); }
    static Error commit(rewrite::CommitError source) { return Error(Kind::Commit, std::move(source)); }
    static Error data_files_failed(std::uint64_t count) {
        Error e(Kind::DataFilesFailed);
        e.count_ = count;
        return e;
    }
    static Error lock_data_dir(data_dir_lock::Error source) { return Error(Kind::LockDataDir, std::move(source)); }
    static Error stale_record(std::string database, std::uint32_t oid, std::filesystem::path path) {
        return record_entry(Kind::StaleRecord, std::move(database), oid, std::move(path));
    }
    static Error record_outside(std::string database, std::uint32_t oid, std::filesystem::path path) {
        return record_entry(Kind::RecordOutside, std::move(database), oid, std::move(path));
    }
    static Error record_before_last_run(std::filesystem::path record) {
        return Error(Kind::RecordBeforeLastRun, std::move(record));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    // The text (catalog message `id`) and the debug fields of a record entry's error.
    std::string record_entry_text(std::string_view id) const;
    support::DebugFields record_entry_fields() const;

    static Error record_entry(Kind kind, std::string database, std::uint32_t oid, std::filesystem::path path) {
        Error e(kind, std::move(path));
        e.name_ = std::move(database);
        e.count_ = oid;
        return e;
    }

    // DataFilesFailed: the count; a record entry's error: the relation's OID.
    std::uint64_t count_ = 0;
    // A record entry's error: the database's name.
    std::string name_;
};

}  // namespace recrypt

// ------------------------------------------------------------------ data pass

// A data file name: the file node and the segment number.
struct DataFileName {
    std::uint32_t node = 0;
    std::uint32_t segno = 0;
    bool operator==(const DataFileName&) const = default;
};

// "<node>", "<node>.<segno>", with "_vm" or "_fsm" after the node; numbers
// are unsigned 32-bit decimals with an optional "+". Nothing for other names.
std::optional<DataFileName> match_data_file_name(std::string_view name);

// One directory scan of the data pass: the directory and the file nodes
// whose files are rewritten there.
struct ScanGroup {
    std::filesystem::path dir;
    std::set<std::uint32_t> nodes;
    bool operator==(const ScanGroup&) const = default;
};

// The scans for the recorded files of all databases in record order:
// consecutive files of one directory form one scan. A file's node is the
// number its recorded path ends in (the relation's current file node), or
// the recorded OID when the path does not end in one. Paths without a
// directory are left out.
std::vector<ScanGroup> group_data_files(const std::vector<DbInfo>& databases);

// The data pass and then the lobref pass over the recorded databases, after
// the checks of check_before_writing. A data file that cannot be rewritten is
// logged and left under the current key; the run goes on and ends with
// DataFilesFailed. Every rewritten file is recorded in `journal`; files it
// already holds are passed over. The re-encryptor serves `cipher_threads`
// threads at once.
support::Result<void, recrypt::Error> recrypt_databases(const kyv_crypto_plugin::Reencryptor& reencryptor,
                                                        const std::vector<DbInfo>& databases,
                                                        const std::optional<std::filesystem::path>& storage,
                                                        journal::Journal& journal,
                                                        std::size_t cipher_threads = rewrite::default_cipher_threads());

// What must hold before anything is written: every recorded relation file
// lies in a directory of relation files of the data directory or of one of
// its tablespaces (RecordOutside); every directory of the data pass is
// readable; in a first run (one that continues no other), every recorded
// relation has a file of its number in its directory (else the server gave
// it a new file node after it was recorded, or dropped it: StaleRecord); a
// run that continues another, whose first run checked that already, passes
// over a relation whose file is gone with a warning; and, when a database
// has lobref values, the storage directory is recorded and exists, and in a
// root run every file of those values is one the run may rewrite (the data
// directory owner's, with one link).
support::Result<void, recrypt::Error> check_before_writing(const std::vector<DbInfo>& databases,
                                                           const std::optional<std::filesystem::path>& storage,
                                                           const journal::Journal& journal);

// The files that the passes over `databases` would rewrite, as the journal
// names them: the relation files of the recorded relations (their segments
// and forks) in their directories, and the files of the recorded lobref
// values in their exact places below the storage directory.
journal::Recorded recorded_files(const std::vector<DbInfo>& databases);

}  // namespace kyv_recrypt
