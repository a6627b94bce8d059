// The record file kyv_recrypt.toml: round trips, the merge operations and
// every refusal of the reader and the writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config.hpp"
#include "testing/result_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_recrypt::DbFile;
using kyv_recrypt::DbInfo;
using kyv_recrypt::Uuid;
using kyv_recrypt::config::Config;
using kyv_recrypt::config::Error;
using testing_support::IsErrorOfKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Unwraps the parse result with value(), so only well-formed text belongs here; a malformed
// literal ends the test at this call instead of producing a Uuid.
Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

// Starts from DbInfo::create and then overwrites the file list and the lobref set wholesale. The
// lobrefs are a std::set, so duplicate UUIDs collapse and the set's order applies.
DbInfo database(std::uint32_t oid, const char* name, std::vector<DbFile> files = {}, std::set<Uuid> lobrefs = {}) {
    DbInfo info = DbInfo::create(oid, name);
    info.file = std::move(files);
    info.lobrefs = std::move(lobrefs);
    return info;
}

// A data directory with its kyv directory.
struct DataDir {
    // root must stay declared before data, because data's initializer reads root. Members
    // initialize in declaration order, so swapping the two lines would build data from an
    // unconstructed TempDir.
    TempDir root{"kyv-recrypt-config-"};
    fs::path data = root / "data";
    // Creates data/kyv up front because save writes only into an existing kyv directory and
    // refuses to create it (see SaveWithoutTheKyvDirectoryCreatesNothing).
    DataDir() { fs::create_directories(data / "kyv"); }
    // Resolves to data/kyv/kyv_recrypt.toml, as the expected message in
    // SaveWithoutTheKyvDirectoryCreatesNothing shows.
    fs::path file() const { return Config::file_path(data); }
};

