// Everything kyv_recrypt says to the running database server: one plain
// connection (no TLS, never a password) and one statement per catalog
// question of `add`. Statements run one after another on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_info.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "uuid.hpp"

namespace kyv_recrypt::postgres {

// The client's error: its description of a failed connection, a failed
// statement, an unexpected row count or a value that cannot be read.
class ClientError final : public support::ModuleError<ClientError> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind { Db };

    explicit ClientError(std::string text) : ModuleError(Kind::Db), text_(std::move(text)) {}

    // Named after the client library's own type: Error { message: "..." }.
    std::string debug() const override;

private:
    friend ModuleError;
    static const Members kMembers;

    std::string text_;
};

struct ConnectionSettings {
    // A host name or address, or (beginning with "/") the directory of the
    // server's Unix-domain socket ".s.PGSQL.<port>".
    std::string host;
    std::uint16_t port = 5432;
    std::string user;
    std::optional<std::string> dbname;
    // Bounds the whole establishment of the connection; none: no bound.
    std::optional<std::chrono::nanoseconds> connect_timeout;
};

class Client;

// The rows of one statement's result; values are read by column index.
class Rows {
public:
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    std::size_t size() const noexcept;

    // Any of the server's text-like types (text, varchar, char, name).
    support::Result<std::string, ClientError> text(std::size_t row, std::size_t column) const;
    // The type oid only.
    support::Result<std::uint32_t, ClientError> oid(std::size_t row, std::size_t column) const;
    // The type bigint only.
    support::Result<std::int64_t, ClientError> bigint(std::size_t row, std::size_t column) const;
    // The type uuid only.
    support::Result<Uuid, ClientError> uuid(std::size_t row, std::size_t column) const;

private:
    friend class Client;
    struct Result;
    explicit Rows(std::unique_ptr<Result> result) noexcept;
    // The raw text of a non-NULL value of one of `types`.
    support::Result<std::string_view, ClientError> raw(std::size_t row, std::size_t column,
                                                       std::initializer_list<unsigned> types,
                                                       std::string_view expected) const;

    std::unique_ptr<Result> result_;
};

// One open connection; released (and so closed) with the object.
class Client {
public:
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends one parameterless statement and waits for all its rows.
    support::Result<Rows, ClientError> query(std::string_view sql);
    // The same, for a statement that must give exactly one row.
    support::Result<Rows, ClientError> query_one(std::string_view sql);
    // The same, for a statement that gives no row or one row.
    support::Result<std::optional<Rows>, ClientError> query_opt(std::string_view sql);

private:
    friend support::Result<Client, ClientError> connect(const ConnectionSettings& settings);
    struct Connection;
    explicit Client(std::unique_ptr<Connection> connection) noexcept;

    std::unique_ptr<Connection> connection_;
};

// Connects with exactly the given settings: plain connection (no TLS, no
// GSS encryption), no password from anywhere (no password file, and the
// client library's PG* environment variables are cleared first). Then sets
// the session up so that no statement runs code a database user wrote
// (sql::empty_search_path, sql::row_security_off).
support::Result<Client, ClientError> connect(const ConnectionSettings& settings);

support::Result<std::string, ClientError> get_database_name(Client& client);
// The system identifier of the server's cluster, as its control file holds it.
support::Result<std::uint64_t, ClientError> get_system_identifier(Client& client);
support::Result<std::uint32_t, ClientError> get_database_oid(Client& client);
// The relation OIDs and main-file paths (joined to `data_dir`) of the
// server's encrypted tables and indexes.
support::Result<std::vector<DbFile>, ClientError> get_kyv_tables(Client& client, const std::filesystem::path& data_dir);
support::Result<std::vector<DbFile>, ClientError> get_kyv_indexes(Client& client,
                                                                  const std::filesystem::path& data_dir);
// The UUIDs of all encrypted lobref values, in server order (duplicates possible).
support::Result<std::vector<Uuid>, ClientError> get_kyv_lobref(Client& client);
// The row of the lobref storage setting, if the server gave one.
support::Result<std::optional<Rows>, ClientError> get_kyv_lobref_storage_path(Client& client);

// Rows of (oid, relative path) as DbFile values; the first unreadable row fails the whole list.
support::Result<std::vector<DbFile>, ClientError> dbfiles_from_rows_oid_path(const Rows& rows,
                                                                             const std::filesystem::path& data_dir);

// `text` as an SQL identifier: double quotes doubled, the whole in double quotes.
std::string escape_identifier(std::string_view text);

// One column of the lobref type, ready to stand in SQL text.
struct ColumnInfo {
    // The quoted column name.
    std::string column;
    // The quoted schema name, ".", the quoted relation name.
    std::string table;

    static ColumnInfo create(std::string_view column, std::string_view schema, std::string_view relation);
    // The statement that lists the UUIDs of the column's encrypted values.
    std::string uuid_query() const;
};

// The lobref columns of the database; none without the lobref extension.
support::Result<std::vector<ColumnInfo>, ClientError> lobref_get_columns(Client& client);

// The statement texts, as sent.
namespace sql {
inline constexpr std::string_view kDatabaseName = "select current_database();";
inline constexpr std::string_view kDatabaseOid = "select oid from pg_database where datname = current_database();";
// A bigint: the server shows the unsigned identifier as signed.
inline constexpr std::string_view kSystemIdentifier = "select system_identifier from pg_catalog.pg_control_system();";
inline constexpr std::string_view kKyvTables =
    "select ovb_get_kyv_tables(), pg_relation_filepath(ovb_get_kyv_tables());";
inline constexpr std::string_view kKyvIndexes =
    "select ovb_get_kyv_indexes(), pg_relation_filepath(ovb_get_kyv_indexes());";
inline constexpr std::string_view kLobrefExtension =
    "select extname from pg_catalog.pg_extension where extname='lobref'";
// The columns of the lobref extension's own type (not of a type that a user
// named so) in relations that store rows: tables, partitions and
// materialized views, but no temporary table of another session, view,
// index, composite type or foreign table, where a select could run code or fail.
inline constexpr std::string_view kLobrefColumns =
    "select a.attname, n.nspname, c.relname\n"
    "    from pg_catalog.pg_attribute a, pg_catalog.pg_class c, pg_catalog.pg_namespace n\n"
    "    where atttypid in (select t.oid from pg_catalog.pg_type t, pg_catalog.pg_depend d,\n"
    "    pg_catalog.pg_extension e where lower(t.typname)='lobref' and t.typcategory='U'\n"
    "    and d.classid='pg_catalog.pg_type'::pg_catalog.regclass and d.objid=t.oid and d.objsubid=0\n"
    "    and d.refclassid='pg_catalog.pg_extension'::pg_catalog.regclass and d.refobjid=e.oid\n"
    "    and d.deptype='e' and e.extname='lobref')\n"
    "    and c.oid = a.attrelid and n.oid = c.relnamespace\n"
    "    and c.relkind in ('r', 'm') and c.relpersistence <> 't' and a.attnum > 0 and not a.attisdropped";
inline constexpr std::string_view kLobrefStoragePath = "select current_setting('lobref.filesystem_storage_path');";
// Sent right after connecting: names that the statements do not qualify
// resolve in pg_catalog alone, where the server keeps its own functions, and
// no row-security policy (code that a table's owner wrote) runs; a table
// under a policy fails its select instead.
inline constexpr std::string_view kEmptySearchPath = "SELECT pg_catalog.set_config('search_path', '', false)";
inline constexpr std::string_view kRowSecurityOff = "SET row_security = off";
}  // namespace sql

}  // namespace kyv_recrypt::postgres
