/*
 * Tests MasterKeyEncryptor, which wraps a 32-byte master key with the key that a ConfigKey entry
 * names: a file key read in bin, base64 or armored form, or a key on a PKCS#11 token. The fixture
 * writes a 32-byte file key into a temporary directory and builds a Config there with no module
 * path. wrap() runs encrypt_key and hands back the raw bytes. The tests check a known answer, a
 * round trip through decrypt_key and that each 16-byte half is enciphered alone. They also check
 * the error kinds, messages and cause chains for a missing entry part, a missing or malformed file
 * key, and an absent or unloadable module.
 */
#include "kyv_cfg/master_key_encryptor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "kyv_cfg/config.hpp"
#include "support/text.hpp"
#include "testing/temp_dir.hpp"

namespace {

using kyv_cfg::Config;
using kyv_cfg::ConfigKey;
using kyv_cfg::ConfigKeyFS;
using kyv_cfg::ConfigKeyPKCS11;
using kyv_cfg::EncryptedKey;
using kyv_cfg::KeyDecryptMode;
using kyv_cfg::KeyFormat;
using kyv_cfg::MasterKey;
using kyv_cfg::MasterKeyEncryptor;
using EncryptorError = kyv_cfg::master_key_encryptor::Error;
using kyv_cfg_test::counting_bytes;

// The block cipher's published example (GOST R 34.12-2015, Kuznyechik).
const std::vector<std::uint8_t> kStandardKey =
    support::unhex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef").value();
const std::vector<std::uint8_t> kStandardPlain = support::unhex("1122334455667700ffeeddccbbaa9988").value();
const std::vector<std::uint8_t> kStandardCipher = support::unhex("7f679d90bebc24305a468d42b9d4edcd").value();

// Unwraps create() at once, so it is only for byte vectors of the accepted length, 32 in every
// call here.
MasterKey make_key(std::vector<std::uint8_t> bytes) { return MasterKey::create(std::move(bytes)).value(); }

class EncryptorTest : public ::testing::Test {
protected:
    // The third argument of Config::create is the PKCS#11 module path; std::nullopt gives the
    // state that the token test expects to report as a missing module path.
    EncryptorTest() : config_(Config::create(dir_.path(), false, std::nullopt)) {
        kyv_cfg_test::write_bytes(file_key_, counting_bytes(32, 100));
    }

    ConfigKey fs_entry(const std::filesystem::path& path, KeyFormat format = KeyFormat::bin) const {
        ConfigKey key;
        key.index = 0;
        key.mode = KeyDecryptMode::FS;
        key.fs_part = ConfigKeyFS{path, format};
        return key;
    }

    // On failure this records a non-fatal failure and returns an empty vector, so the calling test
    // runs on and its comparisons with 32-byte values fail visibly.
    std::vector<std::uint8_t> wrap(std::vector<std::uint8_t> plain, const ConfigKey& entry) const {
        auto wrapped = MasterKeyEncryptor::encrypt_key(make_key(std::move(plain)), entry, config_);
        if (!wrapped) {
            ADD_FAILURE() << wrapped.error().message();
            return {};
        }
        return kyv_cfg_test::to_vector(wrapped->bytes());
    }

    // Members are initialised in declaration order, so dir_ exists before file_key_ joins a name
    // to it and before the constructor's initializer hands dir_.path() to Config::create.
    testing_support::TempDir dir_{"kyv-cfg-enc-"};
    std::filesystem::path file_key_ = dir_ / "file.key";
    Config config_;
};

TEST_F(EncryptorTest, KnownAnswerOfTheStandard) {
    const auto key_path = dir_ / "standard.key";
    kyv_cfg_test::write_bytes(key_path, kStandardKey);
    std::vector<std::uint8_t> plain = kStandardPlain;
    // The standard's 16-byte plaintext block is doubled into 32 bytes, the length a MasterKey must
    // have.
    plain.insert(plain.end(), kStandardPlain.begin(), kStandardPlain.end());
    std::vector<std::uint8_t> expected = kStandardCipher;
    expected.insert(expected.end(), kStandardCipher.begin(), kStandardCipher.end());
    // The expected value is the standard's cipher block twice, so each 16-byte half must be
    // enciphered on its own under the file key.
    EXPECT_EQ(wrap(plain, fs_entry(key_path)), expected);
}

TEST_F(EncryptorTest, RoundTrip) {
    const ConfigKey entry = fs_entry(file_key_);
    const std::vector<std::uint8_t> wrapped = wrap(counting_bytes(), entry);
    // Wrapping keeps the length, 32 bytes in and 32 out, and the output must differ from the
    // input.
    ASSERT_EQ(wrapped.size(), 32u);
    EXPECT_NE(wrapped, counting_bytes());

    auto encrypted = EncryptedKey::create(wrapped).value();
    auto unwrapped = MasterKeyEncryptor::decrypt_key(encrypted, entry, config_);
    ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(unwrapped->bytes()), counting_bytes());
}

