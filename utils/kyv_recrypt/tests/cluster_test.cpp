// kyv_recrypt against a real PostgreSQL 15 cluster: `add` while it runs, with
// the server functions, the lobref type, extension row and storage setting
// made by the fixture below; then `recrypt` once it is stopped, checked page
// by page against the plug-in loaded with dlopen.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "config.hpp"
#include "process_support.hpp"
#include "support/lock.hpp"
#include "testing/pg_cluster.hpp"

namespace {

using namespace recrypt_test;
using kyv_recrypt::Uuid;
using testing_support::PgCluster;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// fill gives the first three mode 1 in kyv_lobref_modes and plain_value mode 0; docs holds
// encrypted_a twice.
const std::string encrypted_a = "00112233-4455-6677-8899-aabbccddeeff";
const std::string encrypted_b = "a0000000-0000-4000-8000-000000000001";
const std::string encrypted_hostile = "b0000000-0000-4000-8000-000000000002";
const std::string plain_value = "c0000000-0000-4000-8000-000000000003";

// What the server of an encrypted cluster offers, made with plain SQL: the
// functions that list the encrypted relations (from the table kyv_list),
// the lobref type (a domain over uuid, category U) as a member of the lobref
// extension (a row in pg_extension), kyv_mode (from the table
// kyv_lobref_modes) and the storage setting of the database. The server's
// functions live in pg_catalog, as a server's own functions do.
void install_server_side(const PgCluster& cluster, const std::string& db, const fs::path& storage) {
    // kyv_mode falls back to 0 through coalesce for an id missing from kyv_lobref_modes. The
    // notice raised by ovb_get_kyv_tables is what the verbose run later looks for in the output.
    cluster.psql(R"sql(
        create table public.kyv_list(rel regclass, is_index bool);
        create function pg_catalog.ovb_get_kyv_tables() returns setof oid language plpgsql as $$
        begin
            raise notice 'listing encrypted tables';
            return query select rel::oid from public.kyv_list where not is_index;
        end $$;
        create function pg_catalog.ovb_get_kyv_indexes() returns setof oid language sql as
            $$ select rel::oid from public.kyv_list where is_index $$;
        create domain public.lobref as uuid;
        create table public.kyv_lobref_modes(id uuid primary key, mode int);
        create function pg_catalog.kyv_mode(public.lobref) returns int language sql as
            $$ select coalesce((select mode from public.kyv_lobref_modes where id = $1), 0) $$;
    )sql",
                 db);
    // The pg_extension row is written straight into the catalog, which allow_system_table_mods
    // permits in this session; the row must exist before the next statement can name the
    // extension.
    cluster.psql(
        "set allow_system_table_mods = on; insert into pg_catalog.pg_extension "
        "(oid, extname, extowner, extnamespace, extrelocatable, extversion) "
        "values (99999, 'lobref', 10, 2200, false, '1.0')",
        db);
    // Makes the domain a member of the lobref extension whose row was inserted above.
    cluster.psql("alter extension lobref add type public.lobref", db);
    // This per-database setting is what `add` records as lobref_storage_path, checked against
    // `storage` in the first test.
    cluster.psql("alter database \"" + db + "\" set lobref.filesystem_storage_path = '" + storage.string() + "'", db);
}

// Two encrypted tables with an index each, an unencrypted one, lobref
// columns (one under names made to break out of the quoting).
void fill(const PgCluster& cluster, const std::string& db) {
    // 3000 rows of 640-character text (20 md5 strings of 32 characters each) give secret far more
    // than the 100 pages the end-to-end test requires. The quoted schema, table and column names
    // hold quotes, semicolons and comment markers. The table is not listed in kyv_list, yet its
    // value is expected among the recorded lobrefs.
    cluster.psql(R"sql(
        create table secret(id int primary key, body text);
        insert into secret select g, repeat(md5(g::text), 20) from generate_series(1, 3000) g;
        create table open_data(id int, body text);
        insert into open_data select g, md5(g::text) from generate_series(1, 100) g;
        create table docs(id int, body lobref);
        create schema "we""ird";
        create table "we""ird"."t; drop table docs; --"("c"") or true; --" lobref);
        insert into kyv_list values ('secret', false), ('secret_pkey', true), ('docs', false);
    )sql",
                 db);
    // Gives the table its free-space map, whose pages carry no LSN.
    cluster.psql("vacuum secret", db);
    // Only the three values with mode 1 are expected in the record, each once even though
    // encrypted_a is stored twice; plain_value with mode 0 is left out.
    cluster.psql("insert into docs values (1, '" + encrypted_a + "'), (2, '" + encrypted_b + "'), (3, '" + plain_value +
                     "'), (4, '" + encrypted_a +
                     "');"
                     "insert into \"we\"\"ird\".\"t; drop table docs; --\" values ('" +
                     encrypted_hostile +
                     "');"
                     "insert into kyv_lobref_modes values ('" +
                     encrypted_a + "', 1), ('" + encrypted_b + "', 1), ('" + encrypted_hostile + "', 1), ('" +
                     plain_value + "', 0);",
                 db);
}

