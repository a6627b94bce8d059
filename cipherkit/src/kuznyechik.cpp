// Kuznyechik key schedule, portable block operations and the counter-mode
// bookkeeping shared by every implementation.
//
// The portable rounds use combined tables: enc[j][b] is L applied to the block
// that holds S(b) at byte j and zeros elsewhere, so one round LSX is sixteen
// table loads XORed together. Decryption uses the same trick with L^-1 S^-1.
#include "kuznyechik.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(CIPHERKIT_HAVE_GFNI)
#include <cpuid.h>
#endif

namespace cipherkit::detail {

const std::uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219, 147, 46,
    153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,
    139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,
    44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,
    191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158,
    178, 177, 50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169,
    62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232,
    40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172,
    29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166,
    116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182,
};

namespace {

// Coefficients of the linear function l over bytes 0..15 of a block.
constexpr std::uint8_t kLinear[kBlock] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) noexcept {
    std::uint8_t r = 0;
    while (b != 0) {
        if ((b & 1U) != 0) {
            r = static_cast<std::uint8_t>(r ^ a);
        }
        const bool carry = (a & 0x80U) != 0;
        a = static_cast<std::uint8_t>(a << 1U);
        if (carry) {
            a = static_cast<std::uint8_t>(a ^ 0xC3U);
        }
        b = static_cast<std::uint8_t>(b >> 1U);
    }
    return r;
}

// R: the new byte 0 is l(block), the others move one place up.
void r_step(std::uint8_t x[kBlock]) noexcept {
    std::uint8_t l = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        l = static_cast<std::uint8_t>(l ^ gf_mul(kLinear[i], x[i]));
    }
    std::memmove(x + 1, x, kBlock - 1);
    x[0] = l;
}

void r_step_inv(std::uint8_t x[kBlock]) noexcept {
    const std::uint8_t first = x[0];
    std::memmove(x, x + 1, kBlock - 1);
    std::uint8_t l = first;
    for (std::size_t i = 0; i + 1 < kBlock; ++i) {
        l = static_cast<std::uint8_t>(l ^ gf_mul(kLinear[i], x[i]));
    }
    x[kBlock - 1] = l;
}

void l_transform_inv(std::uint8_t x[kBlock]) noexcept {
    for (std::size_t i = 0; i < kBlock; ++i) {
        r_step_inv(x);
    }
}

// A block as two machine words holding bytes 0..7 and 8..15 in memory order.
struct Words {
    std::uint64_t lo;
    std::uint64_t hi;
};

inline Words load(const std::uint8_t* p) noexcept {
    Words w;
    std::memcpy(&w.lo, p, 8);
    std::memcpy(&w.hi, p + 8, 8);
    return w;
}

inline void store(std::uint8_t* p, Words w) noexcept {
    std::memcpy(p, &w.lo, 8);
    std::memcpy(p + 8, &w.hi, 8);
}

inline Words operator^(Words a, Words b) noexcept { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

// Byte i (0..7, memory order) of a word loaded from memory.
inline unsigned byte_of(std::uint64_t w, unsigned i) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(w >> (8U * i)) & 0xFFU;
    } else {
        return static_cast<unsigned>(w >> (56U - 8U * i)) & 0xFFU;
    }
}

struct Tables {
    alignas(64) Words enc[kBlock][256];  // L(S(b) at byte j)
    alignas(64) Words dec[kBlock][256];  // L^-1(S^-1(b) at byte j)
    std::uint8_t pi_inv[256];
    Words iter_const[32];  // C_i = L(i) of the key schedule, i = 1..32
};

Tables make_tables() noexcept {
    Tables t{};
    for (unsigned b = 0; b < 256; ++b) {
        t.pi_inv[kPi[b]] = static_cast<std::uint8_t>(b);
    }
    for (unsigned j = 0; j < kBlock; ++j) {
        for (unsigned b = 0; b < 256; ++b) {
            std::uint8_t x[kBlock] = {};
            x[j] = kPi[b];
            l_transform(x);
            t.enc[j][b] = load(x);
            std::uint8_t y[kBlock] = {};
            y[j] = t.pi_inv[b];
            l_transform_inv(y);
            t.dec[j][b] = load(y);
        }
    }
    for (unsigned i = 1; i <= 32; ++i) {
        std::uint8_t c[kBlock] = {};
        c[kBlock - 1] = static_cast<std::uint8_t>(i);
        l_transform(c);
        t.iter_const[i - 1] = load(c);
    }
    return t;
}

