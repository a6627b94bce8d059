// Counter mode: the bookkeeping of positions, partial blocks and the end of
// the counter, checked against keystream built block by block with ECB, for
// every implementation this processor can run.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <span>

#include "cipherkit/cipher128.hpp"
#include "kuznyechik.hpp"
#include "test_util.hpp"

namespace {

using namespace cipherkit_test;
using cipherkit::detail::CtrImpl;
using cipherkit::detail::CtrState;

// The last counter value; from position kMax exactly one 16-byte block of keystream remains.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Keystream bytes [offset, offset + len) counted from block `position`,
// made by enciphering the counter blocks one at a time.
std::vector<std::uint8_t> reference_keystream(const std::vector<std::uint8_t>& key, const std::uint8_t iv[8],
                                              std::uint64_t position, std::size_t offset, std::size_t len) {
    // Expands the key on every call, so the reference shares only the single-block cipher with the
    // code under test.
    cipherkit::detail::EncKeys keys;
    cipherkit::detail::expand_enc_keys(key.data(), keys);
    std::vector<std::uint8_t> out;
    // Maps the byte offset to a block and an offset inside it: offset 21 from position 7 starts at
    // block 8, skipping 5 bytes.
    std::uint64_t block = position + offset / 16;
    std::size_t skip = offset % 16;
    while (out.size() < len) {
        std::uint8_t ctr[16];
        std::memcpy(ctr, iv, 8);
        for (int i = 0; i < 8; ++i) {
            // The counter block is the 8 IV bytes followed by the block number in big-endian order
            // in bytes 8 to 15.
            ctr[15 - i] = static_cast<std::uint8_t>(block >> (8 * i));
        }
        cipherkit::detail::encrypt_blocks(keys, ctr, ctr, 1);
        for (std::size_t i = skip; i < 16 && out.size() < len; ++i) {
            out.push_back(ctr[i]);
        }
        // Only the first block is entered partway; later blocks contribute from byte 0.
        skip = 0;
        ++block;
    }
    return out;
}

// The parameter indexes ctr_impls(), so each test runs once per implementation listed there.
class CtrImplTest : public ::testing::TestWithParam<std::size_t> {
protected:
    const CtrImpl& impl() const { return cipherkit::detail::ctr_impls()[GetParam()]; }
};

TEST_P(CtrImplTest, SplitAppliesMatchKeystream) {
    // The seed depends on the implementation index, so each instantiation sees different but
    // reproducible data.
    std::mt19937_64 rng(0xC0FFEE + GetParam());
    for (int round = 0; round < 200; ++round) {
        const auto key = random_bytes(rng, 32);
        const auto iv = random_bytes(rng, 8);
        // Positions near zero, anywhere, and close to the end of the counter.
        const std::uint64_t positions[] = {rng() % 64, rng(), kMax - 600 - rng() % 64};
        // The high position is at most kMax - 600, leaving at least 601 blocks (9616 bytes), more
        // than the largest total of 8999 bytes, so this test never reaches the end of the counter.
        const std::uint64_t position = positions[round % 3];
        const std::size_t total = rng() % 9000;
        const auto plain = random_bytes(rng, total);
        const bool in_place = (round % 2) == 0;

        CtrState state;
        cipherkit::detail::ctr_init(state, key.data(), iv.data());
        cipherkit::detail::ctr_seek(state, position);
        // Out-of-place output starts as 0xEE so any byte the apply calls skip shows up as a
        // mismatch.
        std::vector<std::uint8_t> out = in_place ? plain : std::vector<std::uint8_t>(total, 0xEE);
        std::size_t done = 0;
        while (done < total) {
            std::size_t piece;
            // Piece sizes mix short runs that split blocks, whole-block multiples, arbitrary
            // lengths and the full remainder; zero is possible and must succeed without moving
            // `done`.
            switch (rng() % 4) {
                case 0: piece = rng() % 17; break;
                case 1: piece = 16 * (rng() % 20); break;
                case 2: piece = rng() % 200; break;
                default: piece = total - done; break;
            }
            piece = std::min(piece, total - done);
            // In place, `out` already holds the plaintext at `done`, because it began as a copy
            // and only earlier bytes have been overwritten.
            const std::uint8_t* src = in_place ? out.data() + done : plain.data() + done;
            ASSERT_EQ(cipherkit::detail::ctr_apply(state, impl(), src, out.data() + done, piece), 0);
            done += piece;
        }
        // Whatever the split, the concatenated output must equal one continuous keystream from
        // `position`.
        const auto ks = reference_keystream(key, iv.data(), position, 0, total);
        for (std::size_t i = 0; i < total; ++i) {
            ASSERT_EQ(out[i], plain[i] ^ ks[i]) << impl().name << " round " << round << " byte " << i;
        }
    }
}

TEST_P(CtrImplTest, SeekDropsPartBlockAndRestarts) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    CtrState state;
    cipherkit::detail::ctr_init(state, key.data(), iv.data());
    std::vector<std::uint8_t> buf(40, 0);
    // Consumes 5 bytes so that the state holds a partly used block when the seek happens.
    ASSERT_EQ(cipherkit::detail::ctr_apply(state, impl(), buf.data(), buf.data(), 5), 0);
    cipherkit::detail::ctr_seek(state, 1000);
    std::vector<std::uint8_t> zeros(40, 0);
    // Zero input makes the output the keystream itself; it must start at byte 0 of block 1000, not
    // reuse the 11 leftover bytes.
    ASSERT_EQ(cipherkit::detail::ctr_apply(state, impl(), zeros.data(), zeros.data(), 40), 0);
    EXPECT_EQ(zeros, reference_keystream(key, iv.data(), 1000, 0, 40));
    // Seeking back gives the same keystream again.
    cipherkit::detail::ctr_seek(state, 1000);
    std::vector<std::uint8_t> again(40, 0);
    ASSERT_EQ(cipherkit::detail::ctr_apply(state, impl(), again.data(), again.data(), 40), 0);
    EXPECT_EQ(again, zeros);
}

