// Config::get_master_key: the master key of a group from whichever copy
// yields it, file-key copies first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "kyv_cfg/config.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_cfg::Config;
using kyv_cfg::Error;
using kyv_cfg::KeyDecryptMode;
using kyv_cfg::MasterKey;
using kyv_cfg_test::counting_bytes;
using testing_support::write_file;

// Each test gets its own temporary root. The two file keys hold different bytes (100..131 and
// 200..231), so a copy wrapped under one unwraps to other bytes under the other.
class GetMasterKeyTest : public ::testing::Test {
protected:
    GetMasterKeyTest() {
        kyv_cfg_test::write_bytes(file_key_a_, counting_bytes(32, 100));
        kyv_cfg_test::write_bytes(file_key_b_, counting_bytes(32, 200));
    }

    // Passes the same false flag as open() and Config::create below, so the helpers and the config
    // agree on one directory.
    fs::path kyv_dir() const { return Config::kyv_dir(data_dir_, false); }

    static std::string fs_entry(std::uint32_t index, const fs::path& file_key) {
        return "\n[[keys]]\nindex = " + std::to_string(index) + "\nmode = \"fs\"\npath = \"" + file_key.string() +
               "\"\nformat = \"bin\"\n";
    }
    static std::string pkcs11_entry(std::uint32_t index, const std::string& serial, const std::string& key_id) {
        return "\n[[keys]]\nindex = " + std::to_string(index) + "\nmode = \"pkcs11\"\ntoken_serial_number = \"" +
               serial + "\"\nkey_id = \"" + key_id + "\"\n";
    }

    // Writes the given TOML as the group's config file and opens it. value() is taken directly, so
    // the text must open cleanly for the test to go on.
    Config open(const std::string& kyv_toml) const {
        fs::create_directories(kyv_dir());
        write_file(Config::cfg_path(kyv_dir()), kyv_toml);
        return Config::open_with_group(data_dir_, false).value();
    }

    // Writes the key file of fs copy `index` of `config`, holding `master`.
    void wrap_fs(const Config& config, std::uint32_t index, std::uint8_t master_first) const {
        // The entry is dereferenced without an end check, so index must be one the config lists.
        const auto& entry = *std::find_if(config.data().keys.begin(), config.data().keys.end(),
                                          [&](const auto& key) { return key.index == index; });
        auto wrapped = kyv_cfg::MasterKeyEncryptor::encrypt_key(
            MasterKey::create(counting_bytes(32, master_first)).value(), entry, config);
        ASSERT_TRUE(wrapped.has_value());
        // The key file is saved under kyv_dir() by index, which the later rename of 0.key relies
        // on. An ASSERT here only leaves this helper, not the calling test.
        ASSERT_TRUE(wrapped->save_key(kyv_dir(), index, KeyDecryptMode::FS).has_value());
    }

    testing_support::TempDir root_{"kyv-cfg-get-master-key-"};
    fs::path data_dir_ = root_ / "data";
    fs::path file_key_a_ = root_ / "file-key-a";
    fs::path file_key_b_ = root_ / "file-key-b";
};

TEST_F(GetMasterKeyTest, FirstFileKeyCopyThatUnwrapsIsTaken) {
    // Copy 3's key file is missing, copy 1 unwraps, copy 0 would unwrap too.
    const Config config =
        open("[options]\n" + fs_entry(3, file_key_a_) + fs_entry(1, file_key_b_) + fs_entry(0, file_key_a_));
    // Copy 0 gets a master starting at 9, not 7, so a result taken from copy 0 instead of copy 1
    // would show in the checks below.
    wrap_fs(config, 1, 7);
    wrap_fs(config, 0, 9);
    // Output is captured to show that passing over copy 3's missing key file prints nothing.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto found = config.get_master_key();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->first, 1U);
    EXPECT_EQ(kyv_cfg_test::to_vector(found->second.bytes()), counting_bytes(32, 7));
}

