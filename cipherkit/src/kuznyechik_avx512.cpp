// Counter mode with AVX-512 (F, BW, VBMI) and GFNI, in two layouts.
//
// Runs of 64 blocks are byte-sliced: sixteen registers, register j holding
// byte j of all 64 blocks. S is one 256-byte table lookup per register (two
// VPERMI2B over the table's 128-byte halves, chosen by the top bit). L is
// computed as its sixteen steps R: each step makes one new register, the
// GF(2^8)-linear combination l of the sixteen current ones, and the oldest
// drops out. Multiplying bytes by a constant is linear over the bits, so each
// product is one GF2P8AFFINEQB with the 8x8 bit matrix of that constant, in
// the cipher's own field; and l's coefficients are symmetric (c_i = c_14-i),
// so a step is 6 pair XORs, 7 products and 5 three-way XORs. Counter blocks of
// a run share their first 15 bytes unless the low byte carries within the run;
// then the first round over those bytes is the same in every block, is
// computed once per value of the upper bytes, and the first round costs one
// S lookup and sixteen products.
//
// Shorter tails keep one block per 128-bit lane, four per register, in
// natural byte order. There L(x)[i] = sum_j M[i][j] x[j] is regrouped by
// diagonals as the XOR over d of C_d (*) rot_d(x), where rot_d moves byte
// (i + d) mod 16 to byte i (one in-lane byte shuffle) and C_d[i] = M[i][i + d].
// The byte-wise products use GF2P8MULB, which multiplies in the field of
// x^8 + x^4 + x^3 + x + 1, while Kuznyechik uses x^8 + x^7 + x^6 + x + 1. The
// two fields are isomorphic through a linear map phi on bytes, so those
// rounds run on phi-images: keys phi(K), S-box phi . pi . phi^-1,
// coefficients phi(C_d). phi and phi^-1 themselves are one GF2P8AFFINEQB each.
//
// Both layouts look tables up only with in-register permutes, never with
// memory addresses that depend on the data.
//
// This file is compiled for AVX-512 and GFNI and is entered only after the
// processor and the operating system have been checked. It uses no inline
// functions of the standard library, so no code built for these instructions
// can be shared with, and picked up by, the portable files.
#include <immintrin.h>

#include <utility>

#include "kuznyechik.hpp"

