// The software token's GOST 28147-89 against OpenSSL's GOST provider
// (gostprov), whose gost89 is CFB-64 and gost89-cbc is CBC, both with the
// parameter set id-tc26-gost-28147-param-Z by default.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "softtoken/gost28147.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using softtoken::Gost28147;

// Owns an OpenSSL library context with gostprov and the default provider loaded into it, plus the
// two ciphers fetched from them. Copying is deleted because the destructor releases each handle
// exactly once.
class Provider {
public:
    Provider() {
        ctx_ = OSSL_LIB_CTX_new();
        gost_ = OSSL_PROVIDER_load(ctx_, "gostprov");
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        // The ciphers are fetched only when gostprov loaded. Otherwise both stay null, ready() is
        // false, and the fixture skips every test.
        if (gost_ != nullptr) {
            cfb_ = EVP_CIPHER_fetch(ctx_, "gost89", nullptr);
            cbc_ = EVP_CIPHER_fetch(ctx_, "gost89-cbc", nullptr);
        }
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    // Teardown runs in reverse order of setup: ciphers first, then providers, then the context.
    // Each unload is guarded because a failed load leaves a null handle.
    ~Provider() {
        EVP_CIPHER_free(cfb_);
        EVP_CIPHER_free(cbc_);
        if (gost_ != nullptr) {
            OSSL_PROVIDER_unload(gost_);
        }
        if (default_ != nullptr) {
            OSSL_PROVIDER_unload(default_);
        }
        OSSL_LIB_CTX_free(ctx_);
    }

    bool ready() const { return cfb_ != nullptr && cbc_ != nullptr; }

    Bytes cfb(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) const {
        return run(cfb_, encrypt, key, iv, in);
    }
    Bytes cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& in) const { return run(cbc_, true, key, iv, in); }

private:
    // One complete pass with padding off, so the output is exactly as long as the input. Any
    // failing step throws instead of returning partial output, and the unique_ptr frees the
    // context either way.
    static Bytes run(EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        // The 16 spare bytes give the update and final calls room; the buffer is trimmed
        // afterwards to the lengths they report.
        Bytes out(in.size() + 16);
        int n = 0;
        int tail = 0;
        if (EVP_CipherInit_ex2(c.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
            EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
            EVP_CipherFinal_ex(c.get(), out.data() + n, &tail) != 1) {
            throw std::runtime_error("OpenSSL GOST cipher failed");
        }
        out.resize(static_cast<std::size_t>(n + tail));
        return out;
    }

    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* gost_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* cfb_ = nullptr;
    EVP_CIPHER* cbc_ = nullptr;
};

// Each byte is the low 8 bits of one 32-bit draw.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
}

class Gost28147Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!provider_.ready()) {
            GTEST_SKIP() << "OpenSSL's gostprov provider is not installed";
        }
    }
    Provider provider_;
    // The fixed seed makes every run draw the same keys, blocks and IVs, so a failure repeats
    // exactly.
    std::mt19937 rng_{28147};
};

// A single CBC block with an all-zero IV is just the raw block cipher, since XOR with zero changes
// nothing; 50 random key and block pairs are compared against encrypt_block.
TEST_F(Gost28147Test, BlockEqualsOneBlockOfCbcWithZeroVector) {
    for (int round = 0; round < 50; ++round) {
        const Bytes key = random_bytes(rng_, 32);
        Bytes block = random_bytes(rng_, 8);
        const Bytes expected = provider_.cbc_encrypt(key, Bytes(8, 0), block);
        // encrypt_block works in place, so `block` itself is compared with the expected bytes
        // afterwards.
        Gost28147(std::span<const std::uint8_t, 32>(key.data(), 32))
            .encrypt_block(std::span<std::uint8_t, 8>(block.data(), 8));
        EXPECT_EQ(block, expected) << "round " << round;
    }
}

TEST_F(Gost28147Test, CfbBothWaysForWholeAndPartialBlocks) {
    // 32 bytes is what the key store wraps; the others cover partial blocks
    // and the longest input the token takes.
    for (const std::size_t length : {1U, 7U, 8U, 9U, 31U, 32U, 33U, 100U, 1024U}) {
        const Bytes key = random_bytes(rng_, 32);
        // Length 32 uses an all-zero IV; every other length draws a random one.
        const Bytes iv = length == 32 ? Bytes(8, 0) : random_bytes(rng_, 8);
        const Bytes plain = random_bytes(rng_, length);
        const Gost28147 cipher(std::span<const std::uint8_t, 32>(key.data(), 32));
        const std::span<const std::uint8_t, 8> iv_span(iv.data(), 8);

        Bytes data = plain;
        // cfb_encrypt rewrites data in place, and the result must match the provider's CFB output
        // byte for byte, including a trailing partial block (length 9 is one full block plus 1
        // byte).
        cipher.cfb_encrypt(iv_span, data);
        EXPECT_EQ(data, provider_.cfb(true, key, iv, plain)) << "encrypt, length " << length;
        EXPECT_NE(data, plain);

        // `wrapped` keeps the ciphertext because cfb_decrypt overwrites `data`, so the provider
        // decrypts the same bytes independently.
        const Bytes wrapped = data;
        cipher.cfb_decrypt(iv_span, data);
        EXPECT_EQ(data, plain) << "round trip, length " << length;
        EXPECT_EQ(provider_.cfb(false, key, iv, wrapped), plain) << "decrypt, length " << length;
    }
}

}  // namespace
