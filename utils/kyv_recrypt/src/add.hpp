// The subcommand `add`: records one database of the running cluster.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "data_dir_lock.hpp"
#include "db_info.hpp"
#include "options.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "postgres.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

// The failure to read an environment variable.
class EnvError final : public support::ModuleError<EnvError> {
public:
    static constexpr std::string_view kTypeName = "VarError";
    enum class Kind { NotPresent, NotUnicode, Empty };
    EnvError(Kind kind, std::string value) : ModuleError(kind), value_(std::move(value)) {}

    // Named after the standard library's own type, without a member.
    std::string description() const override { return "VarError"; }

private:
    friend ModuleError;
    static const Members kMembers;

    std::string value_;
};

class AddError final : public support::ModuleError<AddError> {
public:
    static constexpr std::string_view kTypeName = "AddError";
    enum class Kind {
        ConnectDatabase,       // addr, source: client error
        CurrentUserNotFound,   // source: EnvError
        GetDatabaseName,       // source: client error
        GetDatabaseOid,        // source: client error
        GetEncryptedTables,    // source: client error
        GetEncryptedIndexes,   // source: client error
        GetEncryptedLobrefs,   // source: client error
        GetLobrefStoragePath,  // source: client error
        LoadRecordFile,        // source: config::Error
        SaveRecordFile,        // source: config::Error
        CheckDatabaseActive,   // source: control-file error
        DatabaseNotActive,     // no fields
        LockDataDir,           // source: data_dir_lock::Error (its text alone)
        GetSystemIdentifier,   // source: client error
        OtherCluster,          // addr, path (the data directory), server, data_dir: the two system identifiers
    };

    static AddError connect_database(std::string addr, postgres::ClientError source) {
        AddError e(Kind::ConnectDatabase, std::move(source));
        e.addr_ = std::move(addr);
        return e;
    }
    static AddError current_user_not_found(EnvError source) {
        return AddError(Kind::CurrentUserNotFound, std::move(source));
    }
    // One of the members whose cause is a client error.
    static AddError client(Kind kind, postgres::ClientError source) { return AddError(kind, std::move(source)); }
    static AddError load_record_file(config::Error source) { return AddError(Kind::LoadRecordFile, std::move(source)); }
    static AddError save_record_file(config::Error source) { return AddError(Kind::SaveRecordFile, std::move(source)); }
    static AddError check_database_active(ovbx::pure::control_file::Error source) {
        return AddError(Kind::CheckDatabaseActive, std::move(source));
    }
    static AddError database_not_active() { return AddError(Kind::DatabaseNotActive); }
    static AddError lock_data_dir(data_dir_lock::Error source) {
        return AddError(Kind::LockDataDir, std::move(source));
    }
    // The server at `addr` reports system identifier `server`; the control
    // file of the data directory `data_dir` holds `data_dir_identifier`.
    static AddError other_cluster(std::string addr, std::uint64_t server, std::filesystem::path data_dir,
                                  std::uint64_t data_dir_identifier) {
        AddError e(Kind::OtherCluster, std::move(data_dir));
        e.addr_ = std::move(addr);
        e.server_identifier_ = server;
        e.data_dir_identifier_ = data_dir_identifier;
        return e;
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::string addr_;
    std::uint64_t server_identifier_ = 0;
    std::uint64_t data_dir_identifier_ = 0;
};

// The client settings for the options and the address text ("host:port"
// for messages), or the failure to find the user name. A zero time-out is
// kept, with a warning in the log.
support::Result<std::pair<postgres::ConnectionSettings, std::string>, EnvError> connection_config(
    const AddOptions& options);

// Hands every file of the list, in order, to DbInfo::add.
void add_to_database(DbInfo& info, std::vector<DbFile> files);

}  // namespace kyv_recrypt