const Tables& tables() noexcept {
    static const Tables t = make_tables();
    return t;
}

// One round through a table: the XOR of table[j][byte j of x] over all j.
inline Words table_round(const Words (&table)[kBlock][256], Words x) noexcept {
    Words r0 = table[0][byte_of(x.lo, 0)] ^ table[1][byte_of(x.lo, 1)];
    Words r1 = table[2][byte_of(x.lo, 2)] ^ table[3][byte_of(x.lo, 3)];
    Words r2 = table[4][byte_of(x.lo, 4)] ^ table[5][byte_of(x.lo, 5)];
    Words r3 = table[6][byte_of(x.lo, 6)] ^ table[7][byte_of(x.lo, 7)];
    r0 = r0 ^ table[8][byte_of(x.hi, 0)] ^ table[9][byte_of(x.hi, 1)];
    r1 = r1 ^ table[10][byte_of(x.hi, 2)] ^ table[11][byte_of(x.hi, 3)];
    r2 = r2 ^ table[12][byte_of(x.hi, 4)] ^ table[13][byte_of(x.hi, 5)];
    r3 = r3 ^ table[14][byte_of(x.hi, 6)] ^ table[15][byte_of(x.hi, 7)];
    return (r0 ^ r1) ^ (r2 ^ r3);
}

// Rounds first..9 of N independent blocks together, so that their table
// loads overlap: x = LSX[K_r](x) for r = first..9 with K_r = keys.k[r].
template <std::size_t N>
inline void rounds_from(const Tables& t, const EncKeys& keys, std::size_t first, Words (&x)[N]) noexcept {
    for (std::size_t r = first; r < kRounds; ++r) {
        const Words k = load(keys.k[r]);
        for (std::size_t b = 0; b < N; ++b) {
            x[b] = table_round(t.enc, x[b]) ^ k;
        }
    }
}

// Enciphers N independent blocks together (all ten round keys).
template <std::size_t N>
inline void encrypt_n(const Tables& t, const EncKeys& keys, Words (&x)[N]) noexcept {
    const Words k0 = load(keys.k[0]);
    for (std::size_t b = 0; b < N; ++b) {
        x[b] = x[b] ^ k0;
    }
    rounds_from(t, keys, 1, x);
}

constexpr std::size_t kLanes = 8;

