// ECB through the C++ owners: round trips, independent blocks and the refusal
// of lengths that are not whole blocks.
#include <gtest/gtest.h>

#include <random>
#include <span>

#include "cipherkit/cipher128.hpp"
#include "test_util.hpp"

namespace {

using namespace cipherkit_test;
using cipherkit::cipher128::KuznyechikDec;
using cipherkit::cipher128::KuznyechikEnc;

TEST(Ecb, RoundTripOverRandomKeysAndLengths) {
    // A fixed seed makes every run draw the same keys and lengths, so a failing round can be
    // reproduced.
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 100; ++round) {
        const auto key = random_bytes(rng, 32);
        // The length is always a whole number of blocks, from 0 to 176 bytes; for example rng() %
        // 12 == 3 gives 48 bytes, and 0 gives an empty input.
        const auto plain = random_bytes(rng, 16 * (rng() % 12));
        auto data = plain;
        KuznyechikEnc enc(std::span<const std::uint8_t, 32>(key.data(), 32));
        KuznyechikDec dec(std::span<const std::uint8_t, 32>(key.data(), 32));
        ASSERT_TRUE(enc.ecb_encrypt_nopad(data));
        // An empty input is still empty after encryption, so the inequality check is only
        // meaningful when there is data.
        if (!plain.empty()) {
            EXPECT_NE(data, plain);
        }
        ASSERT_TRUE(dec.ecb_decrypt_nopad(data));
        EXPECT_EQ(data, plain);
    }
}

TEST(Ecb, BlocksAreEncipheredIndependently) {
    const auto key = from_hex(kKey);
    std::vector<std::uint8_t> data(32, 0x42);
    KuznyechikEnc enc(std::span<const std::uint8_t, 32>(key.data(), 32));
    ASSERT_TRUE(enc.ecb_encrypt_nopad(data));
    // Both 16-byte halves hold the same plaintext block, so they must come out equal; any chaining
    // between blocks would make them differ.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, data.begin() + 16));
}

TEST(Ecb, RefusesPartialBlocksAndLeavesDataAlone) {
    const auto key = from_hex(kKey);
    KuznyechikEnc enc(std::span<const std::uint8_t, 32>(key.data(), 32));
    KuznyechikDec dec(std::span<const std::uint8_t, 32>(key.data(), 32));
    // Each length sits one byte short of or past a block boundary, or is not a multiple of 16.
    // Both directions must refuse it and leave the buffer untouched.
    for (std::size_t len : {1U, 15U, 17U, 31U, 33U, 100U}) {
        std::vector<std::uint8_t> data(len, 0x33);
        const auto before = data;
        EXPECT_FALSE(enc.ecb_encrypt_nopad(data)) << len;
        EXPECT_FALSE(dec.ecb_decrypt_nopad(data)) << len;
        EXPECT_EQ(data, before);
    }
    std::vector<std::uint8_t> empty;
    // Zero bytes are zero whole blocks and are accepted in both directions.
    EXPECT_TRUE(enc.ecb_encrypt_nopad(empty));
    EXPECT_TRUE(dec.ecb_decrypt_nopad(empty));
}

TEST(Ecb, ContextsAreWipedWhenDropped) {
    const auto key = from_hex(kKey);
    alignas(KUZNYECHIK_ENC_CTX_ALIGN) unsigned char enc[KUZNYECHIK_ENC_CTX_SIZE];
    alignas(KUZNYECHIK_DEC_CTX_ALIGN) unsigned char dec[KUZNYECHIK_DEC_CTX_SIZE];
    kuznyechik_enc_new(enc, key.data());
    kuznyechik_dec_new(dec, key.data());
    kuznyechik_enc_drop(enc);
    kuznyechik_dec_drop(dec);
    // After drop, every byte of the caller-supplied storage must read zero.
    for (std::size_t i = 0; i < sizeof enc; ++i) {
        ASSERT_EQ(enc[i], 0);
        ASSERT_EQ(dec[i], 0);
    }
}

}  // namespace
