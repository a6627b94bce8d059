// Independent cross-check against OpenSSL's GOST provider (gostprov).
//
// The provider's kuznyechik-ctr takes an 8-byte IV and counts with the block
// IV || 64-bit big-endian number starting at 0, as ours does; it cannot seek,
// so a position p is compared by running it over 16 * p bytes first. Positions
// too far for that are compared with the provider's kuznyechik-ecb applied to
// the counter blocks IV || be64(n) written out one by one.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>

#include "cipherkit/cipher128.hpp"
#include "kuznyechik.hpp"
#include "test_util.hpp"

namespace {

using namespace cipherkit_test;

// Owns a private OpenSSL library context holding gostprov and the default provider, plus the
// fetched ECB and CTR ciphers. Copying is deleted because the destructor frees these raw handles.
class Gost {
public:
    Gost() {
        ctx_ = OSSL_LIB_CTX_new();
        gost_ = OSSL_PROVIDER_load(ctx_, "gostprov");
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        // The ciphers are fetched only when gostprov loaded. Otherwise they stay null and ready()
        // reports false.
        if (gost_ != nullptr) {
            ecb_ = EVP_CIPHER_fetch(ctx_, "kuznyechik-ecb", nullptr);
            ctr_ = EVP_CIPHER_fetch(ctx_, "kuznyechik-ctr", nullptr);
        }
    }
    Gost(const Gost&) = delete;
    Gost& operator=(const Gost&) = delete;
    // Frees in reverse order of creation: the ciphers first, then the providers, then the context
    // that holds them.
    ~Gost() {
        EVP_CIPHER_free(ecb_);
        EVP_CIPHER_free(ctr_);
        if (gost_ != nullptr) {
            OSSL_PROVIDER_unload(gost_);
        }
        if (default_ != nullptr) {
            OSSL_PROVIDER_unload(default_);
        }
        OSSL_LIB_CTX_free(ctx_);
    }

    bool ready() const { return ecb_ != nullptr && ctr_ != nullptr; }
    // SetUp requires this to be 8, the IV length the counter-mode tests pass.
    int ctr_iv_length() const { return EVP_CIPHER_get_iv_length(ctr_); }

    // ECB without padding; `pieces` splits the input over several updates.
    std::vector<std::uint8_t> ecb(bool encrypt, const std::vector<std::uint8_t>& key,
                                  const std::vector<std::uint8_t>& in) const {
        // The whole input goes in a single update; with padding off it must be whole blocks, or
        // Final fails and run throws.
        return run(ecb_, encrypt, key, nullptr, in, {in.size()});
    }

    std::vector<std::uint8_t> ctr(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                                  const std::vector<std::uint8_t>& in, const std::vector<std::size_t>& pieces) const {
        // Always runs in the encrypt direction, since counter-mode encryption and decryption are
        // the same XOR with the keystream.
        return run(ctr_, true, key, iv.data(), in, pieces);
    }

private:
    // Uses a fresh cipher context per call with padding disabled, feeding `in` in the given
    // pieces. The pieces must add up to in.size(). Any OpenSSL failure throws instead of returning
    // a partial result.
    static std::vector<std::uint8_t> run(EVP_CIPHER* cipher, bool encrypt, const std::vector<std::uint8_t>& key,
                                         const std::uint8_t* iv, const std::vector<std::uint8_t>& in,
                                         const std::vector<std::size_t>& pieces) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        // The 32 spare bytes leave room beyond the input for whatever Update and Final write. The
        // vector is cut back to the count actually written.
        std::vector<std::uint8_t> out(in.size() + 32);
        if (EVP_CipherInit_ex2(c.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
            throw std::runtime_error("EVP init failed");
        }
        std::size_t done = 0;
        std::size_t written = 0;
        for (std::size_t piece : pieces) {
            int n = 0;
            // A zero-length piece is allowed. n is the number of bytes this update produced, which
            // for a block mode can lag behind the bytes fed in.
            if (EVP_CipherUpdate(c.get(), out.data() + written, &n, in.data() + done, static_cast<int>(piece)) != 1) {
                throw std::runtime_error("EVP update failed");
            }
            done += piece;
            written += static_cast<std::size_t>(n);
        }
        int n = 0;
        // Final flushes what is left. With padding off, a leftover partial ECB block makes it
        // fail, and the call throws.
        if (EVP_CipherFinal_ex(c.get(), out.data() + written, &n) != 1) {
            throw std::runtime_error("EVP final failed");
        }
        written += static_cast<std::size_t>(n);
        out.resize(written);
        return out;
    }

    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* gost_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* ecb_ = nullptr;
    EVP_CIPHER* ctr_ = nullptr;
};

// Splits `total` into pieces that sum exactly to it. About one draw in three gives a piece under
// 19 bytes, zero included; the rest give up to 1499 bytes. The last piece is clipped to fit, so
// total 20 with draws 7 and 1200 gives {7, 13}. A total of 0 gives no pieces.
std::vector<std::size_t> random_split(std::mt19937_64& rng, std::size_t total) {
    std::vector<std::size_t> pieces;
    std::size_t done = 0;
    while (done < total) {
        std::size_t piece = (rng() % 3 == 0) ? rng() % 19 : rng() % 1500;
        piece = std::min(piece, total - done);
        pieces.push_back(piece);
        done += piece;
    }
    return pieces;
}

class OpenSslCross : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops each test at once when the provider is absent, rather than failing every
        // comparison.
        ASSERT_TRUE(gost.ready()) << "OpenSSL's GOST provider (gostprov, package libengine-gost-openssl) did not load";
        ASSERT_EQ(gost.ctr_iv_length(), 8);
    }
    Gost gost;
};