inline Words counter_block(const std::uint8_t iv[8], std::uint64_t n) noexcept {
    std::uint8_t block[kBlock];
    std::memcpy(block, iv, 8);
    for (std::size_t i = 0; i < 8; ++i) {
        block[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return load(block);
}

}  // namespace

void l_transform(std::uint8_t block[kBlock]) noexcept {
    for (std::size_t i = 0; i < kBlock; ++i) {
        r_step(block);
    }
}

void expand_enc_keys(const std::uint8_t key[32], EncKeys& out) noexcept {
    const Tables& t = tables();
    Words a = load(key);
    Words b = load(key + 16);
    store(out.k[0], a);
    store(out.k[1], b);
    for (std::size_t i = 1; i <= 32; ++i) {
        const Words next = table_round(t.enc, a ^ t.iter_const[i - 1]) ^ b;
        b = a;
        a = next;
        if (i % 8 == 0) {
            store(out.k[2 * (i / 8)], a);
            store(out.k[2 * (i / 8) + 1], b);
        }
    }
}

void expand_dec_keys(const std::uint8_t key[32], DecKeys& out) noexcept {
    EncKeys enc;
    expand_enc_keys(key, enc);
    std::memcpy(out.k[0], enc.k[0], kBlock);
    for (std::size_t r = 1; r < kRounds; ++r) {
        std::memcpy(out.k[r], enc.k[r], kBlock);
        l_transform_inv(out.k[r]);
    }
    explicit_bzero(&enc, sizeof enc);
}

void encrypt_blocks(const EncKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept {
    const Tables& t = tables();
    while (blocks >= kLanes) {
        Words x[kLanes];
        for (std::size_t b = 0; b < kLanes; ++b) {
            x[b] = load(in + b * kBlock);
        }
        encrypt_n(t, keys, x);
        for (std::size_t b = 0; b < kLanes; ++b) {
            store(out + b * kBlock, x[b]);
        }
        in += kLanes * kBlock;
        out += kLanes * kBlock;
        blocks -= kLanes;
    }
    for (; blocks != 0; --blocks) {
        Words x[1] = {load(in)};
        encrypt_n(t, keys, x);
        store(out, x[0]);
        in += kBlock;
        out += kBlock;
    }
}

// Decryption: D = X[K1] S^-1 L^-1 X[K2] ... S^-1 L^-1 X[K10]. Moving L^-1 across
// the key additions gives z = L^-1(c) ^ L^-1(K10), then eight rounds
// z = L^-1 S^-1 (z) ^ L^-1(K_i), then p = S^-1(z) ^ K1. L^-1(c) itself is one
// table round over S(c).
void decrypt_blocks(const DecKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept {
    const Tables& t = tables();
    for (; blocks != 0; --blocks) {
        std::uint8_t s[kBlock];
        for (std::size_t i = 0; i < kBlock; ++i) {
            s[i] = kPi[in[i]];
        }
        Words z = table_round(t.dec, load(s)) ^ load(keys.k[kRounds - 1]);
        for (std::size_t r = kRounds - 2; r >= 1; --r) {
            z = table_round(t.dec, z) ^ load(keys.k[r]);
        }
        std::uint8_t p[kBlock];
        store(p, z);
        for (std::size_t i = 0; i < kBlock; ++i) {
            out[i] = static_cast<std::uint8_t>(t.pi_inv[p[i]] ^ keys.k[0][i]);
        }
        in += kBlock;
        out += kBlock;
    }
}

// Counter blocks that differ only in their last byte share the first round
// over bytes 0..14: after X[K1], byte j of the state enters the round only as
// enc[j][byte], so that part is one value per run of up to 256 blocks, and
// each block adds enc[15][its last byte ^ K1's].
void ctr_xor_portable(const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t blocks) noexcept {
    const Tables& t = tables();
    const Words k0 = load(keys.k[0]);
    const Words k1 = load(keys.k[1]);
    const std::uint8_t k0_last = keys.k[0][kBlock - 1];
    std::uint64_t n = first;
    while (blocks != 0) {
        // Blocks n .. n + run - 1 share their first 15 bytes.
        const std::size_t run = std::min<std::uint64_t>(blocks, 256U - (n & 0xFFU));
        const Words x = counter_block(iv, n) ^ k0;
        const unsigned last = static_cast<unsigned>(n & 0xFFU) ^ k0_last;
        const Words shared = table_round(t.enc, x) ^ t.enc[kBlock - 1][last] ^ k1;
        const auto first_round = [&](std::size_t i) {
            return shared ^ t.enc[kBlock - 1][(static_cast<unsigned>(n + i) & 0xFFU) ^ k0_last];
        };
        std::size_t i = 0;
        for (; i + kLanes <= run; i += kLanes) {
            Words y[kLanes];
            for (std::size_t b = 0; b < kLanes; ++b) {
                y[b] = first_round(i + b);
            }
            rounds_from(t, keys, 2, y);
            for (std::size_t b = 0; b < kLanes; ++b) {
                store(out + b * kBlock, load(in + b * kBlock) ^ y[b]);
            }
            in += kLanes * kBlock;
            out += kLanes * kBlock;
        }
        for (; i < run; ++i) {
            Words y[1] = {first_round(i)};
            rounds_from(t, keys, 2, y);
            store(out, load(in) ^ y[0]);
            in += kBlock;
            out += kBlock;
        }
        n += run;
        blocks -= run;
    }
}

void ctr_init(CtrState& state, const std::uint8_t key[32], const std::uint8_t iv[8]) noexcept {
    expand_enc_keys(key, state.keys);
    std::memcpy(state.iv, iv, sizeof state.iv);
    std::memset(state.buf, 0, sizeof state.buf);
    ctr_seek(state, 0);
}

void ctr_seek(CtrState& state, std::uint64_t position) noexcept {
    state.next = position;
    state.avail = 0;
    state.past_end = false;
}

namespace {

// Moves the block number on by `count` blocks, all of which exist.
void advance(CtrState& state, std::uint64_t count) noexcept {
    if (count == 0) {
        return;
    }
    if (count - 1 == std::numeric_limits<std::uint64_t>::max() - state.next) {
        state.past_end = true;
        state.next = 0;
    } else {
        state.next += count;
    }
}

}  // namespace

int ctr_apply(CtrState& state, const CtrImpl& impl, const std::uint8_t* in, std::uint8_t* out,
              std::size_t len) noexcept {
    const std::size_t buffered = std::min<std::size_t>(len, state.avail);
    const std::size_t rest = len - buffered;
    if (rest != 0) {
        const std::uint64_t needed = rest / kBlock + (rest % kBlock != 0 ? 1U : 0U);
        if (state.past_end || needed - 1 > std::numeric_limits<std::uint64_t>::max() - state.next) {
            return 1;
        }
    }

    const std::uint8_t* ks = state.buf + (kBlock - state.avail);
    for (std::size_t i = 0; i < buffered; ++i) {
        out[i] = static_cast<std::uint8_t>(in[i] ^ ks[i]);
    }
    state.avail = static_cast<std::uint8_t>(state.avail - buffered);
    in += buffered;
    out += buffered;

    const std::size_t whole = rest / kBlock;
    if (whole != 0) {
        impl.xor_blocks(state.keys, state.iv, state.next, in, out, whole);
        advance(state, whole);
        in += whole * kBlock;
        out += whole * kBlock;
    }

    const std::size_t tail = rest % kBlock;
    if (tail != 0) {
        const std::uint8_t zeros[kBlock] = {};
        impl.xor_blocks(state.keys, state.iv, state.next, zeros, state.buf, 1);
        advance(state, 1);
        for (std::size_t i = 0; i < tail; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] ^ state.buf[i]);
        }
        state.avail = static_cast<std::uint8_t>(kBlock - tail);
    }
    return 0;
}

namespace {

struct ImplList {
    std::array<CtrImpl, 2> items{};
    std::size_t count = 0;
};

#if defined(CIPHERKIT_HAVE_GFNI)
X86Cpu read_x86_cpu() noexcept {
    X86Cpu cpu{};
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return cpu;
    }
    cpu.leaf1_ecx = c;
    // XGETBV exists only when the operating system has enabled XSAVE.
    if ((c & X86Cpu::kOsxsave) != 0) {
        unsigned lo = 0;
        unsigned hi = 0;
        __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0U));
        cpu.xcr0 = (static_cast<std::uint64_t>(hi) << 32U) | lo;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        cpu.leaf7_ebx = b;
        cpu.leaf7_ecx = c;
    }
    return cpu;
}
#endif

