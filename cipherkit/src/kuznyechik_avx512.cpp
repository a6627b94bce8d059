// Counter mode with AVX-512 and GFNI: four blocks per 512-bit register, one
// block per 128-bit lane, in natural byte order.
//
// L is GF(2^8)-linear: L(x)[i] = sum_j M[i][j] x[j], which regrouped by
// diagonals is the XOR over d of C_d (*) rot_d(x), where rot_d moves byte
// (i + d) mod 16 to byte i (one in-lane byte shuffle) and C_d[i] = M[i][i + d].
// The byte-wise products need GF2P8MULB, which multiplies in the field of
// x^8 + x^4 + x^3 + x + 1, while Kuznyechik uses x^8 + x^7 + x^6 + x + 1. The
// two fields are isomorphic through a linear map phi on bytes, so the rounds
// run on phi-images: keys phi(K), S-box phi . pi . phi^-1, coefficients
// phi(C_d). phi and phi^-1 themselves are one GF2P8AFFINEQB each. The S-box is
// two 128-byte VPERMI2B lookups chosen by the top bit of each byte.
//
// This file is compiled for AVX-512 and GFNI and is entered only after the
// processor has been checked. It uses no inline functions of the standard
// library, so no code built for these instructions can be shared with, and
// picked up by, the portable files.
#include <immintrin.h>

#include "kuznyechik.hpp"

namespace cipherkit::detail {

namespace {

std::uint8_t mul_aes_field(std::uint8_t a, std::uint8_t b) noexcept {
    unsigned r = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1U) {
        if ((y & 1U) != 0) {
            r ^= x;
        }
        x <<= 1U;
        if ((x & 0x100U) != 0) {
            x ^= 0x11BU;
        }
    }
    return static_cast<std::uint8_t>(r);
}

// The 8x8 bit matrix of a linear map on bytes, given the images of the eight
// unit bytes, in the operand form of GF2P8AFFINEQB: byte 7 - k of the word
// holds the row that yields output bit k.
std::uint64_t affine_matrix(const std::uint8_t (&image_of_bit)[8]) noexcept {
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 8; ++k) {
        unsigned row = 0;
        for (unsigned i = 0; i < 8; ++i) {
            row |= ((image_of_bit[i] >> k) & 1U) << i;
        }
        m |= static_cast<std::uint64_t>(row) << (8U * (7U - k));
    }
    return m;
}

struct Consts {
    alignas(64) std::uint8_t sbox[256];
    alignas(64) std::uint8_t coef[kBlock][64];  // phi(C_d) in each of the four lanes
    alignas(64) std::uint8_t rot[kBlock][64];   // shuffle index of rot_d in each lane
    alignas(64) std::uint8_t bswap_counter[64]; // keeps bytes 0..7, reverses 8..15
    std::uint64_t to_aes;
    std::uint64_t from_aes;
};

Consts make_consts() noexcept {
    Consts c;
    // beta: a root of x^8 + x^7 + x^6 + x + 1 in the other field; phi sends
    // x to beta.
    unsigned beta = 2;
    for (; beta < 256; ++beta) {
        std::uint8_t pow[9];
        pow[0] = 1;
        for (unsigned i = 1; i <= 8; ++i) {
            pow[i] = mul_aes_field(pow[i - 1], static_cast<std::uint8_t>(beta));
        }
        if ((pow[8] ^ pow[7] ^ pow[6] ^ pow[1] ^ pow[0]) == 0) {
            break;
        }
    }
    std::uint8_t beta_pow[8];
    beta_pow[0] = 1;
    for (unsigned i = 1; i < 8; ++i) {
        beta_pow[i] = mul_aes_field(beta_pow[i - 1], static_cast<std::uint8_t>(beta));
    }
    std::uint8_t phi[256];
    std::uint8_t phi_inv[256];
    for (unsigned a = 0; a < 256; ++a) {
        unsigned v = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (((a >> i) & 1U) != 0) {
                v ^= beta_pow[i];
            }
        }
        phi[a] = static_cast<std::uint8_t>(v);
        phi_inv[v] = static_cast<std::uint8_t>(a);
    }
    std::uint8_t inv_images[8];
    for (unsigned i = 0; i < 8; ++i) {
        inv_images[i] = phi_inv[1U << i];
    }
    c.to_aes = affine_matrix(beta_pow);
    c.from_aes = affine_matrix(inv_images);

    for (unsigned a = 0; a < 256; ++a) {
        c.sbox[phi[a]] = phi[kPi[a]];
    }

    // M[i][j] = byte i of L(unit byte at j).
    std::uint8_t m[kBlock][kBlock];
    for (unsigned j = 0; j < kBlock; ++j) {
        std::uint8_t e[kBlock] = {};
        e[j] = 1;
        l_transform(e);
        for (unsigned i = 0; i < kBlock; ++i) {
            m[i][j] = e[i];
        }
    }
    for (unsigned d = 0; d < kBlock; ++d) {
        for (unsigned lane = 0; lane < 4; ++lane) {
            for (unsigned i = 0; i < kBlock; ++i) {
                c.coef[d][16 * lane + i] = phi[m[i][(i + d) % kBlock]];
                c.rot[d][16 * lane + i] = static_cast<std::uint8_t>((i + d) % kBlock);
            }
        }
    }
    for (unsigned lane = 0; lane < 4; ++lane) {
        for (unsigned i = 0; i < kBlock; ++i) {
            c.bswap_counter[16 * lane + i] = static_cast<std::uint8_t>(i < 8 ? i : 23 - i);
        }
    }
    return c;
}

