/*
 * Tests the kyv_cfg Config key store against a scratch data directory, where the current group
 * lives in kyv/ and the new group in kyv/new. The tests create and open groups, add fs and pkcs11
 * entries that wrap a master key into numbered N.key files, read the master key back, delete
 * entries and save kyv.toml. They also switch groups with move_files and make_new_group_current.
 * Most tests use the ConfigTest fixture, which prepares one file key; a group's kyv.toml reaches
 * disk only through save, delete_key or the fixture's write_group. The link tests build their own
 * temporary roots, and the ConfigError tests check only the message, description, source chain and
 * debug text of each Error.
 */
#include "kyv_cfg/config.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "testing/result_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_cfg::Config;
using kyv_cfg::ConfigKey;
using kyv_cfg::EncryptedKey;
using kyv_cfg::Error;
using kyv_cfg::KeyDecryptMode;
using kyv_cfg::KeyFormat;
using kyv_cfg::MasterKey;
using kyv_cfg_test::counting_bytes;
using testing::Pointee;
using testing_support::IsErrorOfKind;
using testing_support::read_file;
using testing_support::write_file;

// Builds a master key from counting_bytes() and assumes create succeeds. Each call makes a fresh
// MasterKey, so tests compare unwrapped bytes with counting_bytes() rather than with a key they
// hold.
MasterKey master_key() { return MasterKey::create(counting_bytes()).value(); }

// A scratch data directory with one file key.
class ConfigTest : public ::testing::Test {
protected:
    // Writes the file key that every fixture fs entry points at before any test body runs. The
    // N.key files hold the master key wrapped with it, so removing it makes unwrapping fail, as
    // ReadMasterKeyFailures shows.
    ConfigTest() { kyv_cfg_test::write_bytes(file_key_, counting_bytes(32, 100)); }

    // Resolves to data_dir_/kyv, or data_dir_/kyv/new when new_group is set, as the Paths test
    // pins down.
    fs::path kyv_dir(bool new_group = false) const { return Config::kyv_dir(data_dir_, new_group); }

    // A group holding fs entries with the given indexes, each with its key
    // file, saved to disk.
    Config make_group(std::initializer_list<std::uint32_t> indexes, bool new_group = false) {
        // Writes kyv.toml by hand with one fs entry per index, each pointing at the same file key
        // in bin format. For example, {0, 5} gives two [[keys]] tables with index = 0 and index =
        // 5.
        std::string text = "[options]\n";
        for (const std::uint32_t index : indexes) {
            text += "\n[[keys]]\nindex = " + std::to_string(index) + "\nmode = \"fs\"\npath = \"" + file_key_.string() +
                    "\"\nformat = \"bin\"\n";
        }
        // The text is written first and then opened, so the returned Config holds what
        // open_with_group parses rather than an in-memory group from create.
        write_group(text, new_group);
        Config config = Config::open_with_group(data_dir_, new_group).value();
        for (const std::uint32_t index : indexes) {
            // Every index is wrapped through keys.front(). This works because all entries share
            // one file key, so the first entry's encryption serves each index.
            auto wrapped = kyv_cfg::MasterKeyEncryptor::encrypt_key(master_key(), config.data().keys.front(), config);
            // Stores the wrapped key as <index>.key tagged with FS mode. read_master_key later
            // refuses a file whose stored mode differs from its entry's mode.
            EXPECT_TRUE(wrapped->save_key(kyv_dir(new_group), index, KeyDecryptMode::FS).has_value());
        }
        return config;
    }

    // Writes raw kyv.toml text after creating the group directory. Because it bypasses
    // Config::save, tests can feed layouts save would never write, such as shared indexes,
    // comments or invalid values.
    void write_group(const std::string& kyv_toml, bool new_group = false) const {
        fs::create_directories(kyv_dir(new_group));
        write_file(Config::cfg_path(kyv_dir(new_group)), kyv_toml);
    }

    // root_ is declared before data_dir_ and file_key_, so it is initialized first and the two
    // derived paths can be built from it.
    testing_support::TempDir root_{"kyv-cfg-config-"};
    // The fixture never creates this directory, and CreateTouchesNothing relies on it staying
    // absent.
    fs::path data_dir_ = root_ / "data";
    fs::path file_key_ = root_ / "file.key";
};

// The path helpers only join names and need no filesystem access, so a plain /d works without
// existing.
TEST_F(ConfigTest, Paths) {
    EXPECT_EQ(Config::kyv_dir("/d", false), fs::path("/d/kyv"));
    EXPECT_EQ(Config::kyv_dir("/d", true), fs::path("/d/kyv/new"));
    EXPECT_EQ(Config::cfg_path("/d/kyv"), fs::path("/d/kyv/kyv.toml"));
}

// create builds the group in memory only. No directory appears until a key is added or save runs,
// yet the paths, the group kind and the module path are already set.
TEST_F(ConfigTest, CreateTouchesNothing) {
    const Config config = Config::create(data_dir_, true, fs::path("rel/module.so"));
    EXPECT_FALSE(fs::exists(data_dir_));
    EXPECT_EQ(config.kyv_dir(), data_dir_ / "kyv" / "new");
    EXPECT_TRUE(config.new_group());
    EXPECT_EQ(config.key_group(), kyv_cfg::KeyGroup::New);
    EXPECT_EQ(config.data().options.pkcs11_module_path, fs::path("rel/module.so"));
    EXPECT_TRUE(config.data().keys.empty());
}

