// Known answers of the standards, through the exported library and through
// every counter-mode implementation this processor can run.
#include <gtest/gtest.h>

#include <array>
#include <span>

#include "cipherkit/cipher128.hpp"
#include "kuznyechik.hpp"
#include "test_util.hpp"

namespace {

using namespace cipherkit_test;

std::span<const std::uint8_t, 32> key_span(const std::vector<std::uint8_t>& key) {
    return std::span<const std::uint8_t, 32>(key.data(), 32);
}

TEST(KnownAnswer, EcbEncryptAndDecrypt) {
    const auto key = from_hex(kKey);
    auto data = from_hex(kPlain);
    cipherkit::cipher128::KuznyechikEnc enc(key_span(key));
    ASSERT_TRUE(enc.ecb_encrypt_nopad(data));
    EXPECT_EQ(to_hex(data), kCipher);
    cipherkit::cipher128::KuznyechikDec dec(key_span(key));
    ASSERT_TRUE(dec.ecb_decrypt_nopad(data));
    EXPECT_EQ(to_hex(data), kPlain);
}

TEST(KnownAnswer, EcbManyBlocksAtOnce) {
    // Nine copies cover the interleaved path and the single-block tail.
    const auto key = from_hex(kKey);
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 9; ++i) {
        const auto p = from_hex(kPlain);
        data.insert(data.end(), p.begin(), p.end());
    }
    cipherkit::cipher128::KuznyechikEnc enc(key_span(key));
    ASSERT_TRUE(enc.ecb_encrypt_nopad(data));
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(to_hex(data.data() + 16 * i, 16), kCipher) << "block " << i;
    }
}

TEST(KnownAnswer, CounterModeThroughLibrary) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    auto data = from_hex(kCtrPlain);
    cipherkit::KuznyechikCtr ctr(key_span(key), std::span<const std::uint8_t, 8>(iv.data(), 8));
    ASSERT_TRUE(ctr.apply_keystream(data));
    EXPECT_EQ(to_hex(data), kCtrCipher);
}

TEST(KnownAnswer, CounterModeEveryImplementation) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    const auto plain = from_hex(kCtrPlain);
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        cipherkit::detail::EncKeys keys;
        cipherkit::detail::expand_enc_keys(key.data(), keys);
        std::vector<std::uint8_t> out(plain.size());
        impl.xor_blocks(keys, iv.data(), 0, plain.data(), out.data(), plain.size() / 16);
        EXPECT_EQ(to_hex(out), kCtrCipher) << impl.name;
    }
}

TEST(KnownAnswer, ImplementationsListed) {
    const auto impls = cipherkit::detail::ctr_impls();
    ASSERT_FALSE(impls.empty());
    EXPECT_STREQ(impls.front().name, "portable");
    EXPECT_EQ(&cipherkit::detail::ctr_active(), &impls.back());
    for (const auto& impl : impls) {
        std::printf("counter-mode implementation available: %s\n", impl.name);
    }
}

}  // namespace