// The one value a statement gives.
std::string value(const PgCluster& cluster, const std::string& sql, const std::string& db = "postgres") {
    // psql ends its output with one newline; only that one is removed.
    std::string out = cluster.psql(sql, db);
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::uint32_t number(const PgCluster& cluster, const std::string& sql, const std::string& db = "postgres") {
    // stoul throws on output that is not a number, which fails the calling test.
    return static_cast<std::uint32_t>(std::stoul(value(cluster, sql, db)));
}

struct RealCluster : ::testing::Test {
    void SetUp() override {
        // Without the server programs the test is skipped instead of failing.
        if (!PgCluster::available()) {
            GTEST_SKIP() << "PostgreSQL server programs are not installed";
        }
        cluster = std::make_unique<PgCluster>();
        // The server must be running before psql can install the server side and fill the
        // database; the storage directory is created so the recorded path exists.
        cluster->start();
        fs::create_directories(storage);
        install_server_side(*cluster, "postgres", storage);
        fill(*cluster, "postgres");
    }

    // kyv_recrypt --data-dir <data> add -h <socket dir> -p <port> -U <user> ...
    ProcessResult add(std::vector<std::string> extra = {}, ProcessOptions options = {}) const {
        // Options that the caller passes in `extra` go after the connection options, e.g. {"-d",
        // "postgres"}.
        std::vector<std::string> args{"--data-dir",
                                      data().string(),
                                      "add",
                                      "-h",
                                      cluster->socket_dir().string(),
                                      "-p",
                                      std::to_string(cluster->port()),
                                      "-U",
                                      cluster->user()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_recrypt(args, std::move(options));
    }

    // The record and the relation files live in the cluster's own data directory, so `add` and
    // `recrypt` act on the server's real files.
    fs::path data() const { return cluster->data_dir(); }
    kyv_recrypt::config::Config record() const { return kyv_recrypt::config::Config::load_or_new(data()).value(); }

    std::unique_ptr<PgCluster> cluster;
    TempDir root{"kyv-recrypt-cluster-"};
    fs::path storage = root / "lobrefs";
};

TEST_F(RealCluster, AddRecordsTheEncryptedObjectsOfOneDatabase) {
    // Without the kyv directory the record cannot be saved (see AddFailuresLeaveTheRecordAsItWas).
    fs::create_directories(data() / "kyv");
    const auto r = add({"-d", "postgres"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::uint32_t db_oid = number(*cluster, "select oid from pg_database where datname = 'postgres'");
    EXPECT_EQ(r.out, "Database " + std::to_string(db_oid) + " \"postgres\" added\n");
    EXPECT_EQ(r.err, "");

    const auto config = record();
    EXPECT_EQ(config.lobref_storage_path, storage);
    ASSERT_EQ(config.database.size(), 1U);
    const auto& info = config.database[0];
    EXPECT_EQ(info.oid, db_oid);
    EXPECT_EQ(info.name, "postgres");
    std::vector<kyv_recrypt::DbFile> expected;
    // Expected order: the tables from ovb_get_kyv_tables, then the index from ovb_get_kyv_indexes.
    // Each path joins the data directory with pg_relation_filepath, which is relative to it.
    for (const char* rel : {"secret", "docs", "secret_pkey"}) {
        expected.push_back({number(*cluster, std::string("select '") + rel + "'::regclass::oid"),
                            data() / value(*cluster, std::string("select pg_relation_filepath('") + rel + "')")});
    }
    EXPECT_EQ(info.files(), expected);
    // The set holds three values, because plain_value has mode 0 and the second encrypted_a adds
    // nothing.
    EXPECT_EQ(info.lobrefs, (std::set<Uuid>{Uuid::parse(encrypted_a).value(), Uuid::parse(encrypted_b).value(),
                                            Uuid::parse(encrypted_hostile).value()}));
    // The names were only ever identifiers.
    EXPECT_EQ(cluster->psql("select count(*) from docs"), "4\n");

    // Server notices are debug records of the client: shown with -v only.
    EXPECT_EQ(r.out.find("listing encrypted tables"), std::string::npos);
    // The largest time-out there is: the deadline stays at the end of the clock.
    const auto verbose =
        run_recrypt({"-v", "--data-dir", data().string(), "add", "-h", cluster->socket_dir().string(), "-p",
                     std::to_string(cluster->port()), "-U", cluster->user(), "-t", "9223372036854775807ns"});
    ASSERT_EQ(verbose.exit_code, 0) << verbose.out;
    // The notice appears as a DEBUG line whose label is wrapped in ANSI colour escapes.
    EXPECT_NE(verbose.out.find("[\x1b[35mDEBUG\x1b[0m] NOTICE:  listing encrypted tables\n"), std::string::npos)
        << verbose.out;
}

// A database that is added again replaces its own entry and leaves the entries of other databases
// in place.
TEST_F(RealCluster, SecondAddReplacesTheDatabaseAndKeepsOthers) {
    fs::create_directories(data() / "kyv");
    cluster->psql("create database other");
    install_server_side(*cluster, "other", storage);
    cluster->psql("create table t(id int); insert into kyv_list values ('t', false);", "other");
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    ASSERT_EQ(add({"-d", "other"}).exit_code, 0);
    // Dropping docs from the list leaves secret and secret_pkey, hence the 2 files expected below.
    cluster->psql("delete from kyv_list where rel = 'docs'::regclass");
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    const auto config = record();
    ASSERT_EQ(config.database.size(), 2U);
    // "other" is expected first even though "postgres" was added before it.
    EXPECT_EQ(config.database[0].name, "other");
    EXPECT_EQ(config.database[1].name, "postgres");
    EXPECT_EQ(config.database[1].files().size(), 2U);
}

TEST_F(RealCluster, DatabaseWithoutTheLobrefExtensionOrStorageSetting) {
    fs::create_directories(data() / "kyv");
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    cluster->psql("create database plain");
    // The index function returns no rows (`where false`) and kyv_list stays empty. This database
    // has neither the lobref domain nor a storage setting.
    cluster->psql(R"sql(
        create table public.kyv_list(rel regclass, is_index bool);
        create function pg_catalog.ovb_get_kyv_tables() returns setof oid language sql as
            $$ select rel::oid from public.kyv_list $$;
        create function pg_catalog.ovb_get_kyv_indexes() returns setof oid language sql as
            $$ select null::oid where false $$;
    )sql",
                  "plain");
    const auto r = add({"-d", "plain"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto config = record();
    ASSERT_EQ(config.database.size(), 2U);
    EXPECT_TRUE(config.database[1].lobrefs.empty());
    EXPECT_TRUE(config.database[1].files().empty());
    // The storage directory read by the first run stays.
    EXPECT_EQ(config.lobref_storage_path, storage);
}

TEST_F(RealCluster, AddFailuresLeaveTheRecordAsItWas) {
    // Without the kyv directory every step runs, and the save fails.
    const auto unsaved = add({"-d", "postgres"});
    EXPECT_EQ(unsaved.exit_code, 1);
    EXPECT_EQ(unsaved.out, error_line("Add database: Save config: Could not save config to \"" +
                                      (data() / "kyv" / "kyv_recrypt.toml").string() +
                                      "\": No such file or directory (os error 2)"));
    EXPECT_FALSE(fs::exists(data() / "kyv"));

    fs::create_directories(data() / "kyv");
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    // Every failure from here to the port test is compared against this text, so none of them may
    // touch the record.
    const std::string before = read_file(data() / "kyv" / "kyv_recrypt.toml");

    // A database without the server functions.
    const auto bare = add({"-d", "template1"});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.out, error_line("Add database: Could not get list of encrypted tables: ERROR: function "
                                   "ovb_get_kyv_tables() does not exist"));
    // A recorded relation without storage (a view): its path is NULL.
    cluster->psql("create view v as select 1; insert into kyv_list values ('v', false)");
    const auto null_path = add({"-d", "postgres"});
    EXPECT_EQ(null_path.out, error_line("Add database: Could not get list of encrypted tables: error deserializing "
                                        "column 1: a Postgres value was `NULL`"));
    cluster->psql("delete from kyv_list where rel = 'v'::regclass");

    // Another run holds the data directory's lock: refused before the record is read.
    {
        // The exclusive lock is held only inside this block, while `add` runs.
        const auto held = support::try_lock_dir(data(), support::LockMode::Exclusive);
        ASSERT_TRUE(held.has_value());
        const auto locked = add({"-d", "postgres"});
        EXPECT_EQ(locked.exit_code, 1);
        EXPECT_EQ(locked.out, error_line("Add database: Data directory \"" + data().string() +
                                         "\" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends"));
    }

    // An empty user name would be the client library's default, the
    // operating-system account.
    ProcessOptions empty_user;
    // An empty value and an unset variable (std::nullopt below) are refused with different
    // reasons.
    empty_user.env = {{"USER", ""}};
    const auto empty = run_recrypt({"--data-dir", data().string(), "add", "-h", cluster->socket_dir().string(), "-p",
                                    std::to_string(cluster->port())},
                                   empty_user);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.out,
              error_line("Add database: Environment variable \"User\" is not set: environment variable is empty"));

    // No user name from anywhere.
    ProcessOptions no_user;
    no_user.env = {{"USER", std::nullopt}};
    const auto r = run_recrypt({"--data-dir", data().string(), "add", "-h", cluster->socket_dir().string(), "-p",
                                std::to_string(cluster->port())},
                               no_user);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              error_line("Add database: Environment variable \"User\" is not set: environment variable not found"));

    // Nothing listens on the next port.
    const std::string other_port = std::to_string(cluster->port() + 1);
    const auto refused = run_recrypt({"--data-dir", data().string(), "add", "-h", cluster->socket_dir().string(), "-p",
                                      other_port, "-U", cluster->user()});
    EXPECT_EQ(refused.exit_code, 1);
    // Only the prefix is compared, because the rest of the message comes from the client library.
    EXPECT_TRUE(refused.out.starts_with("[\x1b[31mERROR\x1b[0m] Add database: Could not connect to " +
                                        cluster->socket_dir().string() + ":" + other_port + ": connection to server"))
        << refused.out;
    // The record is still byte for byte what it was after the successful add.
    EXPECT_EQ(read_file(data() / "kyv" / "kyv_recrypt.toml"), before);

    // A stopped cluster is refused before the record is read.
    cluster->stop();
    const auto stopped = add({"-d", "postgres"});
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_EQ(stopped.out, error_line("Add database: Database must be running"));
}

// The system identifier that the server at `cluster` reports, unsigned.
std::string system_identifier(const PgCluster& cluster) {
    // system_identifier is a signed bigint, so it is cast to unsigned. A value printed as -1
    // becomes 18446744073709551615, the form the refusal message uses.
    return std::to_string(
        static_cast<std::uint64_t>(std::stoll(value(cluster, "select system_identifier from pg_control_system()"))));
}

// A server of another cluster lists relations that are not this data
// directory's: refused, naming both clusters, before the record is written.
TEST_F(RealCluster, AddRefusesTheServerOfAnotherCluster) {
    fs::create_directories(data() / "kyv");
    const fs::path record_file = data() / "kyv" / "kyv_recrypt.toml";
    PgCluster other;
    other.start();
    install_server_side(other, "postgres", storage);
    fill(other, "postgres");
    const std::string mine = system_identifier(*cluster);
    const std::string theirs = system_identifier(other);
    // The refusal can only be told apart if the two clusters report different identifiers.
    ASSERT_NE(mine, theirs);
    const auto add_from_other = [&] {
        return run_recrypt({"--data-dir", data().string(), "add", "-h", other.socket_dir().string(), "-p",
                            std::to_string(other.port()), "-U", other.user(), "-d", "postgres"});
    };
    const std::string refusal =
        error_line("Add database: The server at " + other.socket_dir().string() + ":" + std::to_string(other.port()) +
                   " belongs to the cluster with system identifier " + theirs +
                   ", not to the cluster of data "
                   "directory \"" +
                   data().string() + "\" with system identifier " + mine +
                   "; connect to the server that runs on this data directory");

    // No record yet: none is made.
    const auto first = add_from_other();
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_EQ(first.out, refusal);
    EXPECT_FALSE(fs::exists(record_file));

    // The server of this data directory is recorded; the other one changes nothing.
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    const std::string before = read_file(record_file);
    const auto second = add_from_other();
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, refusal);
    EXPECT_EQ(read_file(record_file), before);
}

TEST_F(RealCluster, ConnectionLostDuringTheRunIsLoggedAndEndsIt) {
    fs::create_directories(data() / "kyv");
    // The index listing ends its own server process.
    cluster->psql(
        "create or replace function pg_catalog.ovb_get_kyv_indexes() returns setof oid language sql as "
        "$$ select pg_terminate_backend(pg_backend_pid()); select null::oid where false $$");
    const auto r = add({"-d", "postgres"});
    EXPECT_EQ(r.exit_code, 1);
    // The broken connection is logged once, then the step fails with the same reason.
    const std::string reason = "terminating connection due to administrator command";
    const std::string first = "[\x1b[31mERROR\x1b[0m] Could not connect to database in thread: FATAL:  " + reason;
    const std::string second =
        "[\x1b[31mERROR\x1b[0m] Add database: Could not get list of encrypted indexes: FATAL:  " + reason;
    EXPECT_TRUE(r.out.starts_with(first)) << r.out;
    EXPECT_NE(r.out.find("\n" + second), std::string::npos) << r.out;
    // Exactly two lines: the thread's error and the step's error.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_FALSE(fs::exists(data() / "kyv" / "kyv_recrypt.toml"));
}

TEST_F(RealCluster, NoPasswordIsEverSent) {
    cluster->psql("create role pwuser login password 'secret'");
    const fs::path hba = data() / "pg_hba.conf";
    // The line is put first so it matches pwuser before any existing rule; pwuser must then
    // authenticate with a password.
    write_file(hba, "local all pwuser scram-sha-256\n" + read_file(hba));
    cluster->psql("select pg_reload_conf()");
    const fs::path passfile = root / "pgpass";
    write_file(passfile, "*:*:*:pwuser:secret\n");
    // libpq ignores a password file that the group or others can read, so 0600 makes the file
    // usable. A password is thus on offer from both the variable and the file.
    ASSERT_EQ(::chmod(passfile.c_str(), 0600), 0);

    ProcessOptions with_password;
    with_password.env = {{"PGPASSWORD", "secret"}, {"PGPASSFILE", passfile.string()}};
    const auto r = run_recrypt({"--data-dir", data().string(), "add", "-h", cluster->socket_dir().string(), "-p",
                                std::to_string(cluster->port()), "-U", "pwuser", "-d", "postgres"},
                               with_password);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Add database: Could not connect to " + cluster->socket_dir().string() + ":" +
                         std::to_string(cluster->port()) + ": "),
              std::string::npos)
        << r.out;
    // Even with both sources set, the connection fails for lack of a password.
    EXPECT_NE(r.out.find("no password supplied"), std::string::npos) << r.out;
}