TEST(Uuid, TextForms) {
    const Uuid expected = uuid("00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(expected.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
    // Byte 0 is the first pair of hex digits and byte 15 is the last, so bytes() keeps the text's
    // order: 00 first, ff last.
    EXPECT_EQ(expected.bytes()[0], 0x00);
    EXPECT_EQ(expected.bytes()[15], 0xff);
    // Accepted spellings are upper-case hex, the 32 digits without hyphens, and the urn:uuid:
    // prefix; all of them must equal the lower-case hyphenated value.
    for (const char* text : {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233445566778899aabbccddeeff",
                             "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
        const auto parsed = Uuid::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
    // Rejected: empty and short text, a non-hex digit, a wrong separator, braces, the urn prefix
    // with unhyphenated digits, and a 33rd trailing digit. The urn form therefore requires
    // hyphens.
    for (const char* text : {"", "0011", "00112233-4455-6677-8899-aabbccddeefg", "00112233_4455-6677-8899-aabbccddeeff",
                             "{00112233-4455-6677-8899-aabbccddeeff}", "urn:uuid:00112233445566778899aabbccddeeff",
                             "00112233-4455-6677-8899-aabbccddeeff0"}) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

// The data directory is never created here, so loading from a missing path must succeed with an
// empty record and leave the filesystem untouched.
TEST(RecordFile, NoFileGivesAnEmptyRecordAndCreatesNothing) {
    TempDir root{"kyv-recrypt-config-"};
    const fs::path data = root / "data";
    const auto config = Config::load_or_new(data);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->lobref_storage_path, std::nullopt);
    EXPECT_TRUE(config->database.empty());
    EXPECT_EQ(config->data_dir, data);
    EXPECT_FALSE(fs::exists(data));
}

TEST(RecordFile, EmptyRecordIsTheSingleKeyDatabase) {
    DataDir dir;
    Config config = Config::load_or_new(dir.data).value();
    ASSERT_TRUE(config.save().has_value());
    // An unset lobref_storage_path is omitted entirely. database is the only key the reader
    // requires (see the "empty file" and "no database" refusals), so it is always written, even
    // when empty.
    EXPECT_EQ(read_file(dir.file()), "database = []\n");
    EXPECT_TRUE(Config::load_or_new(dir.data).value().database.empty());
}

TEST(RecordFile, LayoutAndRoundTrip) {
    DataDir dir;
    Config config = Config::load_or_new(dir.data).value();
    // The space and the embedded quotes check string escaping: each quote must come out as a
    // backslash-quote pair inside the TOML string.
    config.lobref_storage_path = "/srv/lob \"store\"";
    config.add(database(16384, "main db",
                        {DbFile{16385, dir.data / "base/16384/16385"}, DbFile{16390, dir.data / "base/16384/16391"}},
                        {uuid("00112233-4455-6677-8899-aabbccddeeff")}));
    config.add(database(5, "postgres"));
    ASSERT_TRUE(config.save().has_value());

    const std::string text = read_file(dir.file());
    // Expected layout: the top-level key first, then one [[database]] table per database in vector
    // order, with oid, name and lobrefs. A database with files gets [[database.file]] sub-tables.
    // One without files writes an inline "file = []" after lobrefs.
    EXPECT_EQ(text,
              "lobref_storage_path = \"/srv/lob \\\"store\\\"\"\n"
              "\n[[database]]\noid = 16384\nname = \"main db\"\nlobrefs = [\"00112233-4455-6677-8899-aabbccddeeff\"]\n"
              "\n[[database.file]]\noid = 16385\npath = \"" +
                  (dir.data / "base/16384/16385").string() +
                  "\"\n"
                  "\n[[database.file]]\noid = 16390\npath = \"" +
                  (dir.data / "base/16384/16391").string() +
                  "\"\n"
                  "\n[[database]]\noid = 5\nname = \"postgres\"\nlobrefs = []\nfile = []\n");

    // Reading back must reproduce both fields, and saving the loaded record again must give
    // byte-identical text. Writing is therefore deterministic, and reading then writing changes
    // nothing.
    const Config loaded = Config::load_or_new(dir.data).value();
    EXPECT_EQ(loaded.lobref_storage_path, config.lobref_storage_path);
    EXPECT_EQ(loaded.database, config.database);
    ASSERT_TRUE(loaded.save().has_value());
    EXPECT_EQ(read_file(dir.file()), text);
}

// add drops every database with the new one's oid and appends the new one. Trace: oids [1, 2, 1]
// plus a new 1 gives [2, 1]. The duplicate "dup" goes too, and database 2 keeps its relative
// place.
TEST(RecordFile, AddReplacesAWholeDatabaseAndMovesItToTheEnd) {
    Config config;
    config.database = {database(1, "a", {DbFile{10, "/d/10"}}), database(2, "b"), database(1, "dup")};
    config.add(database(1, "a again", {DbFile{11, "/d/11"}}));
    ASSERT_EQ(config.database.size(), 2U);
    EXPECT_EQ(config.database[0].oid, 2U);
    EXPECT_EQ(config.database[1], database(1, "a again", {DbFile{11, "/d/11"}}));
}

// The same rule for files, keyed by file oid: [10, 11, 10b] plus 10c gives [11, 10c]. Both earlier
// oid-10 entries are removed.
TEST(RecordFile, DbInfoAddReplacesAFileAndMovesItToTheEnd) {
    DbInfo info = database(1, "a", {DbFile{10, "/d/10"}, DbFile{11, "/d/11"}, DbFile{10, "/d/10b"}});
    info.add(DbFile{10, "/d/10c"});
    EXPECT_EQ(info.files(), (std::vector<DbFile>{DbFile{11, "/d/11"}, DbFile{10, "/d/10c"}}));
}

// The reader ignores unknown keys at every level. It takes inline tables, and it takes positional
// arrays in the order oid, name, lobrefs, file. The largest u32 oid, 4294967295, is accepted.
// Duplicate oids written by hand are kept as read; only add merges them.
TEST(RecordFile, ReadingRulesAccept) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t databases;
    };
    const std::vector<Case> cases{
        {"only database", "database = []\n", 0},
        {"unknown keys everywhere",
         "extra = 1\n[[database]]\noid = 1\nname = \"a\"\nlobrefs = []\nmore = true\n"
         "[[database.file]]\noid = 2\npath = \"/p\"\nalso = \"x\"\n",
         1},
        {"inline tables", "database = [{oid = 1, name = \"a\", lobrefs = [], file = [{oid = 2, path = \"/p\"}]}]\n", 1},
        {"array forms", "database = [[1, \"a\", [], [[2, \"/p\"]]]]\n", 1},
        {"largest oid", "database = [{oid = 4294967295, name = \"a\", lobrefs = [], file = []}]\n", 1},
        {"hand-written duplicates",
         "database = [{oid = 1, name = \"a\", lobrefs = [], file = []}, {oid = 1, name = \"b\", lobrefs = [], "
         "file = []}]\n",
         2},
    };
    for (const auto& c : cases) {
        const auto config = Config::from_toml(c.text);
        ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().message();
        EXPECT_EQ(config->database.size(), c.databases) << c.name;
    }
    // Positional trace: [7, "a", [], [[2, "/p"]]] becomes oid 7, name "a", no lobrefs, and one
    // file with oid 2 at path "/p".
    const auto arrays = Config::from_toml("database = [[7, \"a\", [], [[2, \"/p\"]]]]\n").value();
    EXPECT_EQ(arrays.database[0], database(7, "a", {DbFile{2, "/p"}}));
}

TEST(RecordFile, UuidFormsLoadAndAreWrittenBackHyphenatedLowerCase) {
    const auto config = Config::from_toml(
                            "database = [{oid = 1, name = \"a\", file = [], lobrefs = ["
                            "\"00112233-4455-6677-8899-AABBCCDDEEFF\", \"00112233445566778899aabbccddeeff\", "
                            "\"urn:uuid:00112233-4455-6677-8899-aabbccddeeff\", "
                            "\"ffffffff-4455-6677-8899-aabbccddeeff\"]}]\n")
                            .value();
    // Three of the four strings are one UUID in different spellings, and the set holds each value
    // once, so four entries become two.
    EXPECT_EQ(config.database[0].lobrefs.size(), 2U);
    // Writing emits the set's order in lower-case hyphenated form, whatever spelling was read.
    const std::string text = config.to_toml().value();
    EXPECT_NE(text.find("lobrefs = [\"00112233-4455-6677-8899-aabbccddeeff\", "
                        "\"ffffffff-4455-6677-8899-aabbccddeeff\"]"),
              std::string::npos)
        << text;
}

TEST(RecordFile, ReadingRulesRefuse) {
    struct Case {
        const char* name;
        const char* text;
        const char* cause;
    };
    // Each cause is a substring that must occur in the error message. Oid limits: -1 and
    // 4294967296 (one past u32) are refused, and 4294967295 is accepted above. Positional arrays
    // must have exactly 4 elements for a database and 2 for a file.
    const std::vector<Case> cases{
        {"empty file", "", "missing field `database`"},
        {"no database", "lobref_storage_path = \"/s\"\n", "missing field `database`"},
        {"missing oid", "[[database]]\nname = \"a\"\nlobrefs = []\nfile = []\n", "missing field `oid`"},
        {"missing file path", "[[database]]\noid = 1\nname = \"a\"\nlobrefs = []\n[[database.file]]\noid = 2\n",
         "missing field `path`"},
        {"key twice", "[[database]]\noid = 1\noid = 2\nname = \"a\"\nlobrefs = []\nfile = []\n", "oid"},
        {"negative oid", "database = [{oid = -1, name = \"a\", lobrefs = [], file = []}]\n",
         "invalid value: integer `-1`, expected u32"},
        {"oid above u32", "database = [{oid = 4294967296, name = \"a\", lobrefs = [], file = []}]\n", "expected u32"},
        {"oid as text", "database = [{oid = \"1\", name = \"a\", lobrefs = [], file = []}]\n", "expected u32"},
        {"bad uuid", "database = [{oid = 1, name = \"a\", lobrefs = [\"nope\"], file = []}]\n",
         "UUID parsing failed: "},
        {"database not a record", "database = [5]\n", "expected struct DbInfo"},
        {"file not a record", "database = [{oid = 1, name = \"a\", lobrefs = [], file = [\"x\"]}]\n",
         "expected struct DbFile"},
        {"short array form", "database = [[1, \"a\"]]\n", "invalid length 2, expected struct DbInfo with 4 elements"},
        {"long array form", "database = [[1, \"a\", [], [], 5]]\n", "expected struct DbInfo with 4 elements"},
        {"short file array", "database = [[1, \"a\", [], [[2]]]]\n", "expected struct DbFile with 2 elements"},
        {"storage not a string", "lobref_storage_path = 5\ndatabase = []\n", "invalid type"},
        // Values are named as the key store's reader names them.
        {"oid as a float", "database = [{oid = 1.5, name = \"a\", lobrefs = [], file = []}]\n",
         "invalid type: a float, expected u32"},
        {"database not an array", "database = \"x\"\n", "invalid type: a string, expected an array"},
        {"lobrefs a table", "database = [{oid = 1, name = \"a\", lobrefs = {}, file = []}]\n",
         "invalid type: a table, expected an array"},
        {"not TOML", "database = [\n", ""},
    };
    // find("") always returns 0, so the "not TOML" row with an empty cause checks only that
    // reading fails.
    for (const auto& c : cases) {
        const auto config = Config::from_toml(c.text);
        ASSERT_FALSE(config.has_value()) << c.name;
        EXPECT_NE(config.error().message().find(c.cause), std::string::npos)
            << c.name << ": " << config.error().message();
    }
}

TEST(RecordFile, EmptyStoragePathIsAnEmptyPath) {
    // An empty string reads as a present but empty path, not as std::nullopt. Writing such a
    // record therefore keeps the key.
    const auto config = Config::from_toml("lobref_storage_path = \"\"\ndatabase = []\n").value();
    ASSERT_TRUE(config.lobref_storage_path.has_value());
    EXPECT_TRUE(config.lobref_storage_path->empty());
}

TEST(RecordFile, LoadFailuresNameTheFile) {
    DataDir dir;
    // An empty file fails at parsing (ConfigParse). The message puts the file path, quoted, before
    // the reader's cause.
    write_file(dir.file(), "");
    const auto parse = Config::load_or_new(dir.data);
    ASSERT_THAT(parse, IsErrorOfKind(Error::Kind::ConfigParse));
    EXPECT_EQ(parse.error().message(),
              "Could not parse config from \"" + dir.file().string() + "\": missing field `database`");

    // A non-UTF-8 byte fails earlier, while the text is read (ConfigRead), before any TOML
    // parsing.
    write_file(dir.file(), "database = []\nname = \"\xff\"\n");
    const auto utf8 = Config::load_or_new(dir.data);
    ASSERT_THAT(utf8, IsErrorOfKind(Error::Kind::ConfigRead));
    EXPECT_EQ(utf8.error().message(),
              "Could not read config from \"" + dir.file().string() + "\": stream did not contain valid UTF-8");

    // A directory in place of the record file also counts as a read failure, not a parse failure.
    fs::remove(dir.file());
    fs::create_directory(dir.file());
    const auto directory = Config::load_or_new(dir.data);
    ASSERT_THAT(directory, IsErrorOfKind(Error::Kind::ConfigRead));
}

TEST(RecordFile, SaveWithoutTheKyvDirectoryCreatesNothing) {
    TempDir root{"kyv-recrypt-config-"};
    // load_or_new succeeds on the missing data directory. Only then is data created without kyv,
    // so save meets an existing data directory and a missing kyv.
    Config config = Config::load_or_new(root / "data").value();
    fs::create_directories(root / "data");
    const auto saved = config.save();
    ASSERT_THAT(saved, IsErrorOfKind(Error::Kind::ConfigSave));
    // save reports ENOENT as ConfigSave with the target path and does not create the kyv directory
    // to recover.
    EXPECT_EQ(saved.error().message(), "Could not save config to \"" + (root / "data/kyv/kyv_recrypt.toml").string() +
                                           "\": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root / "data/kyv"));
}

TEST(RecordFile, InvalidUtf8PathFailsBeforeTheOldFileIsTouched) {
    DataDir dir;
    write_file(dir.file(), "database = []\n");
    // Round 0 puts the invalid byte in the storage path and round 1 in a file path. Each round
    // reloads a fresh record so the first change does not carry over.
    for (int which = 0; which < 2; ++which) {
        Config config = Config::load_or_new(dir.data).value();
        if (which == 0) {
            config.lobref_storage_path = fs::path("/s/\xff");
        } else {
            config.add(database(1, "a", {DbFile{2, fs::path("/d/\xfe")}}));
        }
        const auto saved = config.save();
        // Serialization fails (ConfigToString) before anything is written, so the old file must
        // still hold its original text.
        ASSERT_THAT(saved, IsErrorOfKind(Error::Kind::ConfigToString));
        EXPECT_EQ(saved.error().message(), "Could not save config to string: path contains invalid UTF-8 characters");
        EXPECT_EQ(read_file(dir.file()), "database = []\n");
    }
}

TEST(RecordFile, SaveReplacesTheFileKeepingItsModeAndLeavesNoTemporaryFile) {
    DataDir dir;
    write_file(dir.file(), "database = []\n");
    // Gives the existing file a mode other than the default, so the check below can tell a kept
    // mode from a newly created file's mode.
    ASSERT_EQ(::chmod(dir.file().c_str(), 0640), 0);
    Config config = Config::load_or_new(dir.data).value();
    config.add(database(3, "c"));
    ASSERT_TRUE(config.save().has_value());
    struct stat status {};
    ASSERT_EQ(::stat(dir.file().c_str(), &status), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode.
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    std::size_t entries = 0;
    // Exactly one entry may remain in the kyv directory, the record file itself. Any temporary
    // file used to replace it must be gone after a successful save.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.data / "kyv")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1U);
}

}  // namespace
