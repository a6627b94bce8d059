#include "add.hpp"

#include <cstdlib>
#include <cstdio>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "logger.hpp"
#include "support/text.hpp"

namespace kyv_recrypt {
namespace {

namespace control_file = ovbx::pure::control_file;

constexpr std::string_view kind_name(AddError::Kind kind) {
    switch (kind) {
        case AddError::Kind::ConnectDatabase: return "ConnectDatabase";
        case AddError::Kind::CurrentUserNotFound: return "CurrentUserNotFound";
        case AddError::Kind::GetDatabaseName: return "GetDatabaseName";
        case AddError::Kind::GetDatabaseOid: return "GetDatabaseOid";
        case AddError::Kind::GetEncryptedTables: return "GetEncryptedTables";
        case AddError::Kind::GetEncryptedIndexes: return "GetEncryptedIndexes";
        case AddError::Kind::GetEncryptedLobrefs: return "GetEncryptedLobrefs";
        case AddError::Kind::GetLobrefStoragePath: return "GetLobrefStoragePath";
        case AddError::Kind::LoadRecordFile: return "LoadRecordFile";
        case AddError::Kind::SaveRecordFile: return "SaveRecordFile";
        case AddError::Kind::CheckDatabaseActive: return "CheckDatabaseActive";
        case AddError::Kind::DatabaseNotActive: return "DatabaseNotActive";
        case AddError::Kind::LockDataDir: return "LockDataDir";
    }
    return "";
}

constexpr std::string_view message_id(AddError::Kind kind) {
    switch (kind) {
        case AddError::Kind::ConnectDatabase: return "connection_error";
        case AddError::Kind::CurrentUserNotFound: return "current_user_not_found";
        case AddError::Kind::GetDatabaseName: return "get_database_name";
        case AddError::Kind::GetDatabaseOid: return "get_database_oid";
        case AddError::Kind::GetEncryptedTables: return "get_kyv_tables";
        case AddError::Kind::GetEncryptedIndexes: return "get_kyv_indexes";
        case AddError::Kind::GetEncryptedLobrefs: return "get_kyv_lobrefs";
        case AddError::Kind::GetLobrefStoragePath: return "get_kyv_lobref_storage_path";
        case AddError::Kind::LoadRecordFile: return "load_config";
        case AddError::Kind::SaveRecordFile: return "save_config";
        case AddError::Kind::CheckDatabaseActive: return "get_db_active_err";
        case AddError::Kind::DatabaseNotActive: return "db_not_active_err";
        case AddError::Kind::LockDataDir: break;
    }
    return "";
}

// The value of an environment variable that must be text.
support::Result<std::string, EnvError> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return support::unexpected(EnvError(EnvError::Kind::NotPresent, {}));
    // The client library would take an empty user name for the operating-system account.
    if (*value == '\0') return support::unexpected(EnvError(EnvError::Kind::Empty, {}));
    if (!support::is_valid_utf8(value)) return support::unexpected(EnvError(EnvError::Kind::NotUnicode, value));
    return std::string(value);
}

}  // namespace

// ------------------------------------------------------------------ errors

std::string EnvError::message() const {
    if (kind_ == Kind::NotPresent) return "environment variable not found";
    if (kind_ == Kind::Empty) return "environment variable is empty";
    return "environment variable was not valid unicode: " + support::quoted(support::lossy_utf8(value_));
}

std::string EnvError::debug() const {
    if (kind_ == Kind::NotPresent) return "NotPresent";
    if (kind_ == Kind::Empty) return "Empty";
    return "NotUnicode(" + support::quoted(support::lossy_utf8(value_)) + ")";
}

AddError AddError::connect_database(std::string addr, postgres::ClientError source) {
    return AddError(Kind::ConnectDatabase, std::make_shared<postgres::ClientError>(std::move(source)),
                    std::move(addr));
}

AddError AddError::current_user_not_found(EnvError source) {
    return AddError(Kind::CurrentUserNotFound, std::make_shared<EnvError>(std::move(source)));
}

AddError AddError::client(Kind kind, postgres::ClientError source) {
    return AddError(kind, std::make_shared<postgres::ClientError>(std::move(source)));
}

AddError AddError::load_record_file(config::Error source) {
    return AddError(Kind::LoadRecordFile, std::make_shared<config::Error>(std::move(source)));
}

AddError AddError::save_record_file(config::Error source) {
    return AddError(Kind::SaveRecordFile, std::make_shared<config::Error>(std::move(source)));
}

AddError AddError::check_database_active(control_file::Error source) {
    return AddError(Kind::CheckDatabaseActive, std::make_shared<control_file::Error>(std::move(source)));
}

