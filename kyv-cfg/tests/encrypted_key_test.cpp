/*
 * Tests EncryptedKey's file handling. read_key, save_key and delete_key work on an "<index>.key"
 * file in a given directory, and create wraps 32 raw key bytes. Files are built and expected as a
 * 4-byte header (version, mode, two reserved bytes) followed by the 32 key bytes. Reading needs
 * the first 36 bytes and checks the mode byte, then the version, then that the mode matches the
 * caller's; each refusal has its own Error kind, fields and text. Saving writes version 1 and zero
 * reserved bytes, replacing any existing content.
 */
#include "kyv_cfg/encrypted_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace {

using kyv_cfg::EncryptedKey;
using kyv_cfg::KeyDecryptMode;
using Error = kyv_cfg::encrypted_key::Error;
using kyv_cfg_test::counting_bytes;

// Builds a file image: version, mode, 0xAA and 0x55 in the reserved slots, then counting_bytes(32,
// 200) as the key. resize pads with 0x77 when total exceeds 36 and cuts the image short when it is
// smaller. For example, total 3 keeps only version, mode and 0xAA.
std::vector<std::uint8_t> key_file(std::uint8_t version, std::uint8_t mode, std::size_t total = 36) {
    std::vector<std::uint8_t> bytes = {version, mode, 0xAA, 0x55};
    const auto key = counting_bytes(32, 200);
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.resize(total, 0x77);
    return bytes;
}

// expected_mode is the mode handed to read_key, not the mode byte stored in the file.
struct ReadCase {
    const char* name;
    std::vector<std::uint8_t> content;
    KeyDecryptMode expected_mode;
    std::optional<Error::Kind> error;
    std::string message;
};

class ReadKeyTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadKeyTest, ReadsOrRejects) {
    const ReadCase& c = GetParam();
    testing_support::TempDir dir("kyv-cfg-ek-");
    // Writes index 3's file and reads index 3 back, so the name written must match what read_key
    // looks for.
    kyv_cfg_test::write_bytes(dir / "3.key", c.content);
    auto key = EncryptedKey::read_key(dir.path(), 3, c.expected_mode);
    if (!c.error) {
        ASSERT_TRUE(key.has_value()) << key.error().message();
        // The key is taken from bytes 4 to 35. Neither the reserved 0xAA/0x55 bytes nor any 0x77
        // padding past byte 36 may appear in it.
        EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes(32, 200));
        return;
    }
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), *c.error);
    EXPECT_EQ(key.error().message(), c.message);
}

// Mode byte 1 reads as FS and 2 as PKCS11, and versions 0 and 1 are both accepted. Any file
// shorter than 36 bytes, even one holding a full header, fails as ReadKey with "failed to fill
// whole buffer".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadKeyTest,
    ::testing::Values(
        ReadCase{"Version1Fs", key_file(1, 1), KeyDecryptMode::FS, std::nullopt, ""},
        ReadCase{"Version0AnyReservedBytes", key_file(0, 1), KeyDecryptMode::FS, std::nullopt, ""},
        ReadCase{"Pkcs11", key_file(1, 2), KeyDecryptMode::PKCS11, std::nullopt, ""},
        ReadCase{"LongerFileReadsLikeItsFirst36Bytes", key_file(1, 1, 40), KeyDecryptMode::FS, std::nullopt, ""},
        // The mode byte is checked first, then the version, then the expected mode.
        ReadCase{"UnknownModeBeforeVersion", key_file(2, 3), KeyDecryptMode::FS, Error::Kind::UnknownKeyDecryptMode,
                 "Unknown mode: 3"},
        ReadCase{"ModeZero", key_file(1, 0), KeyDecryptMode::FS, Error::Kind::UnknownKeyDecryptMode, "Unknown mode: 0"},
        ReadCase{"VersionBeforeExpectedMode", key_file(2, 2), KeyDecryptMode::FS, Error::Kind::UnsupportedKeyVersion,
                 "Unsupported key version 2, maximum supported version 1"},
        ReadCase{"WrongMode", key_file(1, 2), KeyDecryptMode::FS, Error::Kind::WrongKeyMode,
                 "Wrong key mode pkcs11, expected fs"},
        ReadCase{"Empty", {}, KeyDecryptMode::FS, Error::Kind::ReadKey, "Cannot read key: failed to fill whole buffer"},
        ReadCase{"ThreeBytes", key_file(1, 1, 3), KeyDecryptMode::FS, Error::Kind::ReadKey,
                 "Cannot read key: failed to fill whole buffer"},
        ReadCase{"HeaderOnly", key_file(1, 1, 4), KeyDecryptMode::FS, Error::Kind::ReadKey,
                 "Cannot read key: failed to fill whole buffer"},
        ReadCase{"ThirtyFiveBytes", key_file(1, 1, 35), KeyDecryptMode::FS, Error::Kind::ReadKey,
                 "Cannot read key: failed to fill whole buffer"}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) { return std::string(param_info.param.name); });

