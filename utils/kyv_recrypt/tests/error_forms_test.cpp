// Every member of the program's error types with its display text (in
// English), debug form, description and cause: the texts that users and
// logs see, which must not change when the error plumbing does. The Russian
// catalog texts are built the same way (catalog text, ": ", cause), so the
// English rows cover their structure.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "add.hpp"
#include "config.hpp"
#include "data_dir_lock.hpp"
#include "journal.hpp"
#include "keys.hpp"
#include "lobref_filesystem.hpp"
#include "phrasebook/errors.hpp"
#include "postgres.hpp"
#include "program.hpp"
#include "recrypt.hpp"
#include "reencrypt_file.hpp"
#include "reencrypt_lobref.hpp"
#include "rewrite.hpp"
#include "support/error.hpp"
#include "testing/error_forms.hpp"

namespace {

using namespace kyv_recrypt;

using Form = testing_support::ErrorForm;
using testing_support::box;

// ENOENT shows as "No such file or directory (os error 2)" in display text and as Os { code: 2,
// ... } in debug form. Most rows below reuse this error as their cause.
support::IoError io() { return support::IoError(ENOENT); }
// A path with a byte that is not UTF-8.
const std::filesystem::path kPath("/data/f\xff");

// A client error built from a message alone. Its display text is that message and it has no cause.
postgres::ClientError client() { return postgres::ClientError("connection refused"); }
// These helpers build one fixed error per module. Wrapper rows in later tests embed them, so each
// wrapper's expected text is the inner row's text plus whatever the wrapper adds.
config::Error config_read() { return config::Error::config_read(kPath, io()); }
data_dir_lock::Error busy() { return data_dir_lock::Error::busy(kPath); }
journal::Error journal_write() { return journal::Error::io(journal::Error::Kind::Write, kPath, io()); }
keys::Error load_old() {
    // The key-store reader's own error wraps the same ENOENT. The expected texts show that its
    // display omits the "(os error 2)" suffix.
    return keys::Error::key_store(keys::Error::Kind::LoadOldConfig, kyv_cfg::Error::cfg_read(kPath, io()));
}
reencrypt_file::Error read_file() { return reencrypt_file::Error::read_file(kPath, io()); }
rewrite::CommitError replace() { return rewrite::CommitError::replace(kPath, io()); }
// Debug form is WrongControlFile { path: ... }, and display is "Wrong Control File: " followed by
// the path. AddError and recrypt::Error both wrap it.
ovbx::pure::control_file::Error control() { return ovbx::pure::control_file::Error::wrong_control_file(kPath); }

TEST(ErrorForms, DataDirLock) {
    // In the display and debug strings, the path's 0xff byte appears as the three octal-escaped
    // bytes of the UTF-8 replacement character. Busy has no cause; Lock carries the I/O error as
    // its cause.
    testing_support::expect_error_forms({
        {box(busy()),
         "Data directory \"/data/f\357\277\275\" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends",
         "Busy { path: \"/data/f\357\277\275\" }", "Error :: Busy", false},
        {box(data_dir_lock::Error::lock(kPath, io())),
         "Could not lock data directory \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "Lock { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: Lock", true},
    });
}

TEST(ErrorForms, Config) {
    testing_support::expect_error_forms({
        {box(config_read()),
         "Could not read config from \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "ConfigRead { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: ConfigRead", true},
        {box(config::Error::config_read(kPath, support::IoError(0, "stream did not contain valid UTF-8"))),
         "Could not read config from \"/data/f\357\277\275\": stream did not contain valid UTF-8",
         "ConfigRead { path: \"/data/f\357\277\275\", source: Os { code: 0, message: \"stream did not contain valid UTF-8\" } }",
         "Error :: ConfigRead", true},
        {box(config::Error::config_parse(kPath, config::TomlError("missing field `database`", 3, 7))),
         "Could not parse config from \"/data/f\357\277\275\": missing field `database` at line 3, column 7",
         "ConfigParse { path: \"/data/f\357\277\275\", source: TomlError { message: \"missing field `database`\", line: 3, column: 7 } }",
         "Error :: ConfigParse", true},
        {box(config::Error::config_to_string(config::TomlError("path contains invalid UTF-8 characters"))),
         "Could not save config to string: path contains invalid UTF-8 characters",
         "ConfigToString { source: TomlError { message: \"path contains invalid UTF-8 characters\", line: 0, column: 0 } }",
         "Error :: ConfigToString", true},
        {box(config::Error::config_save(kPath, support::IoError(EACCES))),
         "Could not save config to \"/data/f\357\277\275\": Permission denied (os error 13)",
         "ConfigSave { path: \"/data/f\357\277\275\", source: Os { code: 13, message: \"Permission denied\" } }",
         "Error :: ConfigSave", true},
    });
}

TEST(ErrorForms, Journal) {
    using Kind = journal::Error::Kind;
    // Journal I/O kinds quote the path, except FinishReplace, which shares the unquoted "Could not
    // write file ... to the disk" text of reencrypt_file's WriteFile. The four state kinds carry
    // only a path and have no cause.
    testing_support::expect_error_forms({
        {box(journal::Error::io(Kind::Read, kPath, io())),
         "Could not read journal \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "Read { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: Read", true},
        {box(journal_write()),
         "Could not write journal \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "Write { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: Write", true},
        {box(journal::Error::io(Kind::FinishReplace, kPath, support::IoError(ENOSPC))),
         "Could not write file /data/f\357\277\275 to the disk: No space left on device (os error 28)",
         "FinishReplace { path: \"/data/f\357\277\275\", source: Os { code: 28, message: \"No space left on device\" } }",
         "Error :: FinishReplace", true},
        {box(journal::Error::io(Kind::Complete, kPath, support::IoError(EIO))),
         "Every file was reencrypted, but journal \"/data/f\357\277\275\" could not record that the reencryption is "
         "complete: Input/output error (os error 5)",
         "Complete { path: \"/data/f\357\277\275\", source: Os { code: 5, message: \"Input/output error\" } }",
         "Error :: Complete", true},
        {box(journal::Error::state(Kind::UnfinishedWithOtherKeys, kPath)),
         "Journal \"/data/f\357\277\275\" belongs to an unfinished reencryption with other master keys, finish it with those keys",
         "UnfinishedWithOtherKeys { path: \"/data/f\357\277\275\" }", "Error :: UnfinishedWithOtherKeys", false},
        {box(journal::Error::state(Kind::FinishedFromSameOldKey, kPath)),
         "Database was already reencrypted from the current master key (journal \"/data/f\357\277\275\")",
         "FinishedFromSameOldKey { path: \"/data/f\357\277\275\" }", "Error :: FinishedFromSameOldKey", false},
        {box(journal::Error::state(Kind::UnfinishedOfEarlierVersion, kPath)),
         "Journal \"/data/f\357\277\275\" belongs to an unfinished reencryption of an earlier kyv_recrypt version, finish it with that version",
         "UnfinishedOfEarlierVersion { path: \"/data/f\357\277\275\" }", "Error :: UnfinishedOfEarlierVersion", false},
        {box(journal::Error::state(Kind::Undecidable, kPath)),
         "Cannot tell whether file /data/f\357\277\275 was reencrypted: the journal records its reencrypted copy, which is neither in its place nor beside it; restore the data from a backup",
         "Undecidable { path: \"/data/f\357\277\275\" }", "Error :: Undecidable", false},
    });
}

TEST(ErrorForms, Keys) {
    using Kind = keys::Error::Kind;
    // Key-store failures debug in tuple form, Kind(inner), not with named fields. Display is a
    // kind-specific prefix, ": ", and the inner text. CreateReencryptor carries nothing and has no
    // cause.
    testing_support::expect_error_forms({
        {box(load_old()),
         "Could not load old config: Cannot open config \"/data/f\357\277\275\": No such file or directory",
         "LoadOldConfig(CfgRead { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "Error :: LoadOldConfig", true},
        {box(keys::Error::key_store(Kind::LoadNewConfig, kyv_cfg::Error::cfg_read(kPath, io()))),
         "Could not load new config: Cannot open config \"/data/f\357\277\275\": No such file or directory",
         "LoadNewConfig(CfgRead { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "Error :: LoadNewConfig", true},
        {box(keys::Error::key_store(Kind::GetOldMasterKey, kyv_cfg::Error::unknown_key_decrypt_mode("x"))),
         "Could not get old master key: Unknown mode x", "GetOldMasterKey(UnknownKeyDecryptMode { value: \"x\" })",
         "Error :: GetOldMasterKey", true},
        {box(keys::Error::key_store(Kind::GetNewMasterKey, kyv_cfg::Error::unknown_key_decrypt_mode("x"))),
         "Could not get new master key: Unknown mode x", "GetNewMasterKey(UnknownKeyDecryptMode { value: \"x\" })",
         "Error :: GetNewMasterKey", true},
        {box(keys::Error::create_reencryptor()), "Could not create reencryptor", "CreateReencryptor",
         "Error :: CreateReencryptor", false},
    });
}

TEST(ErrorForms, Postgres) {
    // The client error's description is "Error :: Db", although its debug form reads Error {
    // message }.
    testing_support::expect_error_forms({
        {box(client()), "connection refused", "Error { message: \"connection refused\" }", "Error :: Db", false},
    });
}

TEST(ErrorForms, Add) {
    using Kind = AddError::Kind;
    // Environment-variable errors describe themselves as "VarError" and have no cause.
    // NotUnicode's value is quoted and shows the invalid byte as a replacement character. Every
    // client-based kind reuses the same client error, so only its prefix changes.
    testing_support::expect_error_forms({
        {box(EnvError(EnvError::Kind::NotPresent, {})), "environment variable not found", "NotPresent", "VarError",
         false},
        {box(EnvError(EnvError::Kind::Empty, {})), "environment variable is empty", "Empty", "VarError", false},
        {box(EnvError(EnvError::Kind::NotUnicode, "a\xff")),
         "environment variable was not valid unicode: \"a\357\277\275\"", "NotUnicode(\"a\357\277\275\")", "VarError",
         false},
        {box(AddError::connect_database("/tmp:5432", client())), "Could not connect to /tmp:5432: connection refused",
         "ConnectDatabase { addr: \"/tmp:5432\", source: Error { message: \"connection refused\" } }",
         "AddError :: ConnectDatabase", true},
        {box(AddError::current_user_not_found(EnvError(EnvError::Kind::NotPresent, {}))),
         "Environment variable \"User\" is not set: environment variable not found",
         "CurrentUserNotFound { source: NotPresent }", "AddError :: CurrentUserNotFound", true},
        {box(AddError::client(Kind::GetDatabaseName, client())), "Could not get database name: connection refused",
         "GetDatabaseName { source: Error { message: \"connection refused\" } }", "AddError :: GetDatabaseName", true},
        {box(AddError::client(Kind::GetDatabaseOid, client())), "Could not get database OID: connection refused",
         "GetDatabaseOid { source: Error { message: \"connection refused\" } }", "AddError :: GetDatabaseOid", true},
        {box(AddError::client(Kind::GetEncryptedTables, client())),
         "Could not get list of encrypted tables: connection refused",
         "GetEncryptedTables { source: Error { message: \"connection refused\" } }", "AddError :: GetEncryptedTables",
         true},
        {box(AddError::client(Kind::GetEncryptedIndexes, client())),
         "Could not get list of encrypted indexes: connection refused",
         "GetEncryptedIndexes { source: Error { message: \"connection refused\" } }", "AddError :: GetEncryptedIndexes",
         true},
        {box(AddError::client(Kind::GetEncryptedLobrefs, client())),
         "Could not get list of encrypted LOBREFs: connection refused",
         "GetEncryptedLobrefs { source: Error { message: \"connection refused\" } }", "AddError :: GetEncryptedLobrefs",
         true},
        {box(AddError::client(Kind::GetLobrefStoragePath, client())),
         "Could not get LOBREF storage path: connection refused",
         "GetLobrefStoragePath { source: Error { message: \"connection refused\" } }",
         "AddError :: GetLobrefStoragePath", true},
        {box(AddError::load_record_file(config_read())),
         "Load config: Could not read config from \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "LoadRecordFile { source: ConfigRead { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } } }",
         "AddError :: LoadRecordFile", true},
        {box(AddError::save_record_file(config::Error::config_save(kPath, io()))),
         "Save config: Could not save config to \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "SaveRecordFile { source: ConfigSave { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } } }",
         "AddError :: SaveRecordFile", true},
        {box(AddError::check_database_active(control())),
         "Could not check if the database is active: Wrong Control File: /data/f\357\277\275",
         "CheckDatabaseActive { source: WrongControlFile { path: \"/data/f\357\277\275\" } }",
         "AddError :: CheckDatabaseActive", true},
        {box(AddError::database_not_active()), "Database must be running", "DatabaseNotActive",
         "AddError :: DatabaseNotActive", false},
        {box(AddError::lock_data_dir(busy())),
         "Data directory \"/data/f\357\277\275\" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends",
         "LockDataDir { source: Busy { path: \"/data/f\357\277\275\" } }", "AddError :: LockDataDir", true},
        {box(AddError::client(Kind::GetSystemIdentifier, client())),
         "Could not get the system identifier of the server: connection refused",
         "GetSystemIdentifier { source: Error { message: \"connection refused\" } }", "AddError :: GetSystemIdentifier",
         true},
        // Identifiers beyond the signed range are shown unsigned.
        {box(AddError::other_cluster("/tmp:5433", 18446744073709551615U, kPath, 7449216034787461497U)),
         "The server at /tmp:5433 belongs to the cluster with system identifier 18446744073709551615, not to the "
         "cluster of data directory \"/data/f\357\277\275\" with system identifier 7449216034787461497; connect to "
         "the server that runs on this data directory",
         "OtherCluster { path: \"/data/f\357\277\275\", addr: \"/tmp:5433\", server: 18446744073709551615, data_dir: "
         "7449216034787461497 }",
         "AddError :: OtherCluster", false},
    });
}

TEST(ErrorForms, ReencryptFile) {
    // 12345 is not a multiple of 16: 16 × 771 = 12336, leaving 9 bytes, which yields WrongFileLen.
    // from_failure maps rewrite::Failure kinds onto the direct members: Read becomes ReadFile,
    // Write becomes WriteFile, and Transform becomes Reencrypt. Each row must equal its direct
    // counterpart in every form, and Transform, built with an empty error, has no cause.
    testing_support::expect_error_forms({
        {box(read_file()), "Could not read file /data/f\357\277\275: No such file or directory (os error 2)",
         "ReadFile { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: ReadFile", true},
        {box(reencrypt_file::Error::write_file(kPath, support::IoError(ENOSPC))),
         "Could not write file /data/f\357\277\275 to the disk: No space left on device (os error 28)",
         "WriteFile { path: \"/data/f\357\277\275\", source: Os { code: 28, message: \"No space left on device\" } }",
         "Error :: WriteFile", true},
        {box(reencrypt_file::Error::wrong_file_len(12345, kPath)),
         "File /data/f\357\277\275 has size 12345 that is not divisible by 16",
         "WrongFileLen { len: 12345, path: \"/data/f\357\277\275\" }", "Error :: WrongFileLen", false},
        {box(reencrypt_file::Error::reencrypt(kPath)), "Could not reencrypt file /data/f\357\277\275",
         "Reencrypt { path: \"/data/f\357\277\275\" }", "Error :: Reencrypt", false},
        {box(reencrypt_file::Error::from_failure(kPath, rewrite::Failure{rewrite::Failure::Kind::Read, io()})),
         "Could not read file /data/f\357\277\275: No such file or directory (os error 2)",
         "ReadFile { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: ReadFile", true},
        {box(reencrypt_file::Error::from_failure(kPath, rewrite::Failure{rewrite::Failure::Kind::Write, io()})),
         "Could not write file /data/f\357\277\275 to the disk: No such file or directory (os error 2)",
         "WriteFile { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: WriteFile", true},
        {box(reencrypt_file::Error::from_failure(kPath, rewrite::Failure{rewrite::Failure::Kind::Transform, {}})),
         "Could not reencrypt file /data/f\357\277\275", "Reencrypt { path: \"/data/f\357\277\275\" }",
         "Error :: Reencrypt", false},
    });
}

TEST(ErrorForms, Rewrite) {
    // CommitError::journal passes the journal's display through unchanged and debugs as
    // Journal(inner). Replace has the same display as a file write failure but debugs with named
    // fields.
    testing_support::expect_error_forms({
        {box(rewrite::CommitError::journal(journal_write())),
         "Could not write journal \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "Journal(Write { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "CommitError :: Journal", true},
        {box(replace()), "Could not write file /data/f\357\277\275 to the disk: No such file or directory (os error 2)",
         "Replace { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "CommitError :: Replace", true},
    });
}

TEST(ErrorForms, LobrefFilesystem) {
    // This error's display wraps the path in backticks. Its description is the bare "GlobError",
    // without a "Type :: Kind" pair.
    testing_support::expect_error_forms({
        {box(lobref_filesystem::MatchError(kPath, support::IoError(EACCES))),
         "attempting to read `/data/f\357\277\275` resulted in an error: Permission denied (os error 13)",
         "GlobError { path: \"/data/f\357\277\275\", error: Os { code: 13, message: \"Permission denied\" } }",
         "GlobError", true},
    });
}

TEST(ErrorForms, ReencryptLobref) {
    // Errors wrapped by file() keep reencrypt_file's display, debug and description unchanged. In
    // the glob pattern, display prints the raw 0xff byte (octal 377) rather than a replacement
    // character, while debug escapes it as \x{ff}. commit() adds Commit(...) to the debug form
    // only.
    testing_support::expect_error_forms({
        {box(reencrypt_lobref::Error::file(read_file())),
         "Could not read file /data/f\357\277\275: No such file or directory (os error 2)",
         "ReadFile { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: ReadFile", true},
        {box(reencrypt_lobref::Error::file(reencrypt_file::Error::write_file(kPath, support::IoError(ENOSPC)))),
         "Could not write file /data/f\357\277\275 to the disk: No space left on device (os error 28)",
         "WriteFile { path: \"/data/f\357\277\275\", source: Os { code: 28, message: \"No space left on device\" } }",
         "Error :: WriteFile", true},
        {box(reencrypt_lobref::Error::file(reencrypt_file::Error::wrong_file_len(12345, kPath))),
         "File /data/f\357\277\275 has size 12345 that is not divisible by 16",
         "WrongFileLen { len: 12345, path: \"/data/f\357\277\275\" }", "Error :: WrongFileLen", false},
        {box(reencrypt_lobref::Error::file(reencrypt_file::Error::reencrypt(kPath))),
         "Could not reencrypt file /data/f\357\277\275", "Reencrypt { path: \"/data/f\357\277\275\" }",
         "Error :: Reencrypt", false},
        {box(reencrypt_lobref::Error::lobref_search_get("/s/1/0a0b\xff", lobref_filesystem::MatchError(kPath, io()))),
         "Could not get next entry for search of LOBREF files by glob \"/s/1/0a0b\377\": attempting to read `/data/f\357\277\275` resulted in an error: No such file or directory (os error 2)",
         "LobrefSearchGet { pattern: \"/s/1/0a0b\\x{ff}\", source: GlobError { path: \"/data/f\357\277\275\", error: Os { code: 2, message: \"No such file or directory\" } } }",
         "Error :: LobrefSearchGet", true},
        {box(reencrypt_lobref::Error::commit(replace())),
         "Could not write file /data/f\357\277\275 to the disk: No such file or directory (os error 2)",
         "Commit(Replace { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "Error :: Commit", true},
    });
}

TEST(ErrorForms, Recrypt) {
    // Only some wrappers prefix the display: "Load config: " and "Could not load master keys: ".
    // key_error, data_file_error, lobref_file_error, journal, commit and lock_data_dir pass the
    // inner display through, and all of them debug as Kind(inner).
    testing_support::expect_error_forms({
        {box(recrypt::Error::load_config(config_read())),
         "Load config: Could not read config from \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "LoadConfig(ConfigRead { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "Error :: LoadConfig", true},
        {box(recrypt::Error::no_databases()), "No databases were added", "NoDatabases", "Error :: NoDatabases", false},
        {box(recrypt::Error::read_dir(kPath, io())),
         "Could not read directory /data/f\357\277\275: No such file or directory (os error 2)",
         "ReadDir { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: ReadDir", true},
        {box(recrypt::Error::read_dir_entry(support::IoError(EIO))),
         "Could not read next directory entry: Input/output error (os error 5)",
         "ReadDirEntry(Os { code: 5, message: \"Input/output error\" })", "Error :: ReadDirEntry", true},
        {box(recrypt::Error::get_db_shutdown(control())),
         "Could not check if the database is shut down: Wrong Control File: /data/f\357\277\275",
         "GetDbShutdown(WrongControlFile { path: \"/data/f\357\277\275\" })", "Error :: GetDbShutdown", true},
        {box(recrypt::Error::db_not_shutdown()), "Database must be shutdown", "DbNotShutdown", "Error :: DbNotShutdown",
         false},
        {box(recrypt::Error::load_keys(load_old())),
         "Could not load master keys: Could not load old config: Cannot open config \"/data/f\357\277\275\": No such file or directory",
         "LoadKeys(LoadOldConfig(CfgRead { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }))",
         "Error :: LoadKeys", true},
        {box(recrypt::Error::key_error(keys::Error::create_reencryptor())), "Could not create reencryptor",
         "KeyError(CreateReencryptor)", "Error :: KeyError", true},
        {box(recrypt::Error::data_file_error(read_file())),
         "Could not read file /data/f\357\277\275: No such file or directory (os error 2)",
         "DataFileError(ReadFile { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } })",
         "Error :: DataFileError", true},
        {box(recrypt::Error::lobref_file_error(reencrypt_lobref::Error::commit(replace()))),
         "Could not write file /data/f\357\277\275 to the disk: No such file or directory (os error 2)",
         "LobrefFileError(Commit(Replace { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }))",
         "Error :: LobrefFileError", true},
        {box(recrypt::Error::no_lobref_storage_path()), "Config parameter 'lobref.filesystem_storage_path' is not set",
         "NoLobrefStoragePath", "Error :: NoLobrefStoragePath", false},
        {box(recrypt::Error::read_answer(support::IoError(0, "end of input"))), "Could not read answer: end of input",
         "ReadAnswer(Os { code: 0, message: \"end of input\" })", "Error :: ReadAnswer", true},
        {box(recrypt::Error::flush_stdin(support::IoError(EPIPE))), "Could not flush stdin: Broken pipe (os error 32)",
         "FlushStdin(Os { code: 32, message: \"Broken pipe\" })", "Error :: FlushStdin", true},
        {box(recrypt::Error::journal(journal::Error::state(journal::Error::Kind::Undecidable, kPath))),
         "Cannot tell whether file /data/f\357\277\275 was reencrypted: the journal records its reencrypted copy, which is neither in its place nor beside it; restore the data from a backup",
         "Journal(Undecidable { path: \"/data/f\357\277\275\" })", "Error :: Journal", true},
        {box(recrypt::Error::commit(rewrite::CommitError::journal(journal_write()))),
         "Could not write journal \"/data/f\357\277\275\": No such file or directory (os error 2)",
         "Commit(Journal(Write { path: \"/data/f\357\277\275\", source: Os { code: 2, message: \"No such file or directory\" } }))",
         "Error :: Commit", true},
        {box(recrypt::Error::data_files_failed(3)),
         "Could not reencrypt data files: 3. "
         "Each is named above with what to do about it; then run \"kyv_recrypt recrypt\" again. Do not start the server before a run ends without errors",
         "DataFilesFailed { count: 3 }", "Error :: DataFilesFailed", false},
        {box(recrypt::Error::lock_data_dir(busy())),
         "Data directory \"/data/f\357\277\275\" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends",
         "LockDataDir(Busy { path: \"/data/f\357\277\275\" })", "Error :: LockDataDir", true},
        {box(recrypt::Error::stale_record("db \"1\"", 16385, kPath)),
         "Relation 16385 of database \"db \"1\"\" has no file /data/f\357\277\275: the server rewrote or dropped it "
         "after \"kyv_recrypt add\" recorded it. Start the server, run \"kyv_recrypt add\" for database \"db \"1\"\" "
         "again, stop the server and run \"kyv_recrypt recrypt\" again",
         "StaleRecord { path: \"/data/f\357\277\275\", name: \"db \\\"1\\\"\", oid: 16385 }", "Error :: StaleRecord",
         false},
        {box(recrypt::Error::record_outside("db", 7, kPath)),
         "Relation 7 of database \"db\" is recorded with file /data/f\357\277\275, which is not a relation file of the "
         "data directory or of its tablespaces",
         "RecordOutside { path: \"/data/f\357\277\275\", name: \"db\", oid: 7 }", "Error :: RecordOutside", false},
    });
}

TEST(ErrorForms, Program) {
    // The top-level error prefixes "Add database: " and "Reencrypt database: " to the command's
    // display. In the phrasebook's parse description, the inner quotes are escaped again in debug
    // form.
    testing_support::expect_error_forms({
        {box(Error::init_phrasebook(phrasebook::PhrasebookError::parse("Parse error: expected token \"=\""))),
         "Unable to initialize phrasebook: Parse error: expected token \"=\"",
         "InitPhrasebook(Parse { description: \"Parse error: expected token \\\"=\\\"\" })", "Error :: InitPhrasebook",
         true},
        {box(Error::add(AddError::database_not_active())), "Add database: Database must be running",
         "Add(DatabaseNotActive)", "Error :: Add", true},
        {box(Error::recrypt(recrypt::Error::no_databases())), "Reencrypt database: No databases were added",
         "Recrypt(NoDatabases)", "Error :: Recrypt", true},
    });
}

}  // namespace