struct EndCase {
    std::uint64_t position;
    // Each case tracks a byte offset; when the accepted lengths sum to the full 16 * (kMax -
    // position + 1), nothing remains.
    std::vector<std::size_t> accepted;  // applied in this order, each succeeds
    std::size_t refused;                // then this length is refused
};

TEST_P(CtrImplTest, EndOfCounterRefusesAndChangesNothing) {
    // For example {kMax - 100, {1610}, 7}: 101 blocks give 1616 bytes, 1610 are used, and 7
    // exceeds the 6 left, so it is refused.
    const EndCase cases[] = {
        {kMax, {16}, 1},        {kMax, {}, 17},     {kMax, {10, 6}, 1},   {kMax, {0, 3}, 14},
        {kMax - 1, {5, 27}, 1}, {kMax - 1, {}, 33}, {kMax - 3, {64}, 16}, {kMax - 100, {1610}, 7},
    };
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    for (const auto& c : cases) {
        CtrState state;
        cipherkit::detail::ctr_init(state, key.data(), iv.data());
        cipherkit::detail::ctr_seek(state, c.position);
        std::size_t offset = 0;
        for (std::size_t len : c.accepted) {
            std::vector<std::uint8_t> buf(len, 0);
            ASSERT_EQ(cipherkit::detail::ctr_apply(state, impl(), buf.data(), buf.data(), len), 0)
                << c.position << " len " << len;
            EXPECT_EQ(buf, reference_keystream(key, iv.data(), c.position, offset, len));
            offset += len;
        }
        // Filled with 0x5A so a refused call that wrote anything would be caught.
        std::vector<std::uint8_t> buf(c.refused, 0x5A);
        const auto before = buf;
        EXPECT_NE(cipherkit::detail::ctr_apply(state, impl(), buf.data(), buf.data(), c.refused), 0)
            << c.position << " refused " << c.refused;
        EXPECT_EQ(buf, before);
        // The refusal changed nothing: what remains of the counter still serves.
        const std::size_t left = static_cast<std::size_t>(16 * (kMax - c.position + 1) - offset);
        std::vector<std::uint8_t> rest(left, 0);
        ASSERT_EQ(cipherkit::detail::ctr_apply(state, impl(), rest.data(), rest.data(), left), 0);
        EXPECT_EQ(rest, reference_keystream(key, iv.data(), c.position, offset, left));
        std::uint8_t one = 0;
        // With the counter used up, even one byte is refused while a zero-length call still
        // returns 0.
        EXPECT_NE(cipherkit::detail::ctr_apply(state, impl(), &one, &one, 1), 0);
        EXPECT_EQ(cipherkit::detail::ctr_apply(state, impl(), &one, &one, 0), 0);
        // A seek starts over.
        cipherkit::detail::ctr_seek(state, 0);
        EXPECT_EQ(cipherkit::detail::ctr_apply(state, impl(), &one, &one, 1), 0);
    }
}