TEST(EncryptedKeyFile, MissingFile) {
    testing_support::TempDir dir("kyv-cfg-ek-");
    auto key = EncryptedKey::read_key(dir.path(), 0, KeyDecryptMode::FS);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), Error::Kind::ReadKey);
    // The OS error is the cause, and the display text is "Cannot read key: " followed by that
    // cause's message.
    EXPECT_EQ(key.error().message(), "Cannot read key: No such file or directory");
    ASSERT_NE(key.error().source(), nullptr);
    EXPECT_EQ(key.error().source()->message(), "No such file or directory");
    EXPECT_EQ(key.error().description(), "Error :: ReadKey");
}

TEST(EncryptedKeyFile, SaveWritesThe36ByteLayoutAndReplaces) {
    testing_support::TempDir dir("kyv-cfg-ek-");
    const auto first = EncryptedKey::create(counting_bytes()).value();
    ASSERT_TRUE(first.save_key(dir.path(), 7, KeyDecryptMode::PKCS11).has_value());
    // Header save_key must write for PKCS11: version 1, mode byte 2, and both reserved bytes zero,
    // followed by the 32 key bytes.
    std::vector<std::uint8_t> expected = {1, 2, 0, 0};
    const auto bytes = counting_bytes();
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(kyv_cfg_test::read_bytes(dir / "7.key"), expected);

    // Saving over an existing longer file replaces its whole content and keeps its mode.
    kyv_cfg_test::write_bytes(dir / "8.key", std::vector<std::uint8_t>(50, 0xFF));
    ::chmod((dir / "8.key").c_str(), 0640);
    const auto second = EncryptedKey::create(counting_bytes(32, 9)).value();
    ASSERT_TRUE(second.save_key(dir.path(), 8, KeyDecryptMode::FS).has_value());
    const auto content = kyv_cfg_test::read_bytes(dir / "8.key");
    // The old 50-byte file shrinks to exactly 36 bytes, so none of its 0xFF tail survives.
    ASSERT_EQ(content.size(), 36u);
    EXPECT_EQ(content[0], 1);
    EXPECT_EQ(content[1], 1);
    EXPECT_EQ(kyv_cfg_test::permission_bits(dir / "8.key"), 0640u);

    // Reading back with FS succeeds because save_key stored mode byte 1 for FS.
    auto read_back = EncryptedKey::read_key(dir.path(), 8, KeyDecryptMode::FS);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(kyv_cfg_test::to_vector(read_back->bytes()), counting_bytes(32, 9));
}