ImplList detect() noexcept {
    ImplList list;
    list.items[list.count++] = CtrImpl{"portable", &ctr_xor_portable};
#if defined(CIPHERKIT_HAVE_GFNI)
    if (x86_can_run_avx512_gfni(read_x86_cpu())) {
        list.items[list.count++] = CtrImpl{"avx512-gfni", &ctr_xor_avx512_gfni};
    }
#endif
    return list;
}

const ImplList& impl_list() noexcept {
    static const ImplList list = detect();
    return list;
}

}  // namespace

bool x86_can_run_avx512_gfni(const X86Cpu& cpu) noexcept {
    // The processor's flags, and the operating system's saving of the SSE,
    // AVX, opmask and upper ZMM register state (XCR0 bits 1, 2, 5, 6, 7).
    constexpr std::uint64_t kZmmState = 0xE6;
    const bool os_saves = (cpu.leaf1_ecx & X86Cpu::kOsxsave) != 0 && (cpu.xcr0 & kZmmState) == kZmmState;
    const bool avx512 = (cpu.leaf1_ecx & X86Cpu::kAvx) != 0 && (cpu.leaf7_ebx & X86Cpu::kAvx512f) != 0 &&
                        (cpu.leaf7_ebx & X86Cpu::kAvx512bw) != 0 && (cpu.leaf7_ecx & X86Cpu::kAvx512vbmi) != 0;
    return os_saves && avx512 && (cpu.leaf7_ecx & X86Cpu::kGfni) != 0;
}

std::span<const CtrImpl> ctr_impls() noexcept {
    const ImplList& list = impl_list();
    return {list.items.data(), list.count};
}

const CtrImpl& ctr_active() noexcept {
    const ImplList& list = impl_list();
    return list.items[list.count - 1];
}

}  // namespace cipherkit::detail