// Compares each implementation's bulk routine against the portable one, then checks the portable
// output against the block-by-block reference.
TEST_P(CtrImplTest, LongRunsAgreeWithPortable) {
    // Lengths around the batch sizes of the fast paths, at counters whose low
    // bytes carry, one of them through all eight bytes of the number.
    std::mt19937_64 rng(77);
    const auto key = random_bytes(rng, 32);
    const auto iv = random_bytes(rng, 8);
    for (std::size_t blocks : {1U, 3U, 4U, 5U, 15U, 16U, 17U, 63U, 64U, 65U, 127U, 128U, 129U, 512U, 1000U}) {
        for (std::uint64_t first :
             {std::uint64_t{0}, std::uint64_t{0xF0}, std::uint64_t{0xFFFFFFF0}, std::uint64_t{0x00FFFFFFFFFFFFC0},
              std::uint64_t{0x00FFFFFFFFFFFFF0}, kMax - blocks + 1}) {
            const auto plain = random_bytes(rng, blocks * 16);
            std::vector<std::uint8_t> expected(plain.size()), got(plain.size());
            cipherkit::detail::EncKeys keys;
            cipherkit::detail::expand_enc_keys(key.data(), keys);
            // The xor routines take whole blocks and a starting counter directly, with no
            // partial-block state.
            cipherkit::detail::ctr_xor_portable(keys, iv.data(), first, plain.data(), expected.data(), blocks);
            impl().xor_blocks(keys, iv.data(), first, plain.data(), got.data(), blocks);
            ASSERT_EQ(got, expected) << impl().name << " blocks " << blocks << " first " << first;
            const auto ks = reference_keystream(key, iv.data(), first, 0, 16 * blocks);
            for (std::size_t i = 0; i < ks.size(); ++i) {
                ASSERT_EQ(expected[i], plain[i] ^ ks[i]);
            }
        }
    }
}

// gtest accepts only letters, digits and underscores in parameter names, so the lambda turns
// hyphens in implementation names into underscores.
INSTANTIATE_TEST_SUITE_P(Impls, CtrImplTest, ::testing::Range<std::size_t>(0, cipherkit::detail::ctr_impls().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             std::string name = cipherkit::detail::ctr_impls()[param.param].name;
                             for (auto& c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// The exported functions: seek's result, the refusal at the end of the
// counter and out-of-place use.
TEST(CtrLibrary, ExportedFunctionsBehave) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    // The C interface takes caller-provided storage of the size and alignment given by these
    // macros.
    alignas(KUZNYECHIK_CTR_CTX_ALIGN) unsigned char ctx[KUZNYECHIK_CTR_CTX_SIZE];
    kuznyechik_ctr_new(ctx, key.data(), iv.data());
    // Seeking to the last block is allowed and reports 0.
    EXPECT_EQ(kuznyechik_ctr_seek(ctx, kMax), 0);
    const std::vector<std::uint8_t> zeros(32, 0);
    std::vector<std::uint8_t> out(32, 0x11);
    // 32 bytes need two blocks but one remains, so the call fails and leaves `out` as 0x11.
    EXPECT_NE(kuznyechik_ctr_apply_keystream(ctx, zeros.data(), out.data(), 32), 0);
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0x11));
    // Exactly 16 bytes fit; only the first half of `out` is written.
    EXPECT_EQ(kuznyechik_ctr_apply_keystream(ctx, zeros.data(), out.data(), 16), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 16),
              reference_keystream(key, iv.data(), kMax, 0, 16));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 16, out.end()), std::vector<std::uint8_t>(16, 0x11));
    // Seeking after the counter is exhausted makes the context usable again.
    EXPECT_EQ(kuznyechik_ctr_seek(ctx, 3), 0);
    EXPECT_EQ(kuznyechik_ctr_apply_keystream(ctx, zeros.data(), out.data(), 32), 0);
    EXPECT_EQ(out, reference_keystream(key, iv.data(), 3, 0, 32));
    kuznyechik_ctr_drop(ctx);
    // The context is wiped when dropped.
    for (unsigned char c : ctx) {
        ASSERT_EQ(c, 0);
    }

    // The C++ wrapper reports seek and apply results as bool; 17 bytes at kMax exceed the single
    // remaining block and are refused without touching the buffer.
    cipherkit::KuznyechikCtr ctr(std::span<const std::uint8_t, 32>(key.data(), 32),
                                 std::span<const std::uint8_t, 8>(iv.data(), 8));
    EXPECT_TRUE(ctr.seek(kMax));
    std::vector<std::uint8_t> buf(17, 0);
    EXPECT_FALSE(ctr.apply_keystream(buf));
    EXPECT_EQ(buf, std::vector<std::uint8_t>(17, 0));
}

}  // namespace
