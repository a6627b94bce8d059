// The software PKCS#11 token set up for the key store's token tests: a
// scratch directory, the token's configuration (named by
// KYV_SOFTTOKEN_CONFIG for this process) and its call log.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kyv_pinpad/common/socket.hpp"
#include "softtoken/gost28147.hpp"
#include "testing/softtoken.hpp"
#include "testing/temp_dir.hpp"

namespace kyv_cfg_test {

class TokenTest : public ::testing::Test {
protected:
    TokenTest() {
        testing_support::SoftToken token;
        token.slot = 7;
        token.serial = "TK0042";
        token.label = "Main token";
        token.pin = "1234";
        token.tries = 3;
        token.keys.push_back({"key1", testing_support::softtoken_key_bytes(1)});
        token_.tokens.push_back(token);
        token_.log = log_path_;
    }

    void SetUp() override { ::setenv(testing_support::kSoftTokenConfigVariable, config_path_.c_str(), 1); }

    void TearDown() override { ::unsetenv(testing_support::kSoftTokenConfigVariable); }

    // Writes the token's configuration; call after changing token_.
    void write_token() const { token_.write(config_path_); }

    std::vector<std::string> log() const { return testing_support::softtoken_log(log_path_); }
    std::vector<std::string> calls(const std::string& prefix) const {
        return testing_support::softtoken_calls(log_path_, prefix);
    }
    void clear_log() const { std::filesystem::remove(log_path_); }

    static std::filesystem::path module() { return testing_support::softtoken_module_path(); }

    // GOST 28147-89 CFB with a zero initial vector, as the token wraps.
    static std::vector<std::uint8_t> token_wrap(const std::array<std::uint8_t, 32>& key,
                                                std::vector<std::uint8_t> data) {
        const std::array<std::uint8_t, 8> iv{};
        softtoken::Gost28147(key).cfb_encrypt(iv, data);
        return data;
    }

    testing_support::TempDir dir_{"kyv-cfg-token-"};
    std::filesystem::path config_path_ = dir_ / "softtoken.conf";
    std::filesystem::path log_path_ = dir_ / "softtoken.log";
    testing_support::SoftTokenConfig token_;
};

// The same with the PIN pad's socket path free for a pad of the test; such
// tests take the kyv_pinpad_socket lock.
class TokenPadTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        struct stat status {};
        ASSERT_NE(::lstat(kyv_pinpad::common::SOCKET_PATH, &status), 0)
            << kyv_pinpad::common::SOCKET_PATH << " exists: is a PIN pad running on this machine?";
    }
};

}  // namespace kyv_cfg_test