TEST_F(EncryptorTest, HalvesAreEncipheredIndependently) {
    const ConfigKey entry = fs_entry(file_key_);
    std::vector<std::uint8_t> equal_halves = counting_bytes(16);
    equal_halves.insert(equal_halves.end(), equal_halves.begin(), equal_halves.end());
    const auto wrapped = wrap(equal_halves, entry);
    ASSERT_EQ(wrapped.size(), 32u);
    // Two equal 16-byte halves give two equal wrapped halves.
    EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.begin() + 16, wrapped.begin() + 16));

    // Changing the second half leaves the first wrapped half as it was.
    std::vector<std::uint8_t> other = equal_halves;
    // Flipping the lowest bit of the last byte changes only the second half of the input.
    other[31] ^= 0x01;
    const auto wrapped_other = wrap(other, entry);
    EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.begin() + 16, wrapped_other.begin()));
    EXPECT_FALSE(std::equal(wrapped.begin() + 16, wrapped.end(), wrapped_other.begin() + 16));
}

TEST_F(EncryptorTest, AnotherFileKeyUnwrapsToOtherBytes) {
    const auto wrapped = wrap(counting_bytes(), fs_entry(file_key_));
    const auto other_key = dir_ / "other.key";
    kyv_cfg_test::write_bytes(other_key, counting_bytes(32, 1));
    auto unwrapped =
        MasterKeyEncryptor::decrypt_key(EncryptedKey::create(wrapped).value(), fs_entry(other_key), config_);
    ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
    // Decrypting with a different file key still succeeds and yields other bytes, so decrypt_key
    // cannot tell a wrong key from the right one.
    EXPECT_NE(kyv_cfg_test::to_vector(unwrapped->bytes()), counting_bytes());
}

TEST_F(EncryptorTest, FileKeyFormsGiveTheSameKey) {
    const auto reference = wrap(counting_bytes(), fs_entry(file_key_));
    // A longer bin file is read as its first 32 bytes.
    const auto longer = dir_ / "longer.key";
    // The file holds the same 32 bytes as file_key_ plus one extra byte, 33 in all; the extra byte
    // must be ignored.
    auto bytes = counting_bytes(32, 100);
    bytes.push_back(0xEE);
    kyv_cfg_test::write_bytes(longer, bytes);
    EXPECT_EQ(wrap(counting_bytes(), fs_entry(longer)), reference);

    const auto b64 = dir_ / "key.b64";
    // The test expects this base64 text, with its newline, to give the same wrapping as the bin
    // reference file.
    testing_support::write_file(b64, "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=\n");
    EXPECT_EQ(wrap(counting_bytes(), fs_entry(b64, KeyFormat::base64)), reference);

    const auto armored = dir_ / "key.asc";
    testing_support::write_file(
        armored, "-----BEGIN KEY-----\nZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=\n-----END KEY-----\n");
    EXPECT_EQ(wrap(counting_bytes(), fs_entry(armored, KeyFormat::armored)), reference);
}

TEST_F(EncryptorTest, EntryWithoutFsPart) {
    // The mode asks for a file key, but fs_part is left unset.
    ConfigKey entry;
    entry.mode = KeyDecryptMode::FS;
    auto wrapped = MasterKeyEncryptor::encrypt_key(make_key(counting_bytes()), entry, config_);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().kind(), EncryptorError::Kind::FSKeyErr);
    EXPECT_EQ(wrapped.error().message(), "No path and format supplied for mode = fs");
    // The encryptor error keeps its cause, and the cause carries the same message text.
    ASSERT_NE(wrapped.error().source(), nullptr);
    EXPECT_EQ(wrapped.error().source()->message(), wrapped.error().message());
    EXPECT_EQ(wrapped.error().description(), "Error :: FSKeyErr");

    // decrypt_key checks the entry in the same way and fails with the same text.
    auto unwrapped = MasterKeyEncryptor::decrypt_key(EncryptedKey::create(counting_bytes()).value(), entry, config_);
    ASSERT_FALSE(unwrapped.has_value());
    EXPECT_EQ(unwrapped.error().message(), "No path and format supplied for mode = fs");
}

