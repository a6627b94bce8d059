// Inner workings of libcipherkit: the Kuznyechik block cipher (GOST R 34.12-2015)
// and counter mode (GOST R 34.13-2015 with a 64-bit initial vector).
//
// Bytes are kept in the order in which the standard writes its vectors: byte 0
// of a block is the most significant byte a15 of the standard's notation.
//
// Counter mode has more than one implementation of its bulk step: a portable
// one (tables of the combined S and L steps) that is always available, and
// faster ones that need particular CPU features. The exported functions use
// the fastest that the processor supports; tests reach every implementation
// through `ctr_impls()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cipherkit::detail {

inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kRounds = 10;

// The ten round keys K1..K10 of encryption.
struct alignas(16) EncKeys {
    std::uint8_t k[kRounds][kBlock];
};

// Round keys arranged for the table-driven decryption: K1 as it is, and
// L^-1(K2)..L^-1(K10).
struct alignas(16) DecKeys {
    std::uint8_t k[kRounds][kBlock];
};

void expand_enc_keys(const std::uint8_t key[32], EncKeys& out) noexcept;
void expand_dec_keys(const std::uint8_t key[32], DecKeys& out) noexcept;

// Portable block operations; `in` and `out` may be the same buffer.
void encrypt_blocks(const EncKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept;
void decrypt_blocks(const DecKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept;

// One implementation of the bulk step of counter mode: XORs `blocks` whole
// blocks of keystream, for the counter blocks iv || be64(first + i), over `in`
// into `out` (the same buffer or disjoint ones). The caller guarantees
// first + blocks - 1 <= 2^64 - 1.
using CtrXorFn = void (*)(const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first, const std::uint8_t* in,
                          std::uint8_t* out, std::size_t blocks) noexcept;

struct CtrImpl {
    const char* name;
    CtrXorFn xor_blocks;
};

void ctr_xor_portable(const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t blocks) noexcept;

#if defined(CIPHERKIT_HAVE_GFNI)
// Byte-sliced AVX-512 implementation: S by VBMI byte permutes, L by GFNI
// affine products. Needs AVX-512 F, BW and VBMI and GFNI.
void ctr_xor_avx512_gfni(const EncKeys& keys, const std::uint8_t iv[8], std::uint64_t first, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t blocks) noexcept;
#endif

// What CPUID (leaves 1 and 7) and XGETBV report on an x86 processor; zero
// where the processor or the system has nothing to report.
struct X86Cpu {
    static constexpr std::uint32_t kOsxsave = 1U << 27;    // leaf 1, ECX
    static constexpr std::uint32_t kAvx = 1U << 28;        // leaf 1, ECX
    static constexpr std::uint32_t kAvx512f = 1U << 16;    // leaf 7, EBX
    static constexpr std::uint32_t kAvx512bw = 1U << 30;   // leaf 7, EBX
    static constexpr std::uint32_t kAvx512vbmi = 1U << 1;  // leaf 7, ECX
    static constexpr std::uint32_t kGfni = 1U << 8;        // leaf 7, ECX

    std::uint32_t leaf1_ecx;
    std::uint32_t leaf7_ebx;
    std::uint32_t leaf7_ecx;
    std::uint64_t xcr0;  // read only when leaf 1 reports OSXSAVE
};

// Whether the AVX-512/GFNI implementation may run: the processor has the
// instructions and the operating system saves the registers they use.
bool x86_can_run_avx512_gfni(const X86Cpu& cpu) noexcept;

// The implementations this processor can run, the portable one first.
std::span<const CtrImpl> ctr_impls() noexcept;
// The one the exported functions use: the last of ctr_impls().
const CtrImpl& ctr_active() noexcept;

// Counter-mode context, kept in the caller's storage.
struct alignas(16) CtrState {
    EncKeys keys;
    std::uint8_t iv[8];
    std::uint64_t next;        // block number of the next keystream block
    std::uint8_t buf[kBlock];  // the current keystream block
    std::uint8_t avail;        // its unused bytes: buf[16 - avail .. 15]
    bool past_end;             // block number 2^64 - 1 has been used
};

void ctr_init(CtrState& state, const std::uint8_t key[32], const std::uint8_t iv[8]) noexcept;
void ctr_seek(CtrState& state, std::uint64_t position) noexcept;
// 0 on success; non-zero, changing nothing, when the data would need a block
// number past 2^64 - 1.
int ctr_apply(CtrState& state, const CtrImpl& impl, const std::uint8_t* in, std::uint8_t* out,
              std::size_t len) noexcept;

// The S-box and the linear step, exposed for the tests of the fast paths.
extern const std::uint8_t kPi[256];
void l_transform(std::uint8_t block[kBlock]) noexcept;

}  // namespace cipherkit::detail