// init: new, add, save; then open, unwrap.
TEST_F(ConfigTest, InitThenReadBack) {
    // false selects the current group at data_dir_/kyv, and nullopt leaves pkcs11_module_path
    // unset.
    Config config = Config::create(data_dir_, false, std::nullopt);
    // add_key_fs picks the next index, which is 0 for an empty group. It canonicalizes the file
    // key path, wraps the master key and writes 0.key at once, but it adds the entry to memory
    // only.
    auto index = config.add_key_fs(master_key(), file_key_, KeyFormat::bin);
    ASSERT_TRUE(index.has_value()) << index.error().message();
    EXPECT_EQ(*index, 0u);
    EXPECT_TRUE(fs::exists(kyv_dir() / "0.key"));
    EXPECT_FALSE(fs::exists(Config::cfg_path(kyv_dir())));  // written only by save
    ASSERT_TRUE(config.save().has_value());

    // Pins the exact saved layout: [options], a blank line, then one [[keys]] table per entry with
    // index, mode, path and format in that order. The path is the canonical form of file_key_, not
    // the path as given.
    EXPECT_EQ(read_file(Config::cfg_path(kyv_dir())), "[options]\n\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"" +
                                                          fs::canonical(file_key_).string() + "\"\nformat = \"bin\"\n");

    const Config opened = Config::open_with_group(data_dir_, false).value();
    // The parsed data equals the in-memory data, so nothing is lost between save and open, and the
    // reopened group unwraps index 0 to the original bytes.
    EXPECT_EQ(opened.data(), config.data());
    auto key = opened.read_master_key(0);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
}

// New indexes are always one above the largest in use and never fill gaps. From {0, 1, 5} the next
// is 6. Deleting 6 makes 6 free again, since 5 is then the largest. Deleting 1 leaves a gap that
// is not reused, so the next is 7. The listed order is the file order.
TEST_F(ConfigTest, IndexesFollowTheLargestAndGapsStay) {
    Config config = make_group({0, 1, 5});
    EXPECT_EQ(config.add_key_fs(master_key(), file_key_, KeyFormat::bin).value(), 6u);
    ASSERT_TRUE(config.delete_key(6).has_value());
    EXPECT_FALSE(fs::exists(kyv_dir() / "6.key"));
    EXPECT_EQ(config.add_key_fs(master_key(), file_key_, KeyFormat::bin).value(), 6u);
    ASSERT_TRUE(config.delete_key(1).has_value());
    EXPECT_EQ(config.add_key_fs(master_key(), file_key_, KeyFormat::bin).value(), 7u);
    EXPECT_EQ(config.key_indexes_for_mode(KeyDecryptMode::FS), (std::vector<std::uint32_t>{0, 5, 6, 7}));
}

// With 4294967295, the uint32 maximum, in use, largest + 1 would overflow. add_key_fs returns
// NoFreeIndex instead of wrapping around to 0, adds no entry and writes no 0.key.
TEST_F(ConfigTest, NoIndexAfterTheLargestOne) {
    Config config = make_group({4294967295u});
    auto index = config.add_key_fs(master_key(), file_key_, KeyFormat::bin);
    ASSERT_THAT(index, IsErrorOfKind(Error::Kind::NoFreeIndex));
    EXPECT_EQ(index.error().message(), "No free key index: the largest key index 4294967295 is in use");
    EXPECT_EQ(config.data().keys.size(), 1u);
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
}

// A path through a symlink and ".." and a path relative to the working directory are both stored
// as the same canonical absolute path of the real file.
TEST_F(ConfigTest, FileKeyPathIsStoredCanonical) {
    fs::create_directories(root_ / "links");
    fs::create_symlink(file_key_, root_ / "links" / "link.key");
    Config config = Config::create(data_dir_, false, std::nullopt);
    ASSERT_TRUE(config.add_key_fs(master_key(), root_ / "links" / ".." / "links" / "link.key", KeyFormat::bin));

    // Relative paths resolve against the process working directory. The test switches to root_ for
    // the call and restores the old directory before any ASSERT can return early and leave it
    // changed.
    const fs::path previous = fs::current_path();
    fs::current_path(root_.path());
    auto relative = config.add_key_fs(master_key(), "file.key", KeyFormat::bin);
    fs::current_path(previous);
    ASSERT_TRUE(relative.has_value()) << relative.error().message();

    ASSERT_EQ(config.data().keys.size(), 2u);
    for (const ConfigKey& key : config.data().keys) {
        EXPECT_EQ(key.fs_part->path, fs::canonical(file_key_));
        EXPECT_TRUE(key.fs_part->path.is_absolute());
    }
}