TEST(EncryptedKeyFile, SaveIntoAMissingDirectory) {
    testing_support::TempDir dir("kyv-cfg-ek-");
    const auto key = EncryptedKey::create(counting_bytes()).value();
    // save_key does not create a missing directory. The open fails with ENOENT and no directory
    // appears.
    auto saved = key.save_key(dir / "missing", 0, KeyDecryptMode::FS);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Error::Kind::SaveKey);
    EXPECT_EQ(saved.error().message(), "Cannot save key: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(EncryptedKeyFile, Delete) {
    testing_support::TempDir dir("kyv-cfg-ek-");
    kyv_cfg_test::write_bytes(dir / "12.key", key_file(1, 1));
    ASSERT_TRUE(EncryptedKey::delete_key(dir.path(), 12).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "12.key"));

    // A second delete of the same index fails as DeleteKey, so an absent file is not treated as
    // already deleted.
    auto again = EncryptedKey::delete_key(dir.path(), 12);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), Error::Kind::DeleteKey);
    EXPECT_EQ(again.error().message(), "Cannot delete saved key: No such file or directory");
}

TEST(EncryptedKeyValue, RefusesOtherLengths) {
    // create accepts exactly 32 bytes. With 31 it reports WrongKeyLen, with expected 32, actual 31
    // and no cause.
    auto key = EncryptedKey::create(counting_bytes(31));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), Error::Kind::WrongKeyLen);
    EXPECT_EQ(key.error().expected_len(), 32u);
    EXPECT_EQ(key.error().actual_len(), 31u);
    EXPECT_EQ(key.error().message(), "Wrong encrypted key length: expected 32, actual 31");
    EXPECT_EQ(key.error().source(), nullptr);
}

TEST(EncryptedKeyValue, FileNames) {
    EXPECT_EQ(EncryptedKey::file_name(0), "0.key");
    EXPECT_EQ(EncryptedKey::file_name(12), "12.key");
    // The index is written in plain decimal with no padding, up to 4294967295, the largest 32-bit
    // unsigned value.
    EXPECT_EQ(EncryptedKey::file_name(4294967295u), "4294967295.key");
}

// A refused key file names the byte at fault in its own field; the other
// field stays 0 and never shows that byte.
TEST(EncryptedKeyFile, RefusalKeepsTheByteAtFaultInItsOwnField) {
    // value is the mode byte a mode refusal names, and version is the version byte a version
    // refusal names. Each case's expected 0 is the field that refusal leaves unset.
    struct Case {
        std::vector<std::uint8_t> content;
        Error::Kind kind;
        std::uint8_t value;
        std::uint8_t version;
    };
    // Version 2 and mode 3 are both unknown; the mode is checked first.
    const Case cases[] = {
        {key_file(2, 3), Error::Kind::UnknownKeyDecryptMode, 3, 0},
        {key_file(5, 1), Error::Kind::UnsupportedKeyVersion, 0, 5},
    };
    testing_support::TempDir dir("kyv-cfg-ek-");
    // The same file is overwritten on each pass, so every read sees only its own case's content.
    for (const Case& c : cases) {
        kyv_cfg_test::write_bytes(dir / "3.key", c.content);
        const auto key = EncryptedKey::read_key(dir.path(), 3, KeyDecryptMode::FS);
        ASSERT_FALSE(key.has_value());
        ASSERT_EQ(key.error().kind(), c.kind);
        EXPECT_EQ(key.error().value(), c.value);
        EXPECT_EQ(key.error().version(), c.version);
    }
}

TEST(EncryptedKeyValue, ErrorDebugForms) {
    // The debug form names modes in upper case (PKCS11, FS), while the display text uses lower
    // case (pkcs11, fs).
    EXPECT_EQ(Error::wrong_key_mode(KeyDecryptMode::PKCS11, KeyDecryptMode::FS).debug(),
              "WrongKeyMode { actual: PKCS11, expected: FS }");
    EXPECT_EQ(Error::unknown_key_decrypt_mode(3).debug(), "UnknownKeyDecryptMode { value: 3 }");
    EXPECT_EQ(Error::unsupported_key_version(2).description(), "Error :: UnsupportedKeyVersion");
}

}  // namespace