TEST_F(OpenSslCross, EcbBothDirections) {
    std::mt19937_64 rng(101);
    for (int round = 0; round < 200; ++round) {
        const auto key = random_bytes(rng, 32);
        // From 1 to 20 whole blocks, never empty.
        const auto plain = random_bytes(rng, 16 * (1 + rng() % 20));
        auto ours = plain;
        cipherkit::cipher128::KuznyechikEnc enc(std::span<const std::uint8_t, 32>(key.data(), 32));
        ASSERT_TRUE(enc.ecb_encrypt_nopad(ours));
        ASSERT_EQ(to_hex(ours), to_hex(gost.ecb(true, key, plain))) << "round " << round;
        // Decryption is checked on fresh random ciphertext, not on the encrypted output, so each
        // direction is compared with OpenSSL on its own.
        const auto theirs = random_bytes(rng, plain.size());
        auto back = theirs;
        cipherkit::cipher128::KuznyechikDec dec(std::span<const std::uint8_t, 32>(key.data(), 32));
        ASSERT_TRUE(dec.ecb_decrypt_nopad(back));
        ASSERT_EQ(to_hex(back), to_hex(gost.ecb(false, key, theirs))) << "round " << round;
    }
}

// Ours: seek to `position`, then apply over `plain` in the given pieces.
std::vector<std::uint8_t> ours_ctr(const cipherkit::detail::CtrImpl* impl, const std::vector<std::uint8_t>& key,
                                   const std::vector<std::uint8_t>& iv, std::uint64_t position,
                                   const std::vector<std::uint8_t>& plain, const std::vector<std::size_t>& pieces) {
    // The output starts as a copy of the plaintext, and each piece is transformed in place at its
    // running offset.
    std::vector<std::uint8_t> out = plain;
    std::size_t done = 0;
    // A null implementation means the exported KuznyechikCtr. Otherwise the internal state is
    // driven directly with the given implementation.
    if (impl == nullptr) {
        cipherkit::KuznyechikCtr ctr(std::span<const std::uint8_t, 32>(key.data(), 32),
                                     std::span<const std::uint8_t, 8>(iv.data(), 8));
        EXPECT_TRUE(ctr.seek(position));
        for (std::size_t piece : pieces) {
            EXPECT_TRUE(ctr.apply_keystream(std::span<std::uint8_t>(out.data() + done, piece)));
            done += piece;
        }
    } else {
        cipherkit::detail::CtrState state;
        cipherkit::detail::ctr_init(state, key.data(), iv.data());
        // Seeks to the block position before the first piece, so the first byte uses the counter
        // block IV || position.
        cipherkit::detail::ctr_seek(state, position);
        for (std::size_t piece : pieces) {
            // Each piece is applied in place, and the call must return 0.
            EXPECT_EQ(cipherkit::detail::ctr_apply(state, *impl, out.data() + done, out.data() + done, piece), 0);
            done += piece;
        }
    }
    return out;
}

