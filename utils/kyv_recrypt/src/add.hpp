// The subcommand `add`: records one database of the running cluster.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "data_dir_lock.hpp"
#include "db_info.hpp"
#include "options.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "postgres.hpp"
#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

// The failure to read an environment variable.
class EnvError final : public support::Error {
public:
    enum class Kind { NotPresent, NotUnicode, Empty };
    EnvError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

    Kind kind() const noexcept { return kind_; }

    std::string message() const override;
    std::string debug() const override;
    std::string description() const override { return "VarError"; }

private:
    Kind kind_;
    std::string value_;
};

class AddError final : public support::Error {
public:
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
    };

    static AddError connect_database(std::string addr, postgres::ClientError source);
    static AddError current_user_not_found(EnvError source);
    // One of the members whose cause is a client error.
    static AddError client(Kind kind, postgres::ClientError source);
    static AddError load_record_file(config::Error source);
    static AddError save_record_file(config::Error source);
    static AddError check_database_active(ovbx::pure::control_file::Error source);
    static AddError database_not_active();
    static AddError lock_data_dir(data_dir_lock::Error source);

    Kind kind() const noexcept { return kind_; }
    const std::string& addr() const noexcept { return addr_; }

    // The catalog text of the member, ": " and the cause's text;
    // LockDataDir: the cause's text alone.
    std::string message() const override;
    const support::Error* source() const override { return source_.get(); }
    std::string debug() const override;
    std::string description() const override;

private:
    AddError(Kind kind, std::shared_ptr<const support::Error> source, std::string addr = {})
        : kind_(kind), addr_(std::move(addr)), source_(std::move(source)) {}

    Kind kind_;
    std::string addr_;
    std::shared_ptr<const support::Error> source_;
};

// The client settings for the options and the address text ("host:port"
// for messages), or the failure to find the user name. A zero time-out is
// kept, with a warning in the log.
support::Result<std::pair<postgres::ConnectionSettings, std::string>, EnvError> connection_config(
    const AddOptions& options);

// Hands every file of the list, in order, to DbInfo::add.
void add_to_database(DbInfo& info, std::vector<DbFile> files);

}  // namespace kyv_recrypt