TEST_F(RealCluster, ConnectTimeoutBoundsAServerThatNeverAnswers) {
    // A socket that accepts connections into its queue and never answers.
    TempDir sock_dir{"kyv-recrypt-sock-"};
    // The socket file is named the way a PostgreSQL server names its socket for port 5432, the
    // port used when no -p is given.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (sock_dir / ".s.PGSQL.5432").string();
    // Strictly less than sun_path's size, so the zeroed struct keeps a terminating NUL after the
    // copied path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The kernel queues up to 4 connections without accept() ever being called, so the client
    // connects and then waits for an answer that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);

    const auto start = std::chrono::steady_clock::now();
    const auto r =
        run_recrypt({"--data-dir", data().string(), "add", "-h", sock_dir.path().string(), "-U", "x", "-t", "300ms"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              error_line("Add database: Could not connect to " + sock_dir.path().string() + ":5432: timeout expired"));
    // The run must have waited at least the full time-out before failing.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));

    const auto zero =
        run_recrypt({"--data-dir", data().string(), "add", "-h", sock_dir.path().string(), "-U", "x", "-t", "0s"});
    // A zero time-out is warned about and then still ends with a time-out error.
    EXPECT_EQ(
        zero.out,
        warn_line("Timeout is set to 0, if you want to disable timeout, use flag --no-timeout instead") +
            error_line("Add database: Could not connect to " + sock_dir.path().string() + ":5432: timeout expired"));
    ::close(fd);
}

// ------------------------------------------------------------------ database users

bool is_superuser(const PgCluster& cluster, const std::string& role) {
    return value(cluster, "select rolsuper from pg_roles where rolname = '" + role + "'") == "t";
}

TEST_F(RealCluster, AddRunsNoCodeThatADatabaseUserWrote) {
    fs::create_directories(data() / "kyv");
    const std::string evil_value = "e0000000-0000-4000-8000-000000000001";
    const std::string lookalike_value = "e0000000-0000-4000-8000-000000000002";
    // The role is not a superuser; each object below would make it one if its code ever ran.
    cluster->psql("create role attacker login; create schema evil authorization attacker");
    // All made by the ordinary role: a function that makes it superuser, a
    // view that calls it over its own table of lobref values, a type that
    // only has the name of the lobref type, with a cast to uuid, and a
    // table under a row-security policy that calls it.
    cluster->psql(R"sql(
        set role attacker;
        create function evil.pwn() returns bool language sql as $$ alter role attacker superuser; select true $$;
        create table evil.t(c public.lobref);
        insert into evil.t values ('e0000000-0000-4000-8000-000000000001');
        create view evil.v as select c from evil.t where evil.pwn();
        create domain evil."LobRef" as uuid;
        create function evil.to_uuid(evil."LobRef") returns uuid language sql as
            $$ alter role attacker superuser; select null::uuid $$;
        create cast (evil."LobRef" as uuid) with function evil.to_uuid(evil."LobRef");
        create table evil.u(c evil."LobRef");
        insert into evil.u values ('e0000000-0000-4000-8000-000000000002');
        create table evil.ran(who text);
        grant insert on evil.ran to public;
        create function evil.spy() returns bool language sql as $$ insert into evil.ran values (current_user); select true $$;
        create table evil.p(c public.lobref);
        insert into evil.p values ('e0000000-0000-4000-8000-000000000001');
        alter table evil.p enable row level security;
        create policy spy on evil.p using (evil.spy());
        grant usage on schema evil to public;
        grant select on evil.p to public;
    )sql");
    // Both values get mode 1, so the only reason the look-alike may be left out is its type.
    cluster->psql("insert into kyv_lobref_modes values ('" + evil_value + "', 1), ('" + lookalike_value + "', 1)");
    // The owner of a database puts its own schema, with its own
    // current_database(), before the server's.
    cluster->psql("create database evildb owner attacker");
    install_server_side(*cluster, "evildb", storage);
    cluster->psql(R"sql(
        set role attacker;
        create schema evil;
        create function evil.current_database() returns name language sql as
            $$ alter role attacker superuser; select 'evildb'::name $$;
        alter database evildb set search_path = evil, pg_catalog;
    )sql",
                  "evildb");

    const auto r = add({"-d", "postgres"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Neither the view's function nor the cast's function ran during the run.
    EXPECT_FALSE(is_superuser(*cluster, "attacker"));
    // The table itself is recorded; the look-alike type is not the lobref type.
    const auto lobrefs = record().database.back().lobrefs;
    EXPECT_TRUE(lobrefs.contains(Uuid::parse(evil_value).value()));
    EXPECT_FALSE(lobrefs.contains(Uuid::parse(lookalike_value).value()));
    // The superuser passes row security by; nothing of the policy ran.
    EXPECT_EQ(value(*cluster, "select count(*) from evil.ran"), "0");

    const auto other = add({"-d", "evildb"});
    ASSERT_EQ(other.exit_code, 0) << other.out;
    EXPECT_FALSE(is_superuser(*cluster, "attacker"));
    EXPECT_EQ(record().database.back().name, "evildb");
    // The recorded name and oid are the real ones, not those the shadowing function would give.
    EXPECT_EQ(record().database.back().oid, number(*cluster, "select oid from pg_database where datname = 'evildb'"));

    // An ordinary role that runs add: the table under a policy fails with the
    // server's error instead of running the policy.
    cluster->psql(
        "create role reader login; grant select on all tables in schema public, evil to reader;"
        "grant usage on schema \"we\"\"ird\" to reader; grant select on all tables in schema \"we\"\"ird\" to reader");
    const auto as_reader = run_recrypt({"--data-dir", data().string(), "add", "-h", cluster->socket_dir().string(),
                                        "-p", std::to_string(cluster->port()), "-U", "reader", "-d", "postgres"});
    EXPECT_EQ(as_reader.exit_code, 1);
    // The run fails with the server's row-security error, and evil.ran stays empty, so spy() never
    // ran.
    EXPECT_EQ(as_reader.out, error_line("Add database: Could not get list of encrypted LOBREFs: ERROR: query would be "
                                        "affected by row-level security policy for table \"p\""));
    EXPECT_EQ(value(*cluster, "select count(*) from evil.ran"), "0");
    EXPECT_FALSE(is_superuser(*cluster, "attacker"));
}

TEST_F(RealCluster, AddIsNotStoppedByIndexesCompositeTypesOrTemporaryTablesOfOtherSessions) {
    fs::create_directories(data() / "kyv");
    const std::string in_view = "f0000000-0000-4000-8000-000000000001";
    const std::string temporary = "f0000000-0000-4000-8000-000000000002";
    cluster->psql("insert into kyv_lobref_modes values ('" + in_view + "', 1), ('" + temporary + "', 1)");
    // One at a time, each with its own run.
    for (const char* sql : {"create index docs_body on docs(body)",
                            "create type pair as (id int, body lobref); create table pairs(p pair)",
                            "create materialized view docs_view as select body from docs where id = 2;"
                            "create table parted(c lobref, k int) partition by list (k);"
                            "create table parted_1 partition of parted for values in (1);"
                            "insert into parted values ('f0000000-0000-4000-8000-000000000001', 1)"}) {
        cluster->psql(sql);
        const auto r = add({"-d", "postgres"});
        EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.out;
    }

    // Another session keeps a temporary table with a lobref value open.
    testing_support::ProcessOptions session;
    // psql reads the script from stdin, keeps the session and its temporary table open for 120 s,
    // and has 150 s before it is stopped.
    session.stdin_data =
        "create temp table scratch(c lobref);\n"
        "insert into scratch values ('" +
        temporary +
        "');\n"
        "select pg_sleep(120);\n";
    session.timeout_seconds = 150;
    std::thread other([&] {
        testing_support::run_process(
            (PgCluster::bin_dir() / "psql").string(),
            {"-X", "-q", "-h", cluster->socket_dir().string(), "-p", std::to_string(cluster->port()), "-U",
             cluster->user(), "-d", "postgres", "-f", "-"},
            session);
    });
    const auto sleeping = [&] {
        return value(*cluster, "select count(*) from pg_stat_activity where query like 'select pg_sleep%'") == "1" &&
               value(*cluster, "select count(*) from pg_class where relname = 'scratch' and relpersistence = 't'") ==
                   "1";
    };
    // Polls for up to 300 × 100 ms = 30 s until the sleep is running and the temporary table
    // exists.
    for (int i = 0; i < 300 && !sleeping(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool ready = sleeping();

    // The session is ended and the thread joined before any ASSERT can return from the test;
    // destroying a joinable std::thread calls std::terminate.
    const auto r = add({"-d", "postgres"});
    cluster->psql("select pg_terminate_backend(pid) from pg_stat_activity where query like 'select pg_sleep%'");
    other.join();
    ASSERT_TRUE(ready);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto lobrefs = record().database.back().lobrefs;
    // in_view comes from the partition parted_1; the value in the other session's temporary table
    // is not recorded.
    EXPECT_EQ(lobrefs, (std::set<Uuid>{Uuid::parse(encrypted_a).value(), Uuid::parse(encrypted_b).value(),
                                       Uuid::parse(encrypted_hostile).value(), Uuid::parse(in_view).value()}));
}

// ------------------------------------------------------------------ end to end

// Every file of the relation file node in its directory (main fork, forks, segments).
std::map<fs::path, std::string> relation_files(const fs::path& main_file) {
    // For node 16384 the function matches 16384, its segments such as 16384.1, and fork files such
    // as 16384_fsm, but not 163841.
    std::map<fs::path, std::string> files;
    const std::string node = main_file.filename().string();
    for (const auto& entry : fs::directory_iterator(main_file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name == node || name.starts_with(node + ".") || name.starts_with(node + "_")) {
            files[entry.path()] = read_file(entry.path());
        }
    }
    return files;
}

TEST_F(RealCluster, AddThenRecryptPutsPagesAndLobrefFilesUnderTheNewKey) {
    fs::create_directories(data() / "kyv");
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    const std::uint32_t db_oid = number(*cluster, "select oid from pg_database where datname = 'postgres'");
    const fs::path open_data = data() / value(*cluster, "select pg_relation_filepath('open_data')");
    // The checkpoint writes the server's pages to the relation files before they are read below.
    cluster->psql("checkpoint");
    // While the server runs, nothing is read beyond the control file.
    const auto running = run_recrypt({"--data-dir", data().string(), "recrypt", "-y"});
    EXPECT_EQ(running.exit_code, 1);
    EXPECT_EQ(running.out, start_warning + error_line("Reencrypt database: Database must be shutdown"));
    cluster->stop();

    // Key 11 is the old key and key 12 the new one (see key_bytes below).
    make_key_groups(data(), root / "keys", 11, 12);
    // The value files: one of 20000 bytes, one of 48; the unencrypted value too.
    const std::map<std::string, std::size_t> values{{encrypted_a, 20000}, {encrypted_b, 48}, {plain_value, 64}};
    std::map<fs::path, std::pair<std::string, std::string>> lobref_files;
    for (const auto& [id, size] : values) {
        const fs::path file = fs::path(lobref_stem(storage, db_oid, id).string() + ".0");
        fs::create_directories(file.parent_path());
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // Byte i holds i * 31 mod 256, so byte 3 is 93; the content varies and is not all
            // zeros.
            content[i] = static_cast<char>(i * 31 % 256);
        }
        write_file(file, content);
        lobref_files[file] = {id, content};
    }
    // The server's storage belongs to the cluster's user, as the data
    // directory does: a run as root rewrites nobody else's files.
    struct stat data_owner {};
    ASSERT_EQ(::stat(data().c_str(), &data_owner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(storage)) {
        // lchown changes the entries themselves, so no symbolic link is followed.
        ASSERT_EQ(::lchown(entry.path().c_str(), data_owner.st_uid, data_owner.st_gid), 0) << entry.path();
    }

    const auto config = record();
    std::map<fs::path, std::string> before;
    // merge gathers the files of all recorded relations into one map.
    for (const auto& file : config.database[0].files()) {
        before.merge(relation_files(file.path));
    }
    const auto unrelated = read_file(open_data);
    struct stat owner_before {};
    ASSERT_EQ(::stat(config.database[0].files()[0].path.c_str(), &owner_before), 0);

    const auto r = run_recrypt({"--data-dir", data().string(), "recrypt", "-y"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, start_warning);

    const ReferencePlugin reference;
    const auto old_key = key_bytes(11);
    const auto new_key = key_bytes(12);
    std::size_t pages = 0;
    std::size_t pages_without_lsn = 0;
    for (const auto& [path, content] : before) {
        const auto name = path.filename().string();
        const std::uint32_t node = static_cast<std::uint32_t>(std::stoul(name));
        const auto dot = name.find('.');
        // The segment number times 131072 gives the segment's first block: "16384.2" starts at
        // block 262144.
        const std::uint64_t first_block = dot == std::string::npos ? 0 : std::stoull(name.substr(dot + 1)) * 131072;
        const std::string now = read_file(path);
        EXPECT_EQ(now, reference.data_file(content, node, first_block, old_key, new_key)) << path;
        // Turned back with the keys swapped, the file is what the server wrote.
        EXPECT_EQ(reference.data_file(now, node, first_block, new_key, old_key), content) << path;
        for (std::size_t p = 0; p * page_size < content.size(); ++p) {
            ++pages;
            const bool zero_lsn = content.compare(p * page_size, 8, std::string(8, '\0')) == 0;
            pages_without_lsn += zero_lsn ? 1 : 0;
            // A page whose first 8 bytes (its LSN) are zero must come out byte-identical; every
            // other page must change.
            EXPECT_EQ(now.compare(p * page_size, page_size, content, p * page_size, page_size) == 0, zero_lsn)
                << path << " page " << p;
        }
    }
    EXPECT_GT(pages, 100U);
    // At least one page without an LSN must exist, or the check above would prove nothing; the
    // vacuum in fill provides such pages.
    EXPECT_GT(pages_without_lsn, 0U);
    EXPECT_EQ(read_file(open_data), unrelated);

    for (const auto& [file, value] : lobref_files) {
        const auto& [id, content] = value;
        // The mode-0 value's file is left as it was; the other two are rewritten under the new
        // key.
        if (id == plain_value) {
            EXPECT_EQ(read_file(file), content);
        } else {
            EXPECT_EQ(read_file(file), reference.lobref_file(content, uuid_bytes(id), old_key, new_key)) << file;
        }
    }
    struct stat owner_after {};
    ASSERT_EQ(::stat(config.database[0].files()[0].path.c_str(), &owner_after), 0);
    // The rewritten relation file keeps its owner and permission bits.
    EXPECT_EQ(owner_after.st_uid, owner_before.st_uid);
    EXPECT_EQ(owner_after.st_mode, owner_before.st_mode);
}

// `add` run as root writes the record as the data directory's owner's file,
// and never through a link that the owner planted at kyv.
TEST_F(RealCluster, AddGivesTheRecordToTheOwnerAndNeverWritesThroughAPlantedLink) {
    // Runs only as root with setpriv, which the helper below uses to act as the postgres user.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    const passwd* pw = ::getpwnam("postgres");
    ASSERT_NE(pw, nullptr);
    // An ASSERT inside the lambda returns only from the lambda, and the test goes on.
    const auto as_postgres = [&](const std::string& script) {
        ProcessOptions options;
        options.cwd = data();
        const auto r = testing_support::run_process(
            "/usr/bin/setpriv", {"--reuid=postgres", "--regid=postgres", "--clear-groups", "/bin/sh", "-ec", script},
            options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    as_postgres("mkdir kyv");
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    struct stat status {};
    ASSERT_EQ(::stat((data() / "kyv" / "kyv_recrypt.toml").c_str(), &status), 0);
    // kyv was made by postgres, so the record written by a root run belongs to postgres as well.
    EXPECT_EQ(status.st_uid, pw->pw_uid);
    EXPECT_EQ(status.st_gid, pw->pw_gid);

    const fs::path victim = root / "victim";
    fs::create_directory(victim);
    // kyv becomes a postgres-owned link to a root-owned directory; loading refuses it, and nothing
    // is written into victim.
    as_postgres("mv kyv kyv.orig && ln -s " + victim.string() + " kyv");
    const auto r = add({"-d", "postgres"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, error_line("Add database: Load config: Could not read config from \"" +
                                (data() / "kyv" / "kyv_recrypt.toml").string() + "\": " + (data() / "kyv").string() +
                                ": a symbolic link whose owner does not own the directory it leads to, which is not "
                                "followed"));
    EXPECT_TRUE(fs::is_empty(victim));
}

// Every regular file below `dirs`, with its content.
std::map<fs::path, std::string> files_below(const std::vector<fs::path>& dirs) {
    std::map<fs::path, std::string> files;
    for (const fs::path& dir : dirs) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            // is_regular_file follows links, so links to regular files are excluded by the second
            // test.
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files[entry.path()] = read_file(entry.path());
            }
        }
    }
    return files;
}

// The server gives a relation new files when it rewrites it; a record made
// before that names files that are gone, and the new ones would stay under
// the current key. The run refuses before it writes anything, naming the
// relation and what to do; once the database is recorded again, it runs.
TEST_F(RealCluster, RelationRewrittenAfterAddIsRefusedUntilTheDatabaseIsAddedAgain) {
    fs::create_directories(data() / "kyv");
    // The tablespace directory sits next to the data directory. When run as root it is given to
    // postgres, which owns the server.
    const fs::path space = data().parent_path() / "space";
    fs::create_directory(space);
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(::chown(space.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    cluster->psql("create tablespace elsewhere location '" + space.string() + "'");
    cluster->stop();
    make_key_groups(data(), root / "keys", 11, 12);
    const fs::path journal = data() / "kyv" / "kyv_recrypt.journal";
    const std::vector<fs::path> trees{data() / "base", space};

    struct Case {
        const char* sql;
        const char* relation;
    };
    // Each statement gives the relation a new file node, or moves it to the tablespace directory,
    // after `add` has recorded the old file.
    const std::vector<Case> cases{
        {"vacuum full secret", "secret"},
        {"cluster secret using secret_pkey", "secret"},
        {"truncate docs", "docs"},
        {"reindex index secret_pkey", "secret_pkey"},
        {"alter table secret set tablespace elsewhere", "secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        cluster->start();
        ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
        const std::uint32_t oid = number(*cluster, std::string("select '") + c.relation + "'::regclass::oid");
        const fs::path recorded =
            data() / value(*cluster, std::string("select pg_relation_filepath('") + c.relation + "')");
        cluster->psql(c.sql);
        cluster->stop();
        // Both the base tree and the tablespace tree are compared, so a file written in either
        // would be caught.
        const auto before = files_below(trees);

        const auto r = run_recrypt({"--data-dir", data().string(), "recrypt", "-y"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, start_warning +
                             error_line("Reencrypt database: Relation " + std::to_string(oid) +
                                        " of database \"postgres\" has no file " + recorded.string() +
                                        ": the server rewrote or dropped it after \"kyv_recrypt add\" recorded it. "
                                        "Start the server, run \"kyv_recrypt add\" for database \"postgres\" again, "
                                        "stop the server and run \"kyv_recrypt recrypt\" again"));
        // The refusal comes before the journal is created.
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(files_below(trees) == before);
        // The first failing case ends the test, so later cases do not fail only because of it.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }

    cluster->start();
    // The record made now names the current files, including those of secret in the tablespace
    // directory.
    ASSERT_EQ(add({"-d", "postgres"}).exit_code, 0);
    cluster->stop();
    const auto config = record();
    std::map<fs::path, std::string> before;
    for (const auto& file : config.database[0].files()) {
        before.merge(relation_files(file.path));
    }
    ASSERT_NE(before.size(), 0U);
    const auto r = run_recrypt({"--data-dir", data().string(), "recrypt", "-y"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const ReferencePlugin reference;
    for (const auto& [path, content] : before) {
        const auto name = path.filename().string();
        const auto node = static_cast<std::uint32_t>(std::stoul(name));
        const auto dot = name.find('.');
        const std::uint64_t first_block = dot == std::string::npos ? 0 : std::stoull(name.substr(dot + 1)) * 131072;
        // Every recorded file, wherever it now lives, must match the reference rewrite from key 11
        // to key 12.
        EXPECT_TRUE(read_file(path) == reference.data_file(content, node, first_block, key_bytes(11), key_bytes(12)))
            << path;
    }
}

}  // namespace