// A file that does not exist fails canonicalization and is reported as Canonicalize with the OS
// text. The group directory has already been created at that point, but no key file and no entry
// are added.
TEST_F(ConfigTest, MissingFileKeyWritesNoKeyFile) {
    Config config = Config::create(data_dir_, false, std::nullopt);
    const fs::path missing = root_ / "missing.key";
    auto index = config.add_key_fs(master_key(), missing, KeyFormat::bin);
    ASSERT_THAT(index, IsErrorOfKind(Error::Kind::Canonicalize));
    EXPECT_EQ(index.error().message(),
              "Failed to canonicalize path " + missing.string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
    EXPECT_TRUE(fs::is_directory(kyv_dir()));  // created in the first step
    EXPECT_TRUE(config.data().keys.empty());
}

// A directory passes canonicalization but cannot be read as key bytes, so the failure comes from
// wrapping. It is a MasterKeyDecoderError that carries index 0, the index the entry would have
// received.
TEST_F(ConfigTest, UnreadableFileKeyIsAWrappingError) {
    Config config = Config::create(data_dir_, false, std::nullopt);
    fs::create_directories(root_ / "dir.key");
    auto index = config.add_key_fs(master_key(), root_ / "dir.key", KeyFormat::bin);
    ASSERT_THAT(index, IsErrorOfKind(Error::Kind::MasterKeyDecoderError));
    EXPECT_EQ(index.error().index(), 0u);
    EXPECT_EQ(index.error().message(), "Error for key with index 0: Cannot read key from file " +
                                           (root_ / "dir.key").string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
    EXPECT_TRUE(config.data().keys.empty());
}

// Walks read_master_key's checks one by one: the index must be listed, its key file must exist,
// the file's stored mode must match the entry's mode, and the file key must be readable to unwrap.
TEST_F(ConfigTest, ReadMasterKeyFailures) {
    Config config = make_group({0, 1});

    // Index 9 is not listed, so the call fails before any file is opened. The message wording is
    // pinned exactly.
    auto missing_index = config.read_master_key(9);
    ASSERT_THAT(missing_index, IsErrorOfKind(Error::Kind::WrongKeyIndex));
    EXPECT_EQ(missing_index.error().message(), "Key with index 9 is not exists");

    // A listed index whose key file is gone gives EncryptedKeyError. Its source carries the same
    // message text.
    fs::remove(kyv_dir() / "1.key");
    auto missing_file = config.read_master_key(1);
    ASSERT_THAT(missing_file, IsErrorOfKind(Error::Kind::EncryptedKeyError));
    EXPECT_EQ(missing_file.error().message(), "Cannot read key: No such file or directory");
    ASSERT_NE(missing_file.error().source(), nullptr);
    EXPECT_EQ(missing_file.error().source()->message(), missing_file.error().message());

    // A key file written for a token copy under an fs entry.
    ASSERT_TRUE(EncryptedKey::create(counting_bytes())->save_key(kyv_dir(), 1, KeyDecryptMode::PKCS11));
    // The key file now carries PKCS11 mode while entry 1 is fs, so the read is refused on the mode
    // mismatch.
    auto wrong_mode = config.read_master_key(1);
    ASSERT_FALSE(wrong_mode.has_value());
    EXPECT_EQ(wrong_mode.error().message(), "Wrong key mode pkcs11, expected fs");

    // With the file key removed, unwrapping entry 0 fails as MasterKeyDecoderError. This is not a
    // missing token, so is_token_not_found stays false.
    fs::remove(file_key_);
    auto no_file_key = config.read_master_key(0);
    ASSERT_THAT(no_file_key, IsErrorOfKind(Error::Kind::MasterKeyDecoderError));
    EXPECT_EQ(no_file_key.error().message(), "Error for key with index 0: Cannot read key from file " +
                                                 file_key_.string() + ": No such file or directory");
    EXPECT_FALSE(no_file_key.error().is_token_not_found());
}

// delete_key refuses to remove a group's only entry and keeps its key file and the entry. An
// unknown index is reported as WrongKeyIndex.
TEST_F(ConfigTest, DeleteRefusesTheLastEntryAndKeepsItsFile) {
    Config config = make_group({3});
    auto deleted = config.delete_key(3);
    ASSERT_THAT(deleted, IsErrorOfKind(Error::Kind::DeleteLastKey));
    EXPECT_EQ(deleted.error().message(), "Can't delete last key");
    EXPECT_TRUE(fs::exists(kyv_dir() / "3.key"));
    EXPECT_EQ(config.data().keys.size(), 1u);

    auto unknown = config.delete_key(4);
    ASSERT_THAT(unknown, IsErrorOfKind(Error::Kind::WrongKeyIndex));
    EXPECT_EQ(unknown.error().message(), "Key with index 4 is not exists");
}

// The entry leaves kyv.toml on disk before its key file goes, so that no
// kyv.toml lists a key file that is gone; a key file that is gone already
// (left so by a stopped run) counts as deleted.
TEST_F(ConfigTest, DeleteSavesBeforeTheKeyFileGoes) {
    Config config = make_group({0, 1, 2});
    fs::remove(kyv_dir() / "2.key");
    // 2.key was removed beforehand, yet deleting index 2 succeeds.
    ASSERT_TRUE(config.delete_key(2).has_value());
    ASSERT_TRUE(config.delete_key(1).has_value());
    EXPECT_FALSE(fs::exists(kyv_dir() / "1.key"));
    // Reopening from disk shows that delete_key saved kyv.toml itself without an explicit save,
    // and that the file on disk matches memory.
    const Config opened = Config::open_with_group(data_dir_, false).value();
    EXPECT_EQ(opened.key_indexes_for_mode(KeyDecryptMode::FS), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(config.data(), opened.data());
}

// A save that fails changes nothing; a key file that cannot be removed after
// the save stays, and nothing lists it any more.
TEST_F(ConfigTest, DeleteFailuresBeforeAndAfterTheSave) {
    Config config = make_group({0, 1, 2});
    const fs::path cfg = Config::cfg_path(kyv_dir());
    const std::string listed = read_file(cfg);
    // Neither kyv.toml nor a key file can be replaced or removed while a
    // non-empty directory stands at its name, also by root.
    fs::remove(cfg);
    fs::create_directories(cfg / "in the way");
    // The save inside delete_key fails on the blocking directory. The call reports CfgSave, index
    // 1 stays in memory and 1.key stays on disk.
    auto unsaved = config.delete_key(1);
    ASSERT_THAT(unsaved, IsErrorOfKind(Error::Kind::CfgSave));
    EXPECT_EQ(config.key_indexes_for_mode(KeyDecryptMode::FS), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_TRUE(fs::exists(kyv_dir() / "1.key"));

    // Restores kyv.toml and blocks 1.key instead. The save now succeeds but removing the key file
    // fails with EncryptedKeyError, while memory and the reopened file both already lack index 1.
    fs::remove_all(cfg);
    write_file(cfg, listed);
    fs::remove(kyv_dir() / "1.key");
    fs::create_directories(kyv_dir() / "1.key" / "in the way");
    auto kept = config.delete_key(1);
    ASSERT_THAT(kept, IsErrorOfKind(Error::Kind::EncryptedKeyError));
    EXPECT_EQ(config.key_indexes_for_mode(KeyDecryptMode::FS), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(Config::open_with_group(data_dir_, false)->key_indexes_for_mode(KeyDecryptMode::FS),
              (std::vector<std::uint32_t>{0, 2}));
}

// delete_key removes 0.key at once. The later explicit save writes the same remaining list, and
// the surviving entry 1 still unwraps.
TEST_F(ConfigTest, DeleteThenSave) {
    Config config = make_group({0, 1});
    ASSERT_TRUE(config.delete_key(0).has_value());
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
    ASSERT_TRUE(config.save().has_value());
    const Config opened = Config::open_with_group(data_dir_, false).value();
    EXPECT_EQ(opened.key_indexes_for_mode(KeyDecryptMode::FS), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(opened.read_master_key(1).has_value());
}

// A hand-edited file with two entries of one index: the first one counts.
TEST_F(ConfigTest, SharedIndexActsOnTheFirstEntry) {
    const fs::path other_key = root_ / "other.key";
    // other_key gets different bytes from file_key_, so the test can tell which of the two index-0
    // entries read_master_key used.
    kyv_cfg_test::write_bytes(other_key, counting_bytes(32, 1));
    // Three entries: two share index 0 but name different file keys, and the third is an fs entry
    // with index 1 and no path or format.
    write_group("[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"" + file_key_.string() +
                "\"\nformat = \"bin\"\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"" + other_key.string() +
                "\"\nformat = \"bin\"\n[[keys]]\nindex = 1\nmode = \"fs\"\n");
    Config config = Config::open_with_group(data_dir_, false).value();
    // Wraps through entries[0], which is file_key_. Unwrapping then succeeds only if
    // read_master_key picks the first of the two index-0 entries.
    auto wrapped = kyv_cfg::MasterKeyEncryptor::encrypt_key(master_key(), config.data().keys[0], config);
    ASSERT_TRUE(wrapped->save_key(kyv_dir(), 0, KeyDecryptMode::FS));
    kyv_cfg_test::write_bytes(kyv_dir() / "1.key", std::vector<std::uint8_t>(36, 1));

    auto key = config.read_master_key(0);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());

    // Deleting index 0 removes only the first matching entry. Two entries remain, and the other
    // index-0 entry, which names other_key, moves to the front.
    ASSERT_TRUE(config.delete_key(0).has_value());
    ASSERT_EQ(config.data().keys.size(), 2u);
    EXPECT_EQ(config.data().keys[0].fs_part->path, other_key);
}

// Entries parse even without path or format. key_indexes_for_mode filters by mode and keeps file
// order, so FS gives {4, 0} rather than a sorted list.
TEST_F(ConfigTest, KeyIndexesForMode) {
    write_group(
        "[options]\n"
        "[[keys]]\nindex = 4\nmode = \"fs\"\n"
        "[[keys]]\nindex = 1\nmode = \"pkcs11\"\n"
        "[[keys]]\nindex = 0\nmode = \"fs\"\n");
    const Config config = Config::open_with_group(data_dir_, false).value();
    EXPECT_EQ(config.key_indexes_for_mode(KeyDecryptMode::FS), (std::vector<std::uint32_t>{4, 0}));
    EXPECT_EQ(config.key_indexes_for_mode(KeyDecryptMode::PKCS11), (std::vector<std::uint32_t>{1}));
}

// The first serial holds a quote escaped in TOML. It has to match the unescaped TK"42 passed to
// add_key_pkcs11, and the error message escapes it again.
TEST_F(ConfigTest, SecondTokenCopyIsRefused) {
    write_group(
        "[options]\npkcs11_module_path = \"/m.so\"\n"
        "[[keys]]\nindex = 0\nmode = \"pkcs11\"\ntoken_serial_number = \"TK\\\"42\"\nkey_id = \"a\"\n"
        "[[keys]]\nindex = 1\nmode = \"fs\"\ntoken_serial_number = \"FS1\"\nkey_id = \"a\"\n"
        "[[keys]]\nindex = 2\nmode = \"pkcs11\"\n");
    Config config = Config::open_with_group(data_dir_, false).value();
    // Refused because a pkcs11 entry already names this serial, even though the key id differs. No
    // 3.key is written.
    auto taken = config.add_key_pkcs11(master_key(), "TK\"42", "other id");
    ASSERT_THAT(taken, IsErrorOfKind(Error::Kind::AlreadyHasKeyForToken));
    EXPECT_EQ(taken.error().token_serial_number(), "TK\"42");
    EXPECT_EQ(taken.error().message(), "Already has key for token with serial number \"TK\\\"42\"");
    EXPECT_FALSE(fs::exists(kyv_dir() / "3.key"));

    // Only pkcs11 entries count: the fs entry naming FS1 does not block it
    // (the copy then fails further on, in the token code).
    auto not_taken = config.add_key_pkcs11(master_key(), "FS1", "a");
    // The call reaches the token code with index 3 (largest 2 + 1) and fails there. It leaves no
    // key file and adds no entry.
    ASSERT_THAT(not_taken, IsErrorOfKind(Error::Kind::MasterKeyDecoderError));
    EXPECT_EQ(not_taken.error().index(), 3u);
    EXPECT_FALSE(fs::exists(kyv_dir() / "3.key"));
    EXPECT_EQ(config.data().keys.size(), 3u);
}

// Without pkcs11_module_path the token copy fails as a wrapping error for index 0. It is not a
// missing token, and nothing is written.
TEST_F(ConfigTest, TokenCopyWithoutModulePath) {
    Config config = Config::create(data_dir_, false, std::nullopt);
    auto index = config.add_key_pkcs11(master_key(), "TK0042", "key1");
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message(), "Error for key with index 0: PKCS11 Module path not specified");
    EXPECT_FALSE(index.error().is_token_not_found());
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
}

// For the new group, save writes kyv.toml under kyv/new next to its key file, and the current
// group's kyv.toml is not created.
TEST_F(ConfigTest, SaveCreatesTheNewGroupDirectories) {
    Config config = Config::create(data_dir_, true, fs::path("module.so"));
    ASSERT_TRUE(config.add_key_fs(master_key(), file_key_, KeyFormat::bin).has_value());
    ASSERT_TRUE(config.save().has_value());
    EXPECT_TRUE(fs::is_regular_file(data_dir_ / "kyv" / "new" / "kyv.toml"));
    EXPECT_TRUE(fs::is_regular_file(data_dir_ / "kyv" / "new" / "0.key"));
    EXPECT_FALSE(fs::exists(data_dir_ / "kyv" / "kyv.toml"));
    const Config opened = Config::open_with_group(data_dir_, true).value();
    EXPECT_EQ(opened.data().options.pkcs11_module_path, fs::path("module.so"));
}

// After an add and a save, kyv.toml keeps the 0640 bits set by chmod and lists both indexes. The
// directory holds nothing beyond the two key files and kyv.toml.
TEST_F(ConfigTest, SaveReplacesKeepingPermissionsAndLeavesNoTemporaryFile) {
    Config config = make_group({0});
    const fs::path cfg = Config::cfg_path(kyv_dir());
    ::chmod(cfg.c_str(), 0640);
    ASSERT_TRUE(config.add_key_fs(master_key(), file_key_, KeyFormat::bin).has_value());
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(kyv_cfg_test::permission_bits(cfg), 0640u);
    EXPECT_EQ(Config::open_with_group(data_dir_, false)->key_indexes_for_mode(KeyDecryptMode::FS),
              (std::vector<std::uint32_t>{0, 1}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kyv_dir())) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before being compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.key", "1.key", "kyv.toml"}));
}

// An open and a save normalize the file. Comments and unknown keys such as extra and note are
// dropped, single quotes become double quotes, and fields come out in index, mode, path, format
// order.
TEST_F(ConfigTest, OpenAndSaveRewritesInTheKeyStoreLayout) {
    write_group(
        "# a comment\nextra = true\n[options]\n[[keys]]\nmode = 'fs'\nindex = 2 # trailing\nnote = 1\n"
        "path = '/k'\nformat = 'armored'\n");
    const Config config = Config::open_with_group(data_dir_, false).value();
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(read_file(Config::cfg_path(kyv_dir())),
              "[options]\n\n[[keys]]\nindex = 2\nmode = \"fs\"\npath = \"/k\"\nformat = \"armored\"\n");
}

// A module path holding a byte the TOML text cannot carry makes save fail as CfgSave, with the
// error's path set to kyv.toml. The existing file keeps its previous text.
TEST_F(ConfigTest, SaveOfATextThatCannotBeWrittenLeavesTheFileAlone) {
    const std::string original = "[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\n";
    write_group(original);
    fs::create_directories(root_ / "x");
    Config config = Config::create(data_dir_, false, fs::path("/lib/\xff.so"));
    auto saved = config.save();
    ASSERT_THAT(saved, IsErrorOfKind(Error::Kind::CfgSave));
    EXPECT_THAT(saved.error().path(), Pointee(Config::cfg_path(kyv_dir())));
    EXPECT_EQ(read_file(Config::cfg_path(kyv_dir())), original);
}

// A regular file stands where kyv/ should be. Saving the current group fails as CfgSave with "Not
// a directory". The new group fails earlier, while creating kyv/new, as CreatePath. The file
// itself keeps its text.
TEST_F(ConfigTest, SaveIntoARegularFile) {
    fs::create_directories(data_dir_);
    write_file(data_dir_ / "kyv", "not a directory");
    const Config config = Config::create(data_dir_, false, std::nullopt);
    auto saved = config.save();
    ASSERT_THAT(saved, IsErrorOfKind(Error::Kind::CfgSave));
    EXPECT_EQ(saved.error().message(),
              "Can't save config to " + (data_dir_ / "kyv" / "kyv.toml").string() + ": Not a directory");

    const Config new_group = Config::create(data_dir_, true, std::nullopt);
    auto created = new_group.save();
    ASSERT_THAT(created, IsErrorOfKind(Error::Kind::CreatePath));
    EXPECT_EQ(created.error().message(), "Cannot create " + (data_dir_ / "kyv" / "new").string() + ": Not a directory");
    EXPECT_EQ(read_file(data_dir_ / "kyv"), "not a directory");
}

// The same obstacle stops add_key_fs while it writes 0.key, giving EncryptedKeyError, and no entry
// is added.
TEST_F(ConfigTest, AddIntoAnUnwritableGroupDirectory) {
    fs::create_directories(data_dir_);
    write_file(data_dir_ / "kyv", "not a directory");
    Config config = Config::create(data_dir_, false, std::nullopt);
    auto index = config.add_key_fs(master_key(), file_key_, KeyFormat::bin);
    ASSERT_THAT(index, IsErrorOfKind(Error::Kind::EncryptedKeyError));
    EXPECT_EQ(index.error().message(), "Cannot save key: Not a directory");
    EXPECT_TRUE(config.data().keys.empty());
}

// Three ways open fails. A missing file is CfgRead and names the path. An index of -1 is CfgParse
// with a TomlError source. A byte that is not UTF-8, even inside a comment, is CfgRead rather than
// CfgParse.
TEST_F(ConfigTest, OpenFailures) {
    auto missing = Config::open_with_group(data_dir_, true);
    ASSERT_THAT(missing, IsErrorOfKind(Error::Kind::CfgRead));
    const fs::path cfg = data_dir_ / "kyv" / "new" / "kyv.toml";
    EXPECT_THAT(missing.error().path(), Pointee(cfg));
    EXPECT_EQ(missing.error().message(), "Cannot open config \"" + cfg.string() + "\": No such file or directory");
    EXPECT_EQ(missing.error().description(), "Error :: CfgRead");

    write_group("[options]\n[[keys]]\nindex = -1\nmode = \"fs\"\n");
    auto invalid = Config::open_with_group(data_dir_, false);
    ASSERT_THAT(invalid, IsErrorOfKind(Error::Kind::CfgParse));
    // rfind with position 0 only checks that the message starts with this prefix, since the TOML
    // parser's own wording follows it.
    EXPECT_EQ(invalid.error().message().rfind("Cannot parse config: ", 0), 0u);
    ASSERT_NE(invalid.error().source_as<support::TomlError>(), nullptr);

    write_group("[options]\n# \xff\n[[keys]]\nindex = 0\nmode = \"fs\"\n");
    auto not_utf8 = Config::open_with_group(data_dir_, false);
    ASSERT_THAT(not_utf8, IsErrorOfKind(Error::Kind::CfgRead));
}

// move_files on the current group moves kyv.toml and the key files its entries list into kyv/old.
// On the new group it moves them up into kyv and leaves kyv/new empty. Unlisted files stay where
// they are.
TEST_F(ConfigTest, MoveFilesOfBothGroups) {
    // Current group with entries 0 and 2, new group with entry 0.
    Config current = make_group({0, 2});
    // Planted unlisted files show that only the files the entries name are moved.
    write_file(kyv_dir() / "kyv_recrypt.toml", "recrypt");
    write_file(kyv_dir() / "5.key", "unlisted");
    const std::string current_toml = read_file(Config::cfg_path(kyv_dir()));
    Config fresh = Config::create(data_dir_, true, std::nullopt);
    kyv_cfg_test::write_bytes(root_ / "new-file.key", counting_bytes(32, 50));
    ASSERT_TRUE(
        fresh.add_key_fs(MasterKey::create(counting_bytes(32, 7)).value(), root_ / "new-file.key", KeyFormat::bin));
    ASSERT_TRUE(fresh.save().has_value());
    const std::string new_toml = read_file(Config::cfg_path(kyv_dir(true)));

    // move_files is called on an rvalue and consumes the Config, so current is not used again
    // afterwards.
    ASSERT_TRUE(std::move(current).move_files().has_value());
    const fs::path old = kyv_dir() / "old";
    EXPECT_EQ(read_file(old / "kyv.toml"), current_toml);
    EXPECT_TRUE(fs::exists(old / "0.key"));
    EXPECT_TRUE(fs::exists(old / "2.key"));
    EXPECT_FALSE(fs::exists(kyv_dir() / "kyv.toml"));
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
    EXPECT_EQ(read_file(kyv_dir() / "kyv_recrypt.toml"), "recrypt");
    EXPECT_EQ(read_file(kyv_dir() / "5.key"), "unlisted");

    Config prepared = Config::open_with_group(data_dir_, true).value();
    ASSERT_TRUE(std::move(prepared).move_files().has_value());
    EXPECT_EQ(read_file(kyv_dir() / "kyv.toml"), new_toml);
    EXPECT_TRUE(fs::is_directory(kyv_dir(true)));
    EXPECT_TRUE(fs::is_empty(kyv_dir(true)));

    // The former new group is now current and unwraps to its own key; the
    // former current group is readable from old/.
    auto key = Config::open_with_group(data_dir_, false)->read_master_key(0);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes(32, 7));
    auto backup = Config::open_with_group(kyv_dir() / "old" / "..", false);
    EXPECT_FALSE(backup.has_value());  // old/ is not a group of a data directory: only its files are kept
}

// The two index-0 entries share one 0.key. After the move it sits only in old/, and the call
// succeeds.
TEST_F(ConfigTest, MoveFilesWithSharedIndexMovesTheKeyFileOnce) {
    write_group("[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\n[[keys]]\nindex = 0\nmode = \"fs\"\n");
    kyv_cfg_test::write_bytes(kyv_dir() / "0.key", std::vector<std::uint8_t>(36, 1));
    Config config = Config::open_with_group(data_dir_, false).value();
    ASSERT_TRUE(std::move(config).move_files().has_value());
    EXPECT_TRUE(fs::exists(kyv_dir() / "old" / "0.key"));
    EXPECT_FALSE(fs::exists(kyv_dir() / "0.key"));
}

TEST_F(ConfigTest, MoveFilesWithAMissingKeyFileMovesNothing) {
    Config config = make_group({0, 1});
    fs::remove(kyv_dir() / "1.key");
    auto moved = std::move(config).move_files();
    ASSERT_THAT(moved, IsErrorOfKind(Error::Kind::MoveKeys));
    EXPECT_EQ(moved.error().message(), "Could not move current keys: Could not copy file to " +
                                           (kyv_dir() / "old" / "1.key").string() + ": No such file or directory");
    EXPECT_TRUE(fs::exists(kyv_dir() / "kyv.toml"));
    EXPECT_TRUE(fs::exists(kyv_dir() / "0.key"));
}

// A group directory kept elsewhere through a link that this process made
// (so root in a root run, else the owner of where it leads): the groups are
// made, read and switched through it, their files land where it leads, and
// the link stays a link.
TEST(ConfigGroupDirLinks, GroupsAreMadeReadAndSwitchedThroughALink) {
    // Each case puts the directory link at a different level. Paths in the three lists are
    // relative to the link's target.
    struct Case {
        std::string link;
        // Below the link's target: what saving both groups puts there, what
        // the switch then puts there, and what it takes away.
        std::vector<fs::path> saved;
        std::vector<fs::path> switched;
        std::vector<fs::path> taken;
    };
    // At kyv, everything lands in the target, and the switch fills target/old and empties
    // target/new. At kyv/new, only the new group lands there, and the switch takes it away. At
    // kyv/old, nothing is saved there, but the switch writes the previous group into it.
    const std::vector<Case> cases{
        {"kyv",
         {"kyv.toml", "0.key", "new/kyv.toml", "new/0.key"},
         {"kyv.toml", "0.key", "old/kyv.toml", "old/0.key"},
         {"new/kyv.toml", "new/0.key"}},
        {"kyv/new", {"kyv.toml", "0.key"}, {}, {"kyv.toml", "0.key"}},
        {"kyv/old", {}, {"kyv.toml", "0.key"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const testing_support::TempDir root("kyv-cfg-linked-");
        const fs::path data = root / "data";
        const fs::path link = data / c.link;
        // The target lies outside data and takes the link's last name, so files under it can only
        // be reached from data through the link.
        const fs::path target = root / "volume" / link.filename();
        fs::create_directories(target);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(target, link);
        kyv_cfg_test::write_bytes(root / "file.key", counting_bytes(32, 100));

        // Saves both groups with different master keys, so after the switch the unwrapped key
        // shows that the new group became current.
        for (const bool new_group : {false, true}) {
            Config group = Config::create(data, new_group, std::nullopt);
            auto added = group.add_key_fs(MasterKey::create(counting_bytes(32, new_group ? 7 : 1)).value(),
                                          root / "file.key", KeyFormat::bin);
            ASSERT_TRUE(added.has_value()) << added.error().message();
            auto saved = group.save();
            ASSERT_TRUE(saved.has_value()) << saved.error().message();
        }
        for (const fs::path& name : c.saved) {
            // symlink_status does not follow a final link, so this checks that real regular files
            // sit under the target rather than further links.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / name))) << name;
        }
        const std::string current_toml = read_file(Config::cfg_path(Config::kyv_dir(data, false)));

        auto opened = support::Dir::open(data);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        // make_new_group_current takes the opened data directory as a shared const handle. Its
        // failure wraps the Error in an error member.
        auto switched = Config::make_new_group_current(std::make_shared<const support::Dir>(std::move(opened).value()));
        ASSERT_TRUE(switched.has_value()) << switched.error().error.message();
        for (const fs::path& name : c.switched) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / name))) << name;
        }
        for (const fs::path& name : c.taken) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target / name))) << name;
        }
        // The switch must leave the link itself in place and pointing at the same target.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), target);
        // The new group is current, the previous one kept in kyv/old.
        auto key = Config::open_with_group(data, false).and_then([](const Config& current) {
            return current.read_master_key(0);
        });
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes(32, 7));
        EXPECT_EQ(read_file(data / "kyv" / "old" / "kyv.toml"), current_toml);
    }
}

