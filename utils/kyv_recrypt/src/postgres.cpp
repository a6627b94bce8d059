/*
 * A small client over libpq. connect opens a plain, password-less connection within an optional
 * deadline. Client runs single statements and returns Rows, and Rows reads one typed cell at a
 * time after checking the column, row, type and NULL. The libpq handles are held through
 * LibpqOwner, so a PGresult is cleared when its Rows goes and a PGconn is finished when its Client
 * goes. The query helpers at the end read the database's name, oid and system identifier, the
 * oid/path pairs of tables and indexes, and lobref UUIDs; each helper fails on the first bad cell,
 * with a ClientError text.
 */
#include "postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "logger.hpp"
#include "support/number.hpp"
#include "support/text.hpp"

// clear_client_environment walks the process environment through this pointer.
extern char** environ;

namespace kyv_recrypt::postgres {
namespace {

// Type OIDs of the server's built-in types that are read.
constexpr unsigned kNameType = 19;
constexpr unsigned kInt8Type = 20;
constexpr unsigned kTextType = 25;
constexpr unsigned kOidType = 26;
// unknown is the type the server gives an untyped literal, so Rows::text accepts it as well.
constexpr unsigned kUnknownType = 705;
constexpr unsigned kBpcharType = 1042;
constexpr unsigned kVarcharType = 1043;
constexpr unsigned kUuidType = 2950;

// The client's text on one line: its line ends (and the tab that indents a
// hint) become a blank, and the final line end goes.
std::string trimmed(const char* text) {
    // For example, "bad\n\tHINT: x\n" becomes "bad HINT: x": each line feed turns into a blank, a
    // tab right after it is skipped, and the blank left by the final line feed is dropped.
    std::string out;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == '\n') {
            out += ' ';
            // c[1] always exists here, because at least the terminator follows a line feed.
            if (c[1] == '\t') {
                ++c;
            }
        } else {
            out += *c;
        }
    }
    // This also drops any blanks that the text itself ended with, not only the one left by the
    // final line feed.
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

ClientError connection_error(PGconn* conn) {
    std::string text = trimmed(PQerrorMessage(conn));
    // libpq may report no text, so a fixed message keeps the error from being empty.
    return ClientError(text.empty() ? "connection failed" : std::move(text));
}

// libpq takes defaults for every setting that is not given from PG*
// environment variables (a password, a password file, a service file, TLS
// and other options). The program's own variables have been read by now;
// none of them may reach the connection unseen.
void clear_client_environment() {
    // The names are collected first and unset afterwards, because unsetenv changes environ while
    // the loop would still be walking it.
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("PG")) {
            // The name is everything before "=", and an entry without "=" is taken whole. Any
            // variable starting with "PG" matches, not only the ones libpq reads.
            names.emplace_back(variable.substr(0, variable.find('=')));
        }
    }
    for (const auto& name : names) {
        ::unsetenv(name.c_str());
    }
}

// Server notices reach the log as debug records.
void log_notice(void*, const char* message) {
    // The level is checked first, so trimmed makes its copy only when the record will actually be
    // written.
    if (log::enabled(log::Level::Debug)) {
        log::debug(trimmed(message));
    }
}