TEST_F(GetMasterKeyTest, WrongFileKeyStillYieldsThirtyTwoBytes) {
    // Unwrapping has no integrity check: copy 0 under another file key gives
    // other bytes, and they are taken.
    const Config config = open("[options]\n" + fs_entry(0, file_key_a_));
    wrap_fs(config, 0, 7);
    const Config other = open("[options]\n" + fs_entry(0, file_key_b_));
    auto found = other.get_master_key();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, 0U);
    // The unwrap under file_key_b_ yields a key, but not the 7..38 master that was wrapped under
    // file_key_a_.
    EXPECT_NE(kyv_cfg_test::to_vector(found->second.bytes()), counting_bytes(32, 7));
}

TEST_F(GetMasterKeyTest, NoCopyUnwrapsWithoutTokenCopies) {
    const Config config =
        open("[options]\npkcs11_module_path = \"/nonexistent/module.so\"\n" + fs_entry(0, file_key_a_) +
             fs_entry(1, root_ / "missing-file-key") + fs_entry(2, file_key_a_));
    // Copy 0 has no key file; copy 1 has one but no file key; copy 2's key
    // file says mode pkcs11.
    wrap_fs(config, 0, 7);
    // The rename moves copy 0's only key file into copy 1's slot. Copy 0 is left without a key
    // file, and copy 1's file key path does not exist.
    fs::rename(kyv_dir() / "0.key", kyv_dir() / "1.key");
    wrap_fs(config, 2, 7);
    // Rereads copy 2's wrapped key and saves it again in PKCS11 mode, giving the mode mismatch
    // named above.
    const auto wrapped = kyv_cfg::EncryptedKey::read_key(kyv_dir(), 2, KeyDecryptMode::FS).value();
    ASSERT_TRUE(wrapped.save_key(kyv_dir(), 2, KeyDecryptMode::PKCS11).has_value());
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), Error::Kind::MasterKeyNotFound);
    EXPECT_EQ(found.error().message(), "Master key not found");
    // A null source shows that the failures of the single copies are not passed on as a cause.
    EXPECT_EQ(found.error().source(), nullptr);
}

TEST_F(GetMasterKeyTest, EmptyGroupHasNoMasterKey) {
    const Config config = Config::create(data_dir_, false, std::nullopt);
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), Error::Kind::MasterKeyNotFound);
}

TEST_F(GetMasterKeyTest, TokenCopiesWithoutModulePathAfterFileKeysFail) {
    // Copy 0's key file is never written, so the lookup reaches the token copy. With no
    // pkcs11_module_path the helper cannot be made, and that error is returned instead of
    // MasterKeyNotFound.
    const Config config = open("[options]\n" + fs_entry(0, file_key_a_) + pkcs11_entry(1, "TK0042", "key1"));
    auto found = config.get_master_key();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), Error::Kind::Pkcs11KeyCreate);
    EXPECT_EQ(found.error().message(), "Could not create PKCS11 key helper: PKCS11 Module path not specified");
    // source_as yields the cause only when it is a pkcs11_key error, so a null pointer here means
    // some other cause type.
    const auto* cause = found.error().source_as<kyv_cfg::pkcs11_key::Error>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), kyv_cfg::pkcs11_key::Error::Kind::NoPKCS11ModulePath);
}

TEST_F(GetMasterKeyTest, FileKeyCopyWinsOverTokenCopies) {
    // A good file-key copy: the token copies (without a module path) are not
    // looked at.
    const Config config = open("[options]\n" + pkcs11_entry(0, "TK0042", "key1") + fs_entry(1, file_key_a_));
    wrap_fs(config, 1, 5);
    auto found = config.get_master_key();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->first, 1U);
    EXPECT_EQ(kyv_cfg_test::to_vector(found->second.bytes()), counting_bytes(32, 5));
}

}  // namespace