// A link that leads nowhere stays an error, which names it: nothing is made
// in its place or where it leads.
TEST(ConfigGroupDirLinks, ALinkThatLeadsNowhereIsAnErrorNamingIt) {
    // Each case runs one operation through a dangling link and compares its error text with text
    // built from the link's path.
    struct Case {
        std::string link;
        // Runs the operation; returns its error's text.
        std::function<std::string(const fs::path& data, const fs::path& key)> run;
        // The text, given the link's path.
        std::function<std::string(const fs::path& link)> message;
    };
    const auto save = [](bool new_group) {
        return [new_group](const fs::path& data, const fs::path&) {
            auto saved = Config::create(data, new_group, std::nullopt).save();
            return saved ? std::string("saved") : saved.error().message();
        };
    };
    // Each expected message ends with the link's own path and the ENOENT text, because the link's
    // target does not exist.
    const auto cause = [](const fs::path& link) { return link.string() + ": No such file or directory"; };
    const std::vector<Case> cases{
        {"kyv", save(false),
         [&](const fs::path& link) {
             return "Can't save config to " + (link / "kyv.toml").string() + ": " + cause(link);
         }},
        {"kyv", save(true),
         [&](const fs::path& link) { return "Cannot create " + (link / "new").string() + ": " + cause(link); }},
        {"kyv/new", save(true),
         [&](const fs::path& link) {
             return "Can't save config to " + (link / "kyv.toml").string() + ": " + cause(link);
         }},
        {"kyv",
         [](const fs::path& data, const fs::path&) { return Config::open_with_group(data, false).error().message(); },
         [&](const fs::path& link) {
             return "Cannot open config \"" + (link / "kyv.toml").string() + "\": " + cause(link);
         }},
        {"kyv/old",
         [](const fs::path& data, const fs::path& key) {
             // Builds and saves a real current group in kyv first. The move then fails at the
             // dangling old link, and kyv.toml and 0.key stay in kyv.
             Config current = Config::create(data, false, std::nullopt);
             EXPECT_TRUE(current.add_key_fs(master_key(), key, KeyFormat::bin).has_value());
             EXPECT_TRUE(current.save().has_value());
             auto moved = std::move(current).move_files();
             EXPECT_TRUE(fs::is_regular_file(data / "kyv" / "kyv.toml"));
             EXPECT_TRUE(fs::is_regular_file(data / "kyv" / "0.key"));
             return moved ? std::string("moved") : moved.error().message();
         },
         [&](const fs::path& link) {
             return "Could not move current keys: Could not create directory " + link.string() + ": " + cause(link);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const testing_support::TempDir root("kyv-cfg-nowhere-");
        const fs::path data = root / "data";
        const fs::path link = data / c.link;
        fs::create_directories(link.parent_path());
        // The link points at root/nowhere, which is never created. The final check confirms that
        // no operation created it through the link.
        fs::create_directory_symlink(data / ".." / "nowhere", link);
        kyv_cfg_test::write_bytes(root / "file.key", counting_bytes(32, 100));
        EXPECT_EQ(c.run(data, root / "file.key"), c.message(link));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_FALSE(fs::exists(root / "nowhere"));
    }
}

// read_master_key_from reads a master key directly, outside any entry. Base64 text with a trailing
// newline decodes to counting_bytes(), and a short binary file fails as MasterKeyError.
TEST_F(ConfigTest, ReadMasterKeyFrom) {
    const Config config = Config::create(data_dir_, false, std::nullopt);
    const fs::path path = root_ / "master.b64";
    write_file(path, std::string(kyv_cfg_test::kCountingBase64) + "\n");
    auto key = config.read_master_key_from(KeyFormat::base64, path);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());

    kyv_cfg_test::write_bytes(path, counting_bytes(31));
    auto short_key = config.read_master_key_from(KeyFormat::bin, path);
    ASSERT_THAT(short_key, IsErrorOfKind(Error::Kind::MasterKeyError));
    EXPECT_EQ(short_key.error().message(), "Cannot read from file master key: failed to fill whole buffer");
    EXPECT_EQ(short_key.error().source()->message(), short_key.error().message());
}

// is_token_not_found is true only for a token-not-found error wrapped by master_key_decoder_error.
// The same token error under pkcs11_key_decrypt, a missing module path, or another encryptor error
// gives false.
TEST(ConfigError, TokenNotFoundIsRecognised) {
    namespace enc = kyv_cfg::master_key_encryptor;
    namespace tok = kyv_cfg::pkcs11_key;
    const Error absent = Error::master_key_decoder_error(
        4, enc::Error::pkcs11_key_err(tok::Error::token_not_found_by_serial_number("TK0042")));
    EXPECT_TRUE(absent.is_token_not_found());
    EXPECT_EQ(absent.message(), "Error for key with index 4: Could not find token with serial number \"TK0042\"");
    // The chain: the key store error, the encryptor's member, the token error.
    ASSERT_NE(absent.source(), nullptr);
    ASSERT_NE(absent.source()->source(), nullptr);
    EXPECT_EQ(absent.source()->source()->description(), "Error :: TokenNotFoundBySerialNumber");

    EXPECT_FALSE(Error::master_key_decoder_error(4, enc::Error::pkcs11_key_err(tok::Error::no_pkcs11_module_path()))
                     .is_token_not_found());
    EXPECT_FALSE(
        Error::pkcs11_key_decrypt(tok::Error::token_not_found_by_serial_number("TK0042")).is_token_not_found());
    EXPECT_FALSE(Error::master_key_decoder_error(4, enc::Error::init_cipher()).is_token_not_found());
}

// One expected rendering for each Error factory: its message, its description and whether a source
// is chained.
struct ErrorText {
    Error error;
    const char* message;
    const char* description;
    bool has_source;
};

TEST(ConfigError, DisplayTextsAndDescriptions) {
    // ENOENT is the shared cause, so every message built on it ends in "No such file or
    // directory".
    const support::IoError enoent(ENOENT);
    // Factories that wrap another error (I/O, TOML, encrypted key, master key, encryptor, fs key,
    // file mover or pkcs11) expose it as a source. Those built from plain values, such as indexes,
    // names or serials, have none.
    const ErrorText cases[] = {
        {Error::cfg_read("/d/kyv/kyv.toml", enoent),
         "Cannot open config \"/d/kyv/kyv.toml\": No such file or directory", "Error :: CfgRead", true},
        {Error::cfg_parse(support::TomlError("bad", 2, 3)), "Cannot parse config: bad at line 2, column 3",
         "Error :: CfgParse", true},
        {Error::create_path("/d/kyv", enoent), "Cannot create /d/kyv: No such file or directory", "Error :: CreatePath",
         true},
        {Error::canonicalize("k\xff", enoent), "Failed to canonicalize path k\xEF\xBF\xBD: No such file or directory",
         "Error :: Canonicalize", true},
        {Error::cfg_save("/d/kyv/kyv.toml", enoent), "Can't save config to /d/kyv/kyv.toml: No such file or directory",
         "Error :: CfgSave", true},
        {Error::encrypted_key_error(kyv_cfg::encrypted_key::Error::unknown_key_decrypt_mode(3)), "Unknown mode: 3",
         "Error :: EncryptedKeyError", true},
        {Error::master_key_error(kyv_cfg::MasterKeyError::wrong_key_len(32, 31)),
         "Wrong master key length: expected 32, actual 31", "Error :: MasterKeyError", true},
        {Error::master_key_decoder_error(7, kyv_cfg::master_key_encryptor::Error::init_cipher()),
         "Error for key with index 7: Cannot initialize cipher", "Error :: MasterKeyDecoderError", true},
        {Error::fs_key_error(kyv_cfg::FSKeyError::wrong_config_key()), "No path and format supplied for mode = fs",
         "Error :: FSKeyError", true},
        {Error::unknown_key_decrypt_mode("FS"), "Unknown mode FS", "Error :: UnknownKeyDecryptMode", false},
        {Error::unknown_key_format("pem"), "Unknown format pem", "Error :: UnknownKeyFormat", false},
        {Error::master_key_not_found(), "Master key not found", "Error :: MasterKeyNotFound", false},
        {Error::wrong_key_index(12), "Key with index 12 is not exists", "Error :: WrongKeyIndex", false},
        {Error::delete_last_key(), "Can't delete last key", "Error :: DeleteLastKey", false},
        {Error::move_keys(kyv_cfg::file_mover::Error::create_dir("/d/kyv/old", enoent)),
         "Could not move current keys: Could not create directory /d/kyv/old: No such file or directory",
         "Error :: MoveKeys", true},
        {Error::pkcs11_key_create(kyv_cfg::pkcs11_key::Error::no_pkcs11_module_path()),
         "Could not create PKCS11 key helper: PKCS11 Module path not specified", "Error :: Pkcs11KeyCreate", true},
        {Error::pkcs11_key_decrypt(kyv_cfg::pkcs11_key::Error::wrong_config_key()),
         "Could not decrypt pkcs11 key: No token serial number and key id supplied for mode = pkcs11",
         "Error :: Pkcs11KeyDecrypt", true},
        {Error::already_has_key_for_token("A\tB"), "Already has key for token with serial number \"A\\tB\"",
         "Error :: AlreadyHasKeyForToken", false},
    };
    for (const ErrorText& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.source() != nullptr, c.has_source) << c.description;
        // substr(9) drops the nine-character prefix "Error :: ", so each debug string must start
        // with the bare kind name, for example WrongKeyIndex.
        EXPECT_EQ(c.error.debug().rfind(std::string(c.description).substr(9), 0), 0u) << c.error.debug();
    }
    EXPECT_EQ(Error::wrong_key_index(12).debug(), "WrongKeyIndex { index: 12 }");
    // Debug output spells out fields, and an I/O source shows the OS error code and text, here 2
    // for ENOENT.
    EXPECT_EQ(Error::cfg_read("/x", enoent).debug(),
              "CfgRead { path: \"/x\", source: Os { code: 2, message: \"No such file or directory\" } }");
}

}  // namespace