namespace cipherkit::detail {

namespace {

// ---------------------------------------------------------------------------
// Bit matrices of byte maps.

// Multiplication in a field of 256 elements, modulo `modulus`, a polynomial
// of degree 8 with bit i the coefficient of x^i.
constexpr std::uint8_t mul_field(std::uint8_t a, std::uint8_t b, unsigned modulus) noexcept {
    unsigned r = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1U) {
        if ((y & 1U) != 0) {
            r ^= x;
        }
        x <<= 1U;
        if ((x & 0x100U) != 0) {
            x ^= modulus;
        }
    }
    return static_cast<std::uint8_t>(r);
}

// Multiplication in the field of the processor's affine instructions, modulo
// x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t mul_aes_field(std::uint8_t a, std::uint8_t b) noexcept { return mul_field(a, b, 0x11BU); }

// Multiplication in the cipher's field, modulo x^8 + x^7 + x^6 + x + 1.
constexpr std::uint8_t mul_kuz_field(std::uint8_t a, std::uint8_t b) noexcept { return mul_field(a, b, 0x1C3U); }

// The 8x8 bit matrix of a linear map on bytes, given the images of the eight
// unit bytes, in the operand form of GF2P8AFFINEQB: byte 7 - k of the word
// holds the row that yields output bit k.
constexpr std::uint64_t affine_matrix(const std::uint8_t (&image_of_bit)[8]) noexcept {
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

// The matrix of multiplication by `c` in the cipher's field.
constexpr std::uint64_t mul_matrix(std::uint8_t c) noexcept {
    std::uint8_t images[8] = {};
    for (unsigned i = 0; i < 8; ++i) {
        images[i] = mul_kuz_field(c, static_cast<std::uint8_t>(1U << i));
    }
    return affine_matrix(images);
}

// The coefficients of l over bytes 0..15.
constexpr std::uint8_t kLinearCoef[kBlock] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

// The products of one step R: c_i for i = 0..5 (each applied to x_i ^ x_14-i)
// and c_7. The coefficients of x_6, x_8 and x_15 are 1.
constexpr std::uint64_t kStepMatrix[7] = {
    mul_matrix(kLinearCoef[0]), mul_matrix(kLinearCoef[1]), mul_matrix(kLinearCoef[2]), mul_matrix(kLinearCoef[3]),
    mul_matrix(kLinearCoef[4]), mul_matrix(kLinearCoef[5]), mul_matrix(kLinearCoef[7]),
};

constexpr bool linear_coef_symmetric() noexcept {
    for (unsigned i = 0; i < 15; ++i) {
        if (kLinearCoef[i] != kLinearCoef[14 - i]) {
            return false;
        }
    }
    return kLinearCoef[6] == 1 && kLinearCoef[15] == 1;
}
static_assert(linear_coef_symmetric(), "a step R relies on the symmetry of l");

// Column 15 of L: the image of a block that is zero but for byte 15.
struct Column {
    std::uint64_t m[kBlock];
};

constexpr Column last_column_matrices() noexcept {
    std::uint8_t x[kBlock] = {};
    x[kBlock - 1] = 1;
    for (unsigned step = 0; step < kBlock; ++step) {
        std::uint8_t l = 0;
        for (unsigned i = 0; i < kBlock; ++i) {
            l = static_cast<std::uint8_t>(l ^ mul_kuz_field(kLinearCoef[i], x[i]));
        }
        for (unsigned i = kBlock - 1; i > 0; --i) {
            x[i] = x[i - 1];
        }
        x[0] = l;
    }
    Column c{};
    for (unsigned i = 0; i < kBlock; ++i) {
        c.m[i] = mul_matrix(x[i]);
    }
    return c;
}

constexpr Column kLastColumn = last_column_matrices();

// ---------------------------------------------------------------------------
// Constants made once at run time.

// The transposition of 16 byte-sliced registers (register k: byte k of blocks
// 0..63) into 16 registers of whole blocks (register j: blocks 4j..4j+3) in
// four stages. Each stage pairs the registers that differ in one bit s of
// their number and exchanges that bit with a bit of the byte position; every
// element of the 16 x 64 set is named by the bits k0..k3 (byte of the block)
// and q0..q5 (block number), and a layout says which of these each bit of the
// register number and of the byte position stands for.
struct Layout {
    unsigned reg[4];
    unsigned pos[6];
};

enum : unsigned { K0 = 0, K1, K2, K3, Q0, Q1, Q2, Q3, Q4, Q5 };

constexpr Layout kLayouts[5] = {
    {{K0, K1, K2, K3}, {Q0, Q1, Q2, Q3, Q4, Q5}}, {{Q2, K1, K2, K3}, {Q0, Q1, K0, Q3, Q4, Q5}},
    {{Q2, Q3, K2, K3}, {Q0, Q1, K0, K1, Q4, Q5}}, {{Q2, Q3, Q4, K3}, {Q0, Q1, K0, K1, K2, Q5}},
    {{Q2, Q3, Q4, Q5}, {K0, K1, K2, K3, Q0, Q1}},
};

struct Consts {
    alignas(64) std::uint8_t pi[256];              // S, for the byte-sliced rounds
    alignas(64) std::uint8_t iota[64];             // 0, 1, ..., 63
    alignas(64) std::uint8_t transpose[4][2][64];  // VPERMT2B indices, per stage and half

    // The four-blocks-per-register rounds.
    alignas(64) std::uint8_t sbox[256];          // phi . pi . phi^-1
    alignas(64) std::uint8_t coef[kBlock][64];   // phi(C_d) in each of the four lanes
    alignas(64) std::uint8_t rot[kBlock][64];    // shuffle index of rot_d in each lane
    alignas(64) std::uint8_t bswap_counter[64];  // keeps bytes 0..7, reverses 8..15
    std::uint64_t to_aes;
    std::uint64_t from_aes;
};

void make_transpose(Consts& c) noexcept {
    for (unsigned s = 0; s < 4; ++s) {
        const Layout& from = kLayouts[s];
        const Layout& to = kLayouts[s + 1];
        for (unsigned half = 0; half < 2; ++half) {
            for (unsigned p = 0; p < 64; ++p) {
                unsigned value[10] = {};
                for (unsigned j = 0; j < 6; ++j) {
                    value[to.pos[j]] = (p >> j) & 1U;
                }
                value[to.reg[s]] = half;
                unsigned source = 0;
                for (unsigned j = 0; j < 6; ++j) {
                    source |= value[from.pos[j]] << j;
                }
                // Bit 6 of the index picks the register whose bit s is 1.
                c.transpose[s][half][p] = static_cast<std::uint8_t>(source | (value[from.reg[s]] << 6U));
            }
        }
    }
}

Consts make_consts() noexcept {
    Consts c;
    for (unsigned a = 0; a < 256; ++a) {
        c.pi[a] = kPi[a];
    }
    for (unsigned i = 0; i < 64; ++i) {
        c.iota[i] = static_cast<std::uint8_t>(i);
    }
    make_transpose(c);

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

inline __m512i load64(const std::uint8_t* p) noexcept { return _mm512_load_si512(p); }

inline __m512i xor3(__m512i a, __m512i b, __m512i c) noexcept { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

inline __m512i affine(__m512i x, std::uint64_t matrix) noexcept {
    return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(matrix)), 0);
}

// ---------------------------------------------------------------------------
// Byte-sliced rounds, 64 blocks at a time.

constexpr std::size_t kRun = 64;

using Slices = __m512i[kBlock];

struct Sliced {
    __m512i pi0, pi1, pi2, pi3;  // the S-box in four 64-byte quarters
    // Round key bytes, each repeated in a 32-bit word, for broadcast operands.
    alignas(64) std::uint32_t key[kRounds][kBlock];
    // The first round over bytes 0..14 of the counter blocks that share the
    // cached upper bytes, as repeated words; valid when `have_base`.
    alignas(64) std::uint32_t base[kBlock];
    std::uint64_t base_upper;
    bool have_base;
};

inline __m512i bcast(std::uint32_t word) noexcept { return _mm512_set1_epi32(static_cast<int>(word)); }

inline __m512i sbox(const Sliced& k, __m512i x) noexcept {
    const __m512i lo = _mm512_permutex2var_epi8(k.pi0, x, k.pi1);
    const __m512i hi = _mm512_permutex2var_epi8(k.pi2, x, k.pi3);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// Step t of L: the register that holds x_i now is b[(i - t) mod 16]; the new
// byte x_0 takes the place of x_15 once l has been computed.
template <unsigned T>
inline void r_step(Slices& b) noexcept {
    const auto at = [](unsigned i) { return (i + kBlock - T) % kBlock; };
    // x_0 is the newest register, so it joins last.
    const __m512i p1 = affine(_mm512_xor_si512(b[at(1)], b[at(13)]), kStepMatrix[1]);
    const __m512i p2 = affine(_mm512_xor_si512(b[at(2)], b[at(12)]), kStepMatrix[2]);
    const __m512i p3 = affine(_mm512_xor_si512(b[at(3)], b[at(11)]), kStepMatrix[3]);
    const __m512i p4 = affine(_mm512_xor_si512(b[at(4)], b[at(10)]), kStepMatrix[4]);
    const __m512i p5 = affine(_mm512_xor_si512(b[at(5)], b[at(9)]), kStepMatrix[5]);
    const __m512i p7 = affine(b[at(7)], kStepMatrix[6]);
    const __m512i ones = xor3(b[at(6)], b[at(8)], b[at(15)]);
    const __m512i rest = _mm512_xor_si512(xor3(p1, p2, p3), xor3(p4, p5, p7));
    const __m512i p0 = affine(_mm512_xor_si512(b[at(0)], b[at(14)]), kStepMatrix[0]);
    b[at(15)] = xor3(p0, ones, rest);
}

template <unsigned... T>
inline void linear_steps(Slices& b, std::integer_sequence<unsigned, T...>) noexcept {
    (r_step<T>(b), ...);
}

// L; after its sixteen steps every register is back in its own place.
inline void linear(Slices& b) noexcept { linear_steps(b, std::make_integer_sequence<unsigned, kBlock>{}); }

inline void add_key(Slices& b, const std::uint32_t (&key)[kBlock]) noexcept {
    for (unsigned j = 0; j < kBlock; ++j) {
        b[j] = _mm512_xor_si512(b[j], bcast(key[j]));
    }
}

inline void sbox_all(const Sliced& k, Slices& b) noexcept {
    for (unsigned j = 0; j < kBlock; ++j) {
        b[j] = sbox(k, b[j]);
    }
}

inline std::uint32_t repeated(std::uint8_t byte) noexcept { return 0x01010101U * byte; }

// Byte 8 + i of the counter block for block number n (big-endian number).
inline std::uint8_t counter_byte(std::uint64_t n, unsigned i) noexcept {
    return static_cast<std::uint8_t>(n >> (8U * (7U - i)));
}

// The counter blocks of blocks n .. n + 63, byte-sliced: the low byte counts
// up in each lane, and a carry out of it moves through the bytes above.
inline void counter_slices(const std::uint8_t iv[8], std::uint64_t n, const Consts& c, Slices& b) noexcept {
    for (unsigned j = 0; j < 8; ++j) {
        b[j] = bcast(repeated(iv[j]));
    }
    const __m512i start = bcast(repeated(static_cast<std::uint8_t>(n)));
    const __m512i low = _mm512_add_epi8(start, load64(c.iota));
    __mmask64 carry = _mm512_cmplt_epu8_mask(low, start);
    b[kBlock - 1] = low;
    const __m512i one = bcast(0x01010101U);
    for (unsigned j = kBlock - 2; j >= 8; --j) {
        const __m512i byte = bcast(repeated(counter_byte(n, j - 8)));
        const __m512i v = _mm512_mask_add_epi8(byte, carry, byte, one);
        carry = _mm512_mask_cmpeq_epi8_mask(carry, v, _mm512_setzero_si512());
        b[j] = v;
    }
}

// The first round over bytes 0..14 of counter blocks whose bytes 8..14 are
// those of n (byte 15 set aside): the same in every lane, kept as words.
void compute_base(Sliced& k, const std::uint8_t iv[8], std::uint64_t n) noexcept {
    Slices b;
    for (unsigned j = 0; j < 8; ++j) {
        b[j] = bcast(repeated(iv[j]));
    }
    for (unsigned j = 8; j < kBlock; ++j) {
        b[j] = bcast(repeated(counter_byte(n, j - 8)));
    }
    add_key(b, k.key[0]);
    sbox_all(k, b);
    b[kBlock - 1] = _mm512_setzero_si512();
    linear(b);
    add_key(b, k.key[1]);
    for (unsigned j = 0; j < kBlock; ++j) {
        _mm512_mask_storeu_epi32(&k.base[j], 1, b[j]);
    }
    k.base_upper = n >> 8U;
    k.have_base = true;
}

// XORs the keystream of blocks n .. n + 63 over the first `count` blocks of
// `in` into `out`.
void run_sliced(Sliced& k, const Consts& c, const std::uint8_t iv[8], std::uint64_t n, const std::uint8_t* in,
                std::uint8_t* out, std::size_t count) noexcept {
    Slices b;
    const bool carries = (n & 0xFFU) > 0xFFU - (kRun - 1);
    if (carries) {
        counter_slices(iv, n, c, b);
        add_key(b, k.key[0]);
        sbox_all(k, b);
        linear(b);
        add_key(b, k.key[1]);
    } else {
        if (!k.have_base || k.base_upper != n >> 8U) {
            compute_base(k, iv, n);
        }
        // The rest of the first round: byte 15 through S and column 15 of L.
        const __m512i start = bcast(repeated(static_cast<std::uint8_t>(n)));
        const __m512i low = _mm512_add_epi8(start, load64(c.iota));
        const __m512i s = sbox(k, _mm512_xor_si512(low, bcast(k.key[0][kBlock - 1])));
        for (unsigned j = 0; j < kBlock; ++j) {
            b[j] = _mm512_xor_si512(bcast(k.base[j]), affine(s, kLastColumn.m[j]));
        }
    }
    for (unsigned r = 2; r < kRounds; ++r) {
        sbox_all(k, b);
        linear(b);
        add_key(b, k.key[r]);
    }

    for (unsigned s = 0; s < 4; ++s) {
        const __m512i idx0 = load64(c.transpose[s][0]);
        const __m512i idx1 = load64(c.transpose[s][1]);
        for (unsigned j = 0; j < kBlock; ++j) {
            if ((j & (1U << s)) != 0) {
                continue;
            }
            const unsigned j1 = j | (1U << s);
            const __m512i lo = _mm512_permutex2var_epi8(b[j], idx0, b[j1]);
            const __m512i hi = _mm512_permutex2var_epi8(b[j], idx1, b[j1]);
            b[j] = lo;
            b[j1] = hi;
        }
    }

    if (count == kRun) {
        for (std::size_t j = 0; j < kBlock; ++j) {
            const __m512i data = _mm512_loadu_si512(in + 64 * j);
            _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(data, b[j]));
        }
    } else {
        for (std::size_t j = 0; j < kBlock && 4 * j < count; ++j) {
            const std::size_t here = count - 4 * j < 4 ? count - 4 * j : 4;
            const __mmask64 mask = here == 4 ? ~__mmask64{0} : (__mmask64{1} << (16 * here)) - 1;
            const __m512i data = _mm512_maskz_loadu_epi8(mask, in + 64 * j);
            _mm512_mask_storeu_epi8(out + 64 * j, mask, _mm512_xor_si512(data, b[j]));
        }
    }
}

// ---------------------------------------------------------------------------
// Four blocks per register, for the tail of fewer than kMinRun blocks.

// Below this many blocks a byte-sliced run of 64 costs more than four blocks
// per register.
constexpr std::size_t kMinRun = 32;

struct Ctx {
    const Consts* c;
    __m512i key[kRounds];  // phi(K_r) in each lane
    __m512i s0, s1, s2, s3;
};

inline __m512i sbox(const Ctx& k, __m512i x) noexcept {
    const __m512i lo = _mm512_permutex2var_epi8(k.s0, x, k.s1);
    const __m512i hi = _mm512_permutex2var_epi8(k.s2, x, k.s3);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// Enciphers one register of four blocks, already mapped by phi.
inline __m512i encrypt_reg(const Ctx& k, __m512i x) noexcept {
    x = _mm512_xor_si512(x, k.key[0]);
    for (unsigned r = 1; r < kRounds; ++r) {
        const __m512i s = sbox(k, x);
        __m512i acc = _mm512_xor_si512(k.key[r], _mm512_gf2p8mul_epi8(s, load64(k.c->coef[0])));
        for (unsigned d = 1; d < kBlock; ++d) {
            const __m512i rot = load64(k.c->rot[d]);
            acc = _mm512_xor_si512(acc, _mm512_gf2p8mul_epi8(_mm512_shuffle_epi8(s, rot), load64(k.c->coef[d])));
        }
        x = acc;
    }
    return x;
}

void tail_by_lanes(const Consts& c, const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first,
                   const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept {
    Ctx k;
    k.c = &c;
    const __m512i to_aes = _mm512_set1_epi64(static_cast<long long>(c.to_aes));
    const __m512i from_aes = _mm512_set1_epi64(static_cast<long long>(c.from_aes));
    for (unsigned r = 0; r < kRounds; ++r) {
        const __m128i key = _mm_load_si128(reinterpret_cast<const __m128i*>(keys.k[r]));
        k.key[r] = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_broadcast_i32x4(0xFFFF, key), to_aes, 0);
    }
    k.s0 = load64(c.sbox);
    k.s1 = load64(c.sbox + 64);
    k.s2 = load64(c.sbox + 128);
    k.s3 = load64(c.sbox + 192);

    long long iv_word;
    __builtin_memcpy(&iv_word, iv, 8);
    const auto word = [](std::uint64_t v) { return static_cast<long long>(v); };
    // Counters as words (iv, n, iv, n + 1, ...), byte-swapped into blocks below.
    __m512i counters = _mm512_set_epi64(word(first + 3), iv_word, word(first + 2), iv_word, word(first + 1), iv_word,
                                        word(first), iv_word);
    const __m512i four = _mm512_set_epi64(4, 0, 4, 0, 4, 0, 4, 0);
    const __m512i bswap = load64(c.bswap_counter);
    while (blocks != 0) {
        const std::size_t now = blocks < 4 ? blocks : 4;
        const __mmask64 mask = now == 4 ? ~__mmask64{0} : (__mmask64{1} << (16 * now)) - 1;
        const __m512i x = _mm512_gf2p8affine_epi64_epi8(_mm512_shuffle_epi8(counters, bswap), to_aes, 0);
        const __m512i ks = _mm512_gf2p8affine_epi64_epi8(encrypt_reg(k, x), from_aes, 0);
        const __m512i data = _mm512_maskz_loadu_epi8(mask, in);
        _mm512_mask_storeu_epi8(out, mask, _mm512_xor_si512(data, ks));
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

}  // namespace

void ctr_xor_avx512_gfni(const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t blocks) noexcept {
    const Consts& c = consts();
    const std::size_t runs = blocks / kRun + (blocks % kRun >= kMinRun ? 1U : 0U);
    if (runs != 0) {
        Sliced k;
        k.pi0 = load64(c.pi);
        k.pi1 = load64(c.pi + 64);
        k.pi2 = load64(c.pi + 128);
        k.pi3 = load64(c.pi + 192);
        for (unsigned r = 0; r < kRounds; ++r) {
            for (unsigned j = 0; j < kBlock; ++j) {
                k.key[r][j] = repeated(keys.k[r][j]);
            }
        }
        k.have_base = false;
        for (std::size_t i = 0; i < runs; ++i) {
            const std::size_t count = blocks < kRun ? blocks : kRun;
            run_sliced(k, c, iv, first, in, out, count);
            first += count;
            in += 16 * count;
            out += 16 * count;
            blocks -= count;
        }
        // The round keys and the first round's partial sums are key material.
        __builtin_memset(k.key, 0, sizeof k.key);
        __builtin_memset(k.base, 0, sizeof k.base);
        __asm__ __volatile__("" : : "m"(k) : "memory");
    }
    if (blocks != 0) {
        tail_by_lanes(c, keys, iv, first, in, out, blocks);
    }
}

}  // namespace cipherkit::detail