TEST_F(EncryptorTest, MissingFileKey) {
    const auto missing = dir_ / "missing.key";
    auto unwrapped =
        MasterKeyEncryptor::decrypt_key(EncryptedKey::create(counting_bytes()).value(), fs_entry(missing), config_);
    ASSERT_FALSE(unwrapped.has_value());
    EXPECT_EQ(unwrapped.error().kind(), EncryptorError::Kind::FSKeyErr);
    EXPECT_EQ(unwrapped.error().message(),
              "Cannot read key from file " + missing.string() + ": No such file or directory");
    ASSERT_NE(unwrapped.error().fs_key_error(), nullptr);
    EXPECT_EQ(unwrapped.error().fs_key_error()->kind(), kyv_cfg::FSKeyError::Kind::ReadFromFile);
}

TEST_F(EncryptorTest, Base64FileKeyOfTheWrongLength) {
    const auto b64 = dir_ / "short.b64";
    // The content is valid base64 but of the wrong length, so reading succeeds and decoding fails.
    testing_support::write_file(b64, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\n");
    auto wrapped =
        MasterKeyEncryptor::encrypt_key(make_key(counting_bytes()), fs_entry(b64, KeyFormat::base64), config_);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().message(),
              "Cannot decode key from file " + b64.string() + ": Expected buffer to have size 31 but it has size 32");
    // The error chain runs from the encryptor error to the FSKeyError (KeyDecodeError) to the
    // decode error (SizeMismatch).
    const auto* fs_error = wrapped.error().fs_key_error();
    ASSERT_NE(fs_error, nullptr);
    EXPECT_EQ(fs_error->kind(), kyv_cfg::FSKeyError::Kind::KeyDecodeError);
    const auto* decode_error = fs_error->source_as<kyv_cfg::decode::Error>();
    ASSERT_NE(decode_error, nullptr);
    EXPECT_EQ(decode_error->kind(), kyv_cfg::decode::Error::Kind::SizeMismatch);
}

// The token branch checks the entry, then the group's module path, before
// any module is loaded.
TEST_F(EncryptorTest, TokenBranchChecksTheEntryThenTheModulePath) {
    ConfigKey entry;
    entry.mode = KeyDecryptMode::PKCS11;
    // With no pkcs11_part, encryption fails before the Config is consulted.
    auto no_part = MasterKeyEncryptor::encrypt_key(make_key(counting_bytes()), entry, config_);
    ASSERT_FALSE(no_part.has_value());
    EXPECT_EQ(no_part.error().kind(), EncryptorError::Kind::Pkcs11KeyErr);
    EXPECT_EQ(no_part.error().message(), "No token serial number and key id supplied for mode = pkcs11");

    entry.pkcs11_part = ConfigKeyPKCS11{"TK0042", "key1"};
    // With the part set, decryption stops next at the Config's missing module path.
    auto no_module = MasterKeyEncryptor::decrypt_key(EncryptedKey::create(counting_bytes()).value(), entry, config_);
    ASSERT_FALSE(no_module.has_value());
    EXPECT_EQ(no_module.error().message(), "PKCS11 Module path not specified");
    ASSERT_NE(no_module.error().pkcs11_key_error(), nullptr);
    EXPECT_EQ(no_module.error().pkcs11_key_error()->kind(), kyv_cfg::pkcs11_key::Error::Kind::NoPKCS11ModulePath);

    // A module path is set, but nothing exists there, so creating the context fails when the
    // module is loaded.
    const Config with_module = Config::create(dir_.path(), false, std::filesystem::path("/nonexistent/module.so"));
    auto no_such_module = MasterKeyEncryptor::encrypt_key(make_key(counting_bytes()), entry, with_module);
    ASSERT_FALSE(no_such_module.has_value());
    EXPECT_EQ(no_such_module.error().kind(), EncryptorError::Kind::Pkcs11KeyErr);
    // rfind(prefix, 0) == 0 is a prefix test, so only the fixed head of the message is compared
    // and the loader's own text after it may vary.
    EXPECT_EQ(
        no_such_module.error().message().rfind(
            "Could not create PKCS11 context: Could not load cryptoki with module \"/nonexistent/module.so\": ", 0),
        0U)
        << no_such_module.error().message();
}

}  // namespace
