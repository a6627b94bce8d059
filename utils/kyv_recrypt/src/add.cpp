/*
 * Implements the `add` subcommand. It locks the data directory of a running cluster, connects to
 * its server, and records one database's encrypted tables, indexes and lobrefs in the record file
 * kept in that directory. AddOptions::run fixes the order of the steps: hold the directory and
 * check that it is active, load or create the record, build the connection settings, connect,
 * confirm the server belongs to the same cluster, then query and add before saving. The lock held
 * in HeldDataDir lasts until run returns, so the record's load and save both happen under it.
 * Every failure becomes an AddError, and each member's entry in kMembers gives its message and
 * debug form.
 */
#include "add.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "logger.hpp"
#include "support/dir.hpp"
#include "support/text.hpp"

namespace kyv_recrypt {
namespace {

namespace control_file = ovbx::pure::control_file;

// The value of an environment variable that must be text.
support::Result<std::string, EnvError> env_text(const char* name) {
    const char* value = std::getenv(name);
    // The checks run in this order: missing, then empty, then not valid UTF-8. A set but empty
    // USER is therefore reported as Empty, not NotPresent.
    if (value == nullptr) {
        return support::unexpected(EnvError(EnvError::Kind::NotPresent, {}));
    }
    // The client library would take an empty user name for the operating-system account.
    if (*value == '\0') {
        return support::unexpected(EnvError(EnvError::Kind::Empty, {}));
    }
    // Only NotUnicode keeps the raw value, so that its message and debug fields can show it.
    if (!support::is_valid_utf8(value)) {
        return support::unexpected(EnvError(EnvError::Kind::NotUnicode, value));
    }
    return std::string(value);
}

}  // namespace

// ------------------------------------------------------------------ errors

const EnvError::Members EnvError::kMembers = {
    {.name = "NotPresent", .text = "environment variable not found"},
    {.name = "NotUnicode",
     .message =
         [](const EnvError& e) {
             // The value is already known not to be valid UTF-8, so it is shown lossily instead of
             // as raw bytes.
             return "environment variable was not valid unicode: " + support::quoted(support::lossy_utf8(e.value_));
         },
     .form = support::DebugForm::Tuple,
     .fields = [](const EnvError& e) -> support::DebugFields {
         return {{"value", support::quoted(support::lossy_utf8(e.value_))}};
     }},
    {.name = "Empty", .text = "environment variable is empty"},
};

// There is one entry per Kind, in the same order as the enum, from ConnectDatabase to
// OtherCluster.
const AddError::Members AddError::kMembers = {
    {.name = "ConnectDatabase",
     .message =
         [](const AddError& e) {
             // connect_database always stores a client error as the source, so dereferencing
             // source() holds for this member.
             return detail::with_cause(tr("connection_error", {{"addr", e.addr_}}), *e.source());
         },
     .form = support::DebugForm::Struct,
     .fields = [](const AddError& e) -> support::DebugFields {
         return {{"addr", support::quoted(e.addr_)}};
     }},
    {.name = "CurrentUserNotFound",
     .message = detail::catalog_message<"current_user_not_found">,
     .form = support::DebugForm::Struct},
    {.name = "GetDatabaseName",
     .message = detail::catalog_message<"get_database_name">,
     .form = support::DebugForm::Struct},
    {.name = "GetDatabaseOid",
     .message = detail::catalog_message<"get_database_oid">,
     .form = support::DebugForm::Struct},
    {.name = "GetEncryptedTables",
     .message = detail::catalog_message<"get_kyv_tables">,
     .form = support::DebugForm::Struct},
    {.name = "GetEncryptedIndexes",
     .message = detail::catalog_message<"get_kyv_indexes">,
     .form = support::DebugForm::Struct},
    {.name = "GetEncryptedLobrefs",
     .message = detail::catalog_message<"get_kyv_lobrefs">,
     .form = support::DebugForm::Struct},
    {.name = "GetLobrefStoragePath",
     .message = detail::catalog_message<"get_kyv_lobref_storage_path">,
     .form = support::DebugForm::Struct},
    {.name = "LoadRecordFile", .message = detail::catalog_message<"load_config">, .form = support::DebugForm::Struct},
    {.name = "SaveRecordFile", .message = detail::catalog_message<"save_config">, .form = support::DebugForm::Struct},
    {.name = "CheckDatabaseActive",
     .message = detail::catalog_message<"get_db_active_err">,
     .form = support::DebugForm::Struct},
    {.name = "DatabaseNotActive", .message = detail::catalog_message<"db_not_active_err">},
    {.name = "LockDataDir", .form = support::DebugForm::Struct},
    {.name = "GetSystemIdentifier",
     .message = detail::catalog_message<"get_system_identifier">,
     .form = support::DebugForm::Struct},
    {.name = "OtherCluster",
     .message =
         [](const AddError& e) {
             // other_cluster stores the data directory as the path, so path() is set here; the
             // debug fields leave the path out and show only the two identifiers.
             return tr("other_cluster_err", {{"addr", e.addr_},
                                             {"server", std::to_string(e.server_identifier_)},
                                             {"path", support::lossy_path(*e.path())},
                                             {"data_dir", std::to_string(e.data_dir_identifier_)}});
         },
     .form = support::DebugForm::Struct,
     .fields = [](const AddError& e) -> support::DebugFields {
         return {{"addr", support::quoted(e.addr_)},
                 {"server", std::to_string(e.server_identifier_)},
                 {"data_dir", std::to_string(e.data_dir_identifier_)}};
     }},
};

// ------------------------------------------------------------------ the run

support::Result<std::pair<postgres::ConnectionSettings, std::string>, EnvError> connection_config(
    const AddOptions& options) {
    postgres::ConnectionSettings settings;
    // For example, with no host option and port 5432, addr below becomes "/tmp:5432".
    settings.host = options.host.value_or("/tmp");
    settings.port = options.port;
    // The 3-second default is applied only when no_timeout is false.
    std::chrono::nanoseconds timeout = options.timeout.value_or(std::chrono::seconds(3));
    // A zero time-out is kept, not replaced. The enabled check means the translated warning text
    // is built only when warnings are logged.
    if (timeout.count() == 0 && log::enabled(log::Level::Warn)) {
        log::warn(tr("timeout_zero"));
    }
    std::string addr = settings.host + ":" + std::to_string(settings.port);
    settings.dbname = options.dbname;
    if (options.username) {
        settings.user = *options.username;
    } else {
        // USER is read only when no user name option is given. Its failure ends the whole config,
        // and run reports it as CurrentUserNotFound.
        auto user = env_text("USER");
        if (!user) {
            return support::unexpected(std::move(user).error());
        }
        settings.user = std::move(user).value();
    }
    // With no_timeout, connect_timeout keeps its default. A zero timeout given alongside it is
    // still warned about above.
    if (!options.no_timeout) {
        settings.connect_timeout = timeout;
    }
    return std::pair{std::move(settings), std::move(addr)};
}

// The list is taken by value so that each file can be moved into info in turn.
void add_to_database(DbInfo& info, std::vector<DbFile> files) {
    for (DbFile& file : files) {
        info.add(std::move(file));
    }
}

namespace {

// The data directory of a running cluster, held for the whole run, and its
// control file as it was read beneath it.
struct HeldDataDir {
    // Opened once and locked: the lock, the control file and the record
    // belong to this directory, wherever its path leads meanwhile. The lock
    // is held to the end of the run, so that the record is not changed by
    // another run between its load and its save.
    data_dir_lock::Held held;
    // This control file was read beneath the lock. It has already been checked as active, and its
    // system identifier later decides require_same_cluster.
    control_file::ControlFile control;
};

// Opens and locks the data directory `path` and reads its control file; a
// cluster that is not running is refused.
support::Result<HeldDataDir, AddError> hold_running_data_dir(const std::filesystem::path& path) {
    // The lock is taken first, so that the control file read next comes from the same directory
    // the lock holds.
    auto held = data_dir_lock::hold(path);
    if (!held) {
        return support::unexpected(AddError::lock_data_dir(std::move(held).error()));
    }
    // The control file is read through the opened directory, not by resolving `path` again.
    auto control = control_file::ControlFile::open(*held->dir);
    if (!control) {
        return support::unexpected(AddError::check_database_active(std::move(control).error()));
    }
    // A readable control file whose state is not active is a separate failure from an unreadable
    // one.
    if (!control->db_state().is_active()) {
        return support::unexpected(AddError::database_not_active());
    }
    return HeldDataDir{std::move(held).value(), std::move(control).value()};
}

// Refuses the server at `addr` unless it belongs to the cluster of the data
// directory `data_dir`: another cluster's relations would be recorded as
// files of this data directory, which may well hold files of the same numbers.
support::Result<void, AddError> require_same_cluster(postgres::Client& client, std::string addr,
                                                     const std::filesystem::path& data_dir,
                                                     const control_file::ControlFile& control) {
    auto server = postgres::get_system_identifier(client);
    if (!server) {
        return support::unexpected(AddError::client(AddError::Kind::GetSystemIdentifier, std::move(server).error()));
    }
    // On a mismatch, both identifiers and the data directory path go into the error.
    if (*server != control.system_identifier()) {
        return support::unexpected(
            AddError::other_cluster(std::move(addr), *server, data_dir, control.system_identifier()));
    }
    return {};
}

}  // namespace

support::Result<void, AddError> AddOptions::run(const std::filesystem::path& data_dir) const {
    using Kind = AddError::Kind;
    // If any later step fails, run returns early with nothing saved, because the record is written
    // only at the save below.
    auto held = hold_running_data_dir(data_dir);
    if (!held) {
        return support::unexpected(std::move(held).error());
    }

    // The record is read from the locked directory before any connection is made, so a bad record
    // file fails without server traffic.
    auto record = config::Config::load_or_new(held->held.dir);
    if (!record) {
        return support::unexpected(AddError::load_record_file(std::move(record).error()));
    }

    auto settings = connection_config(*this);
    if (!settings) {
        return support::unexpected(AddError::current_user_not_found(std::move(settings).error()));
    }
    // These are references into settings. addr is moved only once on each path: into the connect
    // error, or else into require_same_cluster.
    auto& [connection, addr] = *settings;

    auto client = postgres::connect(connection);
    if (!client) {
        return support::unexpected(AddError::connect_database(std::move(addr), std::move(client).error()));
    }
    // The cluster check comes before any database query, so relations from another cluster are
    // never added to info.
    if (auto same = require_same_cluster(*client, std::move(addr), data_dir, held->control); !same) {
        return same;
    }

    auto name = postgres::get_database_name(*client);
    if (!name) {
        return support::unexpected(AddError::client(Kind::GetDatabaseName, std::move(name).error()));
    }
    auto oid = postgres::get_database_oid(*client);
    if (!oid) {
        return support::unexpected(AddError::client(Kind::GetDatabaseOid, std::move(oid).error()));
    }

    DbInfo info = DbInfo::create(*oid, *name);
    // Tables and indexes are looked up against data_dir, while lobrefs below need only the client.
    auto tables = postgres::get_kyv_tables(*client, data_dir);
    if (!tables) {
        return support::unexpected(AddError::client(Kind::GetEncryptedTables, std::move(tables).error()));
    }
    add_to_database(info, std::move(tables).value());
    auto indexes = postgres::get_kyv_indexes(*client, data_dir);
    if (!indexes) {
        return support::unexpected(AddError::client(Kind::GetEncryptedIndexes, std::move(indexes).error()));
    }
    add_to_database(info, std::move(indexes).value());
    auto lobrefs = postgres::get_kyv_lobref(*client);
    if (!lobrefs) {
        return support::unexpected(AddError::client(Kind::GetEncryptedLobrefs, std::move(lobrefs).error()));
    }
    // The lobrefs are merged into info directly, not through add_to_database.
    info.lobrefs.insert(lobrefs->begin(), lobrefs->end());
    // This change lives only in memory until the save below, which still happens under the held
    // lock.
    record->add(std::move(info));

    // A server without the setting (or an error of this one statement)
    // leaves the recorded storage directory as it was.
    if (auto setting = postgres::get_kyv_lobref_storage_path(*client).value_or(std::nullopt)) {
        // The storage path is read from row 0, column 0. A failure to read that cell is an error,
        // unlike a failure of the query itself.
        auto path = setting->text(0, 0);
        if (!path) {
            return support::unexpected(AddError::client(Kind::GetLobrefStoragePath, std::move(path).error()));
        }
        record->lobref_storage_path = std::filesystem::path(*path);
    }

    // This writes the record. The lock in `held` is still held here and lasts until run returns.
    if (auto saved = record->save().transform_error(AddError::save_record_file); !saved) {
        return saved;
    }
    // The notice is printed only after a successful save.
    const std::string line = tr("database_added", {{"oid", *oid}, {"name", *name}}) + "\n";
    // The database is recorded already; a lost notice does not undo that.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stdout));
    // The flush result is discarded for the same reason as the write result above.
    static_cast<void>(std::fflush(stdout));
    return {};
}

}  // namespace kyv_recrypt