// Waits until the connection's socket is ready for `events`, at most until
// `deadline`: true when ready, false on time-out.
support::Result<bool, ClientError> wait_socket(PGconn* conn, short events,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    pollfd fd{PQsocket(conn), events, 0};
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            // ceil rounds up, so the wait never ends early. For example, 0.4 ms left becomes 1 ms,
            // not 0 ms, which would make poll return at once and spin.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            // The cap of 2^30 ms keeps the count inside int; a longer wait simply polls again.
            timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        }
        const int n = ::poll(&fd, 1, timeout_ms);
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            continue;  // the deadline decides on the next turn
        }
        // When a signal interrupts poll, the loop retries with the time left worked out again. Any
        // other failure ends the wait with the system's error text.
        if (errno != EINTR) {
            return support::unexpected(ClientError(detail::cause_text(support::IoError::last())));
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ errors

const ClientError::Members ClientError::kMembers = {
    {.name = "Db", .message = [](const ClientError& e) { return e.text_; }},
};

// Debug output shows a struct named "Error" whose message field is the quoted text.
std::string ClientError::debug() const { return support::debug_struct("Error", {{"message", support::quoted(text_)}}); }

// ------------------------------------------------------------------ Rows

// A libpq object of type T, released by `Release` when the owner goes.
template <class T, void (*Release)(T*)>
struct LibpqOwner {
    // The destructor calls Release even on a null handle; PQclear and PQfinish both accept null.
    explicit LibpqOwner(T* owned) noexcept : handle(owned) {}
    // Copying is deleted so each handle has exactly one owner and is released exactly once.
    LibpqOwner(const LibpqOwner&) = delete;
    LibpqOwner& operator=(const LibpqOwner&) = delete;
    ~LibpqOwner() { Release(handle); }

    T* handle;
};

// Rows holds this owner through a unique_ptr, so moving Rows moves the PGresult without clearing
// it.
struct Rows::Result : LibpqOwner<PGresult, PQclear> {
    using LibpqOwner::LibpqOwner;
};

Rows::Rows(std::unique_ptr<Result> result) noexcept : result_(std::move(result)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

std::size_t Rows::size() const noexcept { return static_cast<std::size_t>(PQntuples(result_->handle)); }

// These are the checks shared by every typed reader. The result is a view of libpq's text for the
// cell and is only valid while this Rows lives.
support::Result<std::string_view, ClientError> Rows::raw(std::size_t row, std::size_t column,
                                                         std::initializer_list<unsigned> types,
                                                         std::string_view expected) const {
    PGresult* res = result_->handle;
    const std::string prefix = "error deserializing column " + std::to_string(column) + ": ";
    // The column is checked before the row, so a bad column is reported even when the result has
    // no rows.
    if (column >= static_cast<std::size_t>(PQnfields(res))) {
        return support::unexpected(ClientError("invalid column " + std::to_string(column)));
    }
    if (row >= size()) {
        return support::unexpected(ClientError("invalid row " + std::to_string(row)));
    }
    // Both casts to int fit, since each number has just been checked against one of libpq's int
    // counts.
    const int r = static_cast<int>(row);
    const int c = static_cast<int>(column);
    const unsigned type = PQftype(res, c);
    bool accepted = false;
    // A linear scan is enough, as each reader passes at most five OIDs.
    for (const unsigned t : types) {
        accepted = accepted || t == type;
    }
    if (!accepted) {
        return support::unexpected(ClientError(prefix + "cannot read a value of the type with OID " +
                                               std::to_string(type) + " as " + std::string(expected)));
    }
    if (PQgetisnull(res, r, c) != 0) {
        return support::unexpected(ClientError(prefix + "a Postgres value was `NULL`"));
    }
    return std::string_view(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
}

support::Result<std::string, ClientError> Rows::text(std::size_t row, std::size_t column) const {
    // Any of the string-like types is accepted, and the text must then be valid UTF-8. connect
    // asks for UTF8 as the client encoding.
    auto value = raw(row, column, {kTextType, kVarcharType, kBpcharType, kNameType, kUnknownType}, "text");
    if (!value) {
        return support::unexpected(std::move(value).error());
    }
    if (!support::is_valid_utf8(*value)) {
        return support::unexpected(
            ClientError("error deserializing column " + std::to_string(column) + ": invalid UTF-8"));
    }
    return std::string(*value);
}

support::Result<std::uint32_t, ClientError> Rows::oid(std::size_t row, std::size_t column) const {
    auto value = raw(row, column, {kOidType}, "oid");
    if (!value) {
        return support::unexpected(std::move(value).error());
    }
    // Text that parse_decimal cannot read as a uint32 is reported quoted, after the column prefix.
    const auto number = support::parse_decimal<std::uint32_t>(*value);
    if (!number) {
        return support::unexpected(ClientError("error deserializing column " + std::to_string(column) +
                                               ": invalid oid " + support::quoted(*value)));
    }
    return *number;
}

support::Result<std::int64_t, ClientError> Rows::bigint(std::size_t row, std::size_t column) const {
    auto value = raw(row, column, {kInt8Type}, "bigint");
    if (!value) {
        return support::unexpected(std::move(value).error());
    }
    // "-" and the magnitude, at most 2^63 for a negative number.
    const bool negative = value->starts_with('-');
    // The largest magnitude is 2^63 with a minus sign and 2^63-1 without one. So
    // "-9223372036854775808" is accepted, while "9223372036854775808" is refused.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
    const auto magnitude =
        support::parse_decimal<std::uint64_t>(value->substr(negative ? 1 : 0), {}, negative ? kLargest + 1 : kLargest);
    // A negative magnitude of 2^63 becomes 2^63 again after 0 minus it, and that is INT64_MIN once
    // cast.
    if (!magnitude) {
        return support::unexpected(ClientError("error deserializing column " + std::to_string(column) +
                                               ": invalid bigint " + support::quoted(*value)));
    }
    // A negative number: the magnitude negated modulo 2^64, its two's complement.
    return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

support::Result<Uuid, ClientError> Rows::uuid(std::size_t row, std::size_t column) const {
    auto value = raw(row, column, {kUuidType}, "uuid");
    if (!value) {
        return support::unexpected(std::move(value).error());
    }
    // The text from Uuid::parse follows the column prefix unchanged.
    auto uuid = Uuid::parse(*value);
    if (!uuid) {
        return support::unexpected(
            ClientError("error deserializing column " + std::to_string(column) + ": " + uuid.error()));
    }
    return *uuid;
}

// ------------------------------------------------------------------ Client

struct Client::Connection : LibpqOwner<PGconn, PQfinish> {
    using LibpqOwner::LibpqOwner;

    // The broken connection has been logged once.
    bool broken_reported = false;
};

Client::Client(std::unique_ptr<Connection> connection) noexcept : connection_(std::move(connection)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// PQexecParams with no parameters runs at most one statement. Its result is owned at once, so it
// is cleared on every return path, including the error paths below. A row-returning result and a
// command result both count as success.
support::Result<Rows, ClientError> Client::query(std::string_view sql) {
    PGconn* conn = connection_->handle;
    const std::string text(sql);
    PGresult* res = PQexecParams(conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    auto owner = std::make_unique<Rows::Result>(res);
    // A null result from libpq is treated as a fatal error; its text then comes from the
    // connection.
    const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        return Rows(std::move(owner));
    }
    std::string message;
    const char* severity = res != nullptr ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
    const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // The message reads "<severity>: <primary>", for example "ERROR: relation x does not exist".
    // Without a primary field, the connection's error text is used instead.
    if (primary != nullptr) {
        message = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
    } else {
        message = connection_error(conn).message();
    }
    // Only the first failure on a dead connection is logged. Later queries still return their own
    // errors, but nothing more is logged.
    if (PQstatus(conn) == CONNECTION_BAD && !connection_->broken_reported) {
        // The connection is gone; say so once, as its own log line.
        connection_->broken_reported = true;
        if (log::enabled(log::Level::Error)) {
            log::error(tr("connection_error_thread") + ": " + message);
        }
    }
    return support::unexpected(ClientError(std::move(message)));
}

// Any row count other than exactly one is an error; query's own errors pass through unchanged.
support::Result<Rows, ClientError> Client::query_one(std::string_view sql) {
    auto rows = query(sql);
    if (rows && rows->size() != 1) {
        return support::unexpected(ClientError("query returned an unexpected number of rows"));
    }
    return rows;
}

// Zero rows gives an empty optional, one row gives the rows, and more than one row is an error.
support::Result<std::optional<Rows>, ClientError> Client::query_opt(std::string_view sql) {
    auto rows = query(sql);
    if (!rows) {
        return support::unexpected(std::move(rows).error());
    }
    if (rows->size() > 1) {
        return support::unexpected(ClientError("query returned an unexpected number of rows"));
    }
    if (rows->size() == 0) {
        return std::optional<Rows>();
    }
    return std::optional<Rows>(std::move(rows).value());
}

support::Result<Client, ClientError> connect(const ConnectionSettings& settings) {
    // The client library reads an empty value as its default, a host with a
    // comma as a list and one beginning with "@" as an abstract socket; the
    // command line refuses them, and so does this.
    if (settings.host.empty() || settings.host.find(',') != std::string::npos || settings.host.front() == '@') {
        return support::unexpected(
            ClientError("not one host name or socket directory: " + support::quoted(settings.host)));
    }
    if (settings.user.empty()) {
        return support::unexpected(ClientError("empty user name"));
    }
    // dbname may be absent, in which case no dbname key is passed; but when it is present it must
    // not be empty.
    if (settings.dbname && settings.dbname->empty()) {
        return support::unexpected(ClientError("empty database name"));
    }
    // This runs before PQconnectStartParams, which is where libpq reads the environment for
    // defaults.
    clear_client_environment();
    // port must outlive the connection start, because values points at its c_str.
    const std::string port = std::to_string(settings.port);
    std::vector<const char*> keys{"host", "port", "user"};
    std::vector<const char*> values{settings.host.c_str(), port.c_str(), settings.user.c_str()};
    if (settings.dbname) {
        keys.push_back("dbname");
        values.push_back(settings.dbname->c_str());
    }
    // A plain connection, never a password: no TLS, no GSS encryption, and a
    // password file that cannot exist (a path below a device file).
    for (const auto& [key, value] : {std::pair{"sslmode", "disable"}, std::pair{"gssencmode", "disable"},
                                     std::pair{"passfile", "/dev/null/kyv_recrypt-no-password-file"},
                                     // Text values are read as UTF-8.
                                     std::pair{"client_encoding", "UTF8"}}) {
        keys.push_back(key);
        values.push_back(value);
    }
    // Both arrays end with a null entry, the terminator PQconnectStartParams looks for.
    keys.push_back(nullptr);
    values.push_back(nullptr);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (settings.connect_timeout) {
        // A time-out beyond the clock's range waits as long as the clock goes.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const Clock::duration timeout = std::chrono::duration_cast<Clock::duration>(
            std::max(*settings.connect_timeout, std::chrono::nanoseconds(0)));
        // A negative time-out is first clamped to zero. The sum is formed only when it cannot pass
        // time_point::max; otherwise the deadline saturates, as with a time-out of
        // nanoseconds::max.
        deadline = timeout < Clock::time_point::max() - now ? now + timeout : Clock::time_point::max();
    }
    // The last argument 0 stops dbname from being read as a connection string, so only the keys
    // given here apply.
    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
    if (raw == nullptr) {
        return support::unexpected(ClientError("out of memory"));
    }
    auto connection = std::make_unique<Client::Connection>(raw);
    // Some failures are known right after the start; their text comes from libpq.
    if (PQstatus(raw) == CONNECTION_BAD) {
        return support::unexpected(connection_error(raw));
    }
    // The processor is set before the handshake, so notices sent while connecting also reach the
    // debug log.
    PQsetNoticeProcessor(raw, log_notice, nullptr);

    // The state starts as WRITING because libpq's polling protocol begins by waiting for a
    // writable socket. After that, each PQconnectPoll result chooses the next wait.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            return support::unexpected(connection_error(raw));
        }
        auto ready = wait_socket(raw, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (!ready) {
            return support::unexpected(std::move(ready).error());
        }
        // false from wait_socket means the deadline passed before the socket was ready.
        if (!*ready) {
            return support::unexpected(ClientError("timeout expired"));
        }
        state = PQconnectPoll(raw);
    }
    // The Client takes ownership before the session statements, so if one of them fails the
    // connection is still finished.
    Client client(std::move(connection));
    // Both statements must succeed before the client is returned.
    for (const std::string_view statement : {sql::kEmptySearchPath, sql::kRowSecurityOff}) {
        if (auto r = client.query(statement); !r) {
            return support::unexpected(std::move(r).error());
        }
    }
    return client;
}

// ------------------------------------------------------------------ queries

support::Result<std::string, ClientError> get_database_name(Client& client) {
    auto rows = client.query_one(sql::kDatabaseName);
    if (!rows) {
        return support::unexpected(std::move(rows).error());
    }
    return rows->text(0, 0);
}

// The identifier is an unsigned 64-bit value that arrives as a bigint. The cast keeps the bits,
// so, for example, -1 becomes 2^64-1.
support::Result<std::uint64_t, ClientError> get_system_identifier(Client& client) {
    auto rows = client.query_one(sql::kSystemIdentifier);
    if (!rows) {
        return support::unexpected(std::move(rows).error());
    }
    // The bits of the unsigned number, which the server hands out as they are.
    return rows->bigint(0, 0).transform([](std::int64_t shown) { return static_cast<std::uint64_t>(shown); });
}

support::Result<std::uint32_t, ClientError> get_database_oid(Client& client) {
    auto rows = client.query_one(sql::kDatabaseOid);
    if (!rows) {
        return support::unexpected(std::move(rows).error());
    }
    return rows->oid(0, 0);
}

// Column 0 is an oid and column 1 is a path joined to data_dir; an absolute path would replace
// data_dir. The first bad row fails the whole list.
support::Result<std::vector<DbFile>, ClientError> dbfiles_from_rows_oid_path(const Rows& rows,
                                                                             const std::filesystem::path& data_dir) {
    std::vector<DbFile> files;
    files.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto oid = rows.oid(i, 0);
        if (!oid) {
            return support::unexpected(std::move(oid).error());
        }
        auto path = rows.text(i, 1);
        if (!path) {
            return support::unexpected(std::move(path).error());
        }
        files.push_back(DbFile{*oid, data_dir / *path});
    }
    return files;
}

support::Result<std::vector<DbFile>, ClientError> get_kyv_tables(Client& client,
                                                                 const std::filesystem::path& data_dir) {
    // and_then runs the conversion only when the query succeeded; otherwise the query's error is
    // returned.
    return client.query(sql::kKyvTables).and_then([&](const Rows& rows) {
        return dbfiles_from_rows_oid_path(rows, data_dir);
    });
}

support::Result<std::vector<DbFile>, ClientError> get_kyv_indexes(Client& client,
                                                                  const std::filesystem::path& data_dir) {
    return client.query(sql::kKyvIndexes).and_then([&](const Rows& rows) {
        return dbfiles_from_rows_oid_path(rows, data_dir);
    });
}

// Quotes are doubled and the whole text is wrapped in quotes, so any text becomes one quoted
// identifier; for example, a"b becomes "a""b".
std::string escape_identifier(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

ColumnInfo ColumnInfo::create(std::string_view column, std::string_view schema, std::string_view relation) {
    // The schema and the relation are quoted separately, so a dot inside either name stays part of
    // that name.
    return ColumnInfo{escape_identifier(column), escape_identifier(schema) + "." + escape_identifier(relation)};
}

std::string ColumnInfo::uuid_query() const {
    // For example, column c of table s.t gives: select "c"::uuid from "s"."t" where
    // kyv_mode("c")=1;
    return "select " + column + "::uuid from " + table + " where kyv_mode(" + column + ")=1;";
}

support::Result<std::vector<ColumnInfo>, ClientError> lobref_get_columns(Client& client) {
    auto extension = client.query(sql::kLobrefExtension);
    if (!extension) {
        return support::unexpected(std::move(extension).error());
    }
    std::vector<ColumnInfo> columns;
    // When the extension query returns no rows, the column query is skipped and the list is empty.
    if (extension->size() == 0) {
        return columns;
    }
    auto rows = client.query(sql::kLobrefColumns);
    if (!rows) {
        return support::unexpected(std::move(rows).error());
    }
    for (std::size_t i = 0; i < rows->size(); ++i) {
        auto column = rows->text(i, 0);
        if (!column) {
            return support::unexpected(std::move(column).error());
        }
        auto schema = rows->text(i, 1);
        if (!schema) {
            return support::unexpected(std::move(schema).error());
        }
        auto relation = rows->text(i, 2);
        if (!relation) {
            return support::unexpected(std::move(relation).error());
        }
        columns.push_back(ColumnInfo::create(*column, *schema, *relation));
    }
    return columns;
}

support::Result<std::vector<Uuid>, ClientError> get_kyv_lobref(Client& client) {
    auto columns = lobref_get_columns(client);
    if (!columns) {
        return support::unexpected(std::move(columns).error());
    }
    std::vector<Uuid> uuids;
    // One query runs per column. The UUIDs of all columns are appended in column order, and
    // duplicates are kept.
    for (const ColumnInfo& info : *columns) {
        auto rows = client.query(info.uuid_query());
        if (!rows) {
            return support::unexpected(std::move(rows).error());
        }
        for (std::size_t i = 0; i < rows->size(); ++i) {
            auto uuid = rows->uuid(i, 0);
            if (!uuid) {
                return support::unexpected(std::move(uuid).error());
            }
            uuids.push_back(*uuid);
        }
    }
    return uuids;
}

support::Result<std::optional<Rows>, ClientError> get_kyv_lobref_storage_path(Client& client) {
    // No row gives an empty optional, and more than one row is an error.
    return client.query_opt(sql::kLobrefStoragePath);
}

}  // namespace kyv_recrypt::postgres