TEST_F(OpenSslCross, CounterModeNearPositions) {
    std::mt19937_64 rng(202);
    std::vector<const cipherkit::detail::CtrImpl*> impls = {nullptr};  // nullptr: the exported library
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        impls.push_back(&impl);
    }
    for (int round = 0; round < 300; ++round) {
        const auto key = random_bytes(rng, 32);
        const auto iv = random_bytes(rng, 8);
        // Mostly small positions; some just below carries out of the low bytes.
        std::uint64_t position = rng() % 600;
        if (round % 10 == 0) {
            // Puts the start within 40 blocks of 65536. For example, 65530 with 8192 bytes (512
            // blocks) runs the counter past the low 16 bits.
            position = 0xFFFF - rng() % 40;
        }
        // Every seventh round uses 8192 bytes; the others use 0 to 4999.
        const std::size_t len = (round % 7 == 0) ? 8192 : rng() % 5000;
        const auto plain = random_bytes(rng, len);

        // Because the provider cannot seek, it gets 16 * position zero bytes first, at most about
        // 1 MiB for position 65535. Its output for that prefix is cut off below.
        std::vector<std::uint8_t> prefixed(16 * position, 0);
        prefixed.insert(prefixed.end(), plain.begin(), plain.end());
        const auto theirs_full = gost.ctr(key, iv, prefixed, random_split(rng, prefixed.size()));
        const std::vector<std::uint8_t> theirs(theirs_full.begin() + static_cast<std::ptrdiff_t>(16 * position),
                                               theirs_full.end());
        for (const auto* impl : impls) {
            // Each implementation gets its own random split of the same plaintext, so piece
            // boundaries differ between us and OpenSSL.
            const auto ours = ours_ctr(impl, key, iv, position, plain, random_split(rng, len));
            ASSERT_EQ(to_hex(ours), to_hex(theirs))
                << (impl ? impl->name : "library") << " round " << round << " position " << position;
        }
    }
}

TEST_F(OpenSslCross, CounterModeFarPositionsAgainstEcbOfCounterBlocks) {
    std::mt19937_64 rng(303);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::vector<const cipherkit::detail::CtrImpl*> impls = {nullptr};
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        impls.push_back(&impl);
    }
    for (int round = 0; round < 200; ++round) {
        const auto key = random_bytes(rng, 32);
        const auto iv = random_bytes(rng, 8);
        const std::size_t len = rng() % 3000;
        // Rounds up to whole counter blocks: len 17 gives 2, and len 0 gives 0.
        const std::uint64_t blocks = (len + 15) / 16;
        // Data-page positions (file number in the top bits), anywhere, and the
        // very end of the counter.
        std::uint64_t position;
        switch (round % 4) {
            // The top 16 bits are random, bits 9 to 47 are random, and the low 9 bits are zero, so
            // the position is always a multiple of 512.
            case 0: position = ((rng() & 0xFFFF) << 48) | ((rng() << 9) & 0xFFFFFFFFFE00ULL); break;
            case 1: position = rng(); break;
            // Places the last block exactly on the largest counter value.
            case 2: position = kMax - blocks + 1; break;
            // The low 32 bits are first set and then backed off by under 100, so the data runs
            // near or across a carry out of the low 32 bits.
            default: position = (rng() | 0xFFFFFFFFULL) - rng() % 100; break;
        }
        // Clamps the position so that position + blocks - 1 never exceeds kMax, and the counter
        // never wraps inside the data. For example, with 3 blocks a position of kMax - 1 becomes
        // kMax - 2.
        if (blocks != 0 && position > kMax - (blocks - 1)) {
            position = kMax - (blocks - 1);
        }
        std::vector<std::uint8_t> counters(16 * blocks);
        // Each counter block is the IV followed by position + b in big-endian order, so byte 15
        // holds the least significant byte.
        for (std::uint64_t b = 0; b < blocks; ++b) {
            std::memcpy(&counters[16 * b], iv.data(), 8);
            for (int i = 0; i < 8; ++i) {
                counters[16 * b + 15 - static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>((position + b) >> (8 * i));
            }
        }
        // ECB encryption of the counter blocks is the counter-mode keystream. Only the first len
        // bytes are used, so any excess in the last block is ignored.
        const auto keystream = gost.ecb(true, key, counters);
        const auto plain = random_bytes(rng, len);
        std::vector<std::uint8_t> expected(len);
        for (std::size_t i = 0; i < len; ++i) {
            expected[i] = plain[i] ^ keystream[i];
        }
        for (const auto* impl : impls) {
            const auto ours = ours_ctr(impl, key, iv, position, plain, random_split(rng, len));
            ASSERT_EQ(to_hex(ours), to_hex(expected))
                << (impl ? impl->name : "library") << " round " << round << " position " << position;
        }
    }
}

}  // namespace