const Consts& consts() noexcept {
    static const Consts c = make_consts();
    return c;
}

struct Ctx {
    const Consts* c;
    __m512i key[kRounds];  // phi(K_r) in each lane
    __m512i s0, s1, s2, s3;
};

inline __m512i load64(const std::uint8_t* p) noexcept { return _mm512_load_si512(p); }

inline __m512i sbox(const Ctx& k, __m512i x) noexcept {
    const __m512i lo = _mm512_permutex2var_epi8(k.s0, x, k.s1);
    const __m512i hi = _mm512_permutex2var_epi8(k.s2, x, k.s3);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// Enciphers W registers of four blocks each, already mapped by phi.
template <unsigned W>
inline void encrypt_regs(const Ctx& k, __m512i (&x)[W]) noexcept {
    for (unsigned w = 0; w < W; ++w) {
        x[w] = _mm512_xor_si512(x[w], k.key[0]);
    }
    for (unsigned r = 1; r < kRounds; ++r) {
        __m512i s[W];
        __m512i acc[W];
        for (unsigned w = 0; w < W; ++w) {
            s[w] = sbox(k, x[w]);
            acc[w] = _mm512_xor_si512(k.key[r], _mm512_gf2p8mul_epi8(s[w], load64(k.c->coef[0])));
        }
        for (unsigned d = 1; d < kBlock; ++d) {
            const __m512i rot = load64(k.c->rot[d]);
            const __m512i coef = load64(k.c->coef[d]);
            for (unsigned w = 0; w < W; ++w) {
                acc[w] = _mm512_xor_si512(acc[w], _mm512_gf2p8mul_epi8(_mm512_shuffle_epi8(s[w], rot), coef));
            }
        }
        for (unsigned w = 0; w < W; ++w) {
            x[w] = acc[w];
        }
    }
}

// Keystream for four counters held as words (iv, n, iv, n + 1, ...), XORed
// over the blocks selected by `mask`.
template <unsigned W>
inline void xor_regs(const Ctx& k, __m512i counters, const std::uint8_t* in, std::uint8_t* out,
                     __mmask64 last_mask) noexcept {
    const __m512i four = _mm512_set_epi64(4, 0, 4, 0, 4, 0, 4, 0);
    const __m512i bswap = load64(k.c->bswap_counter);
    const __m512i to_aes = _mm512_set1_epi64(static_cast<long long>(k.c->to_aes));
    const __m512i from_aes = _mm512_set1_epi64(static_cast<long long>(k.c->from_aes));
    __m512i x[W];
    for (unsigned w = 0; w < W; ++w) {
        x[w] = _mm512_gf2p8affine_epi64_epi8(_mm512_shuffle_epi8(counters, bswap), to_aes, 0);
        counters = _mm512_add_epi64(counters, four);
    }
    encrypt_regs<W>(k, x);
    for (unsigned w = 0; w < W; ++w) {
        const __m512i ks = _mm512_gf2p8affine_epi64_epi8(x[w], from_aes, 0);
        const __mmask64 mask = (w + 1 == W) ? last_mask : ~__mmask64{0};
        const __m512i data = _mm512_maskz_loadu_epi8(mask, in + 64 * w);
        _mm512_mask_storeu_epi8(out + 64 * w, mask, _mm512_xor_si512(data, ks));
    }
}

}  // namespace

void ctr_xor_avx512_gfni(const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first,
                         const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept {
    Ctx k;
    k.c = &consts();
    const __m512i to_aes = _mm512_set1_epi64(static_cast<long long>(k.c->to_aes));
    for (unsigned r = 0; r < kRounds; ++r) {
        const __m128i key = _mm_load_si128(reinterpret_cast<const __m128i*>(keys.k[r]));
        k.key[r] = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_broadcast_i32x4(0xFFFF, key), to_aes, 0);
    }
    k.s0 = load64(k.c->sbox);
    k.s1 = load64(k.c->sbox + 64);
    k.s2 = load64(k.c->sbox + 128);
    k.s3 = load64(k.c->sbox + 192);

    long long iv_word;
    __builtin_memcpy(&iv_word, iv, 8);
    const auto word = [](std::uint64_t v) { return static_cast<long long>(v); };
    __m512i counters = _mm512_set_epi64(word(first + 3), iv_word, word(first + 2), iv_word, word(first + 1), iv_word,
                                        word(first), iv_word);

    constexpr unsigned kWide = 4;  // registers in flight: 16 blocks
    const __m512i step = _mm512_set_epi64(4 * kWide, 0, 4 * kWide, 0, 4 * kWide, 0, 4 * kWide, 0);
    const __m512i four = _mm512_set_epi64(4, 0, 4, 0, 4, 0, 4, 0);
    while (blocks >= 4 * kWide) {
        xor_regs<kWide>(k, counters, in, out, ~__mmask64{0});
        counters = _mm512_add_epi64(counters, step);
        in += 64 * kWide;
        out += 64 * kWide;
        blocks -= 4 * kWide;
    }
    while (blocks != 0) {
        const std::size_t now = blocks < 4 ? blocks : 4;
        const __mmask64 mask = now == 4 ? ~__mmask64{0} : (__mmask64{1} << (16 * now)) - 1;
        xor_regs<1>(k, counters, in, out, mask);
        counters = _mm512_add_epi64(counters, four);
        in += 16 * now;
        out += 16 * now;
        blocks -= now;
    }
    // The round keys were copied onto the stack.
    for (auto& key : k.key) {
        key = _mm512_setzero_si512();
    }
    __asm__ __volatile__("" : : "m"(k) : "memory");
}

}  // namespace cipherkit::detail