AddError AddError::database_not_active() { return AddError(Kind::DatabaseNotActive, nullptr); }

AddError AddError::lock_data_dir(data_dir_lock::Error source) {
    return AddError(Kind::LockDataDir, std::make_shared<data_dir_lock::Error>(std::move(source)));
}

std::string AddError::message() const {
    if (kind_ == Kind::LockDataDir) return source_->message();
    std::string text = kind_ == Kind::ConnectDatabase ? tr(message_id(kind_), {{"addr", addr_}})
                                                      : tr(message_id(kind_));
    return source_ ? detail::with_cause(std::move(text), *source_) : text;
}

std::string AddError::description() const { return "AddError :: " + std::string(kind_name(kind_)); }

std::string AddError::debug() const {
    if (kind_ == Kind::DatabaseNotActive) return std::string(kind_name(kind_));
    if (kind_ == Kind::ConnectDatabase) {
        return detail::debug_struct(kind_name(kind_), {{"addr", support::quoted(addr_)}, {"source", source_->debug()}});
    }
    return detail::debug_struct(kind_name(kind_), {{"source", source_->debug()}});
}

// ------------------------------------------------------------------ the run

support::Result<std::pair<postgres::ConnectionSettings, std::string>, EnvError> connection_config(
    const AddOptions& options) {
    postgres::ConnectionSettings settings;
    settings.host = options.host.value_or("/tmp");
    settings.port = options.port;
    std::chrono::nanoseconds timeout = options.timeout.value_or(std::chrono::seconds(3));
    if (timeout.count() == 0 && log::enabled(log::Level::Warn)) {
        log::warn(tr("timeout_zero"));
    }
    std::string addr = settings.host + ":" + std::to_string(settings.port);
    settings.dbname = options.dbname;
    if (options.username) {
        settings.user = *options.username;
    } else {
        auto user = env_text("USER");
        if (!user) return support::unexpected(std::move(user).error());
        settings.user = std::move(user).value();
    }
    if (!options.no_timeout) settings.connect_timeout = timeout;
    return std::pair{std::move(settings), std::move(addr)};
}

void add_to_database(DbInfo& info, std::vector<DbFile> files) {
    for (DbFile& file : files) info.add(std::move(file));
}

support::Result<void, AddError> AddOptions::run(const std::filesystem::path& data_dir) const {
    using Kind = AddError::Kind;
    auto state = control_file::database_state(data_dir);
    if (!state) return support::unexpected(AddError::check_database_active(std::move(state).error()));
    if (!state->is_active()) return support::unexpected(AddError::database_not_active());
    // Held to the end of the run, so that the record is not changed by
    // another run between its load and its save.
    auto lock = data_dir_lock::lock_exclusive(data_dir);
    if (!lock) return support::unexpected(AddError::lock_data_dir(std::move(lock).error()));

    auto record = config::Config::load_or_new(data_dir);
    if (!record) return support::unexpected(AddError::load_record_file(std::move(record).error()));

    auto settings = connection_config(*this);
    if (!settings) return support::unexpected(AddError::current_user_not_found(std::move(settings).error()));

    auto client = postgres::connect(settings->first);
    if (!client) {
        return support::unexpected(AddError::connect_database(std::move(settings->second), std::move(client).error()));
    }

    auto name = postgres::get_database_name(*client);
    if (!name) return support::unexpected(AddError::client(Kind::GetDatabaseName, std::move(name).error()));
    auto oid = postgres::get_database_oid(*client);
    if (!oid) return support::unexpected(AddError::client(Kind::GetDatabaseOid, std::move(oid).error()));

    DbInfo info = DbInfo::create(*oid, *name);
    auto tables = postgres::get_kyv_tables(*client, data_dir);
    if (!tables) return support::unexpected(AddError::client(Kind::GetEncryptedTables, std::move(tables).error()));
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
    info.lobrefs.insert(lobrefs->begin(), lobrefs->end());
    record->add(std::move(info));

    // A server without the setting (or an error of this one statement)
    // leaves the recorded storage directory as it was.
    if (auto storage = postgres::get_kyv_lobref_storage_path(*client); storage && storage->has_value()) {
        auto path = (*storage)->text(0, 0);
        if (!path) {
            return support::unexpected(AddError::client(Kind::GetLobrefStoragePath, std::move(path).error()));
        }
        record->lobref_storage_path = std::filesystem::path(*path);
    }

    if (auto saved = record->save(); !saved) {
        return support::unexpected(AddError::save_record_file(std::move(saved).error()));
    }
    const std::string line = tr("database_added", {{"oid", *oid}, {"name", *name}}) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace kyv_recrypt
