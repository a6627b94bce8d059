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

// Makes a fixed-extent view of the first 32 bytes; the vector must hold at least 32, which
// from_hex(kKey) does.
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
    // Nine copies of the same plaintext block make 144 bytes. Because ECB enciphers blocks
    // independently, each output block must equal the single-block answer.
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 9; ++i) {
        const auto p = from_hex(kPlain);
        data.insert(data.end(), p.begin(), p.end());
    }
    cipherkit::cipher128::KuznyechikEnc enc(key_span(key));
    ASSERT_TRUE(enc.ecb_encrypt_nopad(data));
    for (int i = 0; i < 9; ++i) {
        // The hex of the 16 bytes at offset 16 * i, tagged with the block index so a failure names
        // the block.
        EXPECT_EQ(to_hex(data.data() + 16 * i, 16), kCipher) << "block " << i;
    }
}

TEST(KnownAnswer, CounterModeThroughLibrary) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    auto data = from_hex(kCtrPlain);
    cipherkit::KuznyechikCtr ctr(key_span(key), std::span<const std::uint8_t, 8>(iv.data(), 8));
    // The keystream is XORed into the buffer in place, and the four-block result must match the
    // standard's counter-mode answer.
    ASSERT_TRUE(ctr.apply_keystream(data));
    EXPECT_EQ(to_hex(data), kCtrCipher);
}

TEST(KnownAnswer, CounterModeEveryImplementation) {
    const auto key = from_hex(kKey);
    const auto iv = from_hex(kCtrIv);
    const auto plain = from_hex(kCtrPlain);
    // Each implementation gets freshly expanded keys and runs from block 0 over plain.size() / 16
    // blocks, which is four here. The implementation's name tags any mismatch.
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
    // The test requires the list to begin with the portable implementation.
    EXPECT_STREQ(impls.front().name, "portable");
    // Compares addresses, so the active implementation must be the very last entry of the list,
    // not an equal copy of it.
    EXPECT_EQ(&cipherkit::detail::ctr_active(), &impls.back());
    for (const auto& impl : impls) {
        std::printf("counter-mode implementation available: %s\n", impl.name);
    }
}

// The choice of the AVX-512 implementation from what CPUID and XGETBV report:
// the instructions alone are not enough, the operating system must also save
// the opmask and ZMM registers.
TEST(Dispatch, Avx512NeedsInstructionsAndSavedState) {
    using cipherkit::detail::X86Cpu;
    // The leaf-1 bits require both OSXSAVE and AVX.
    constexpr std::uint32_t leaf1 = X86Cpu::kOsxsave | X86Cpu::kAvx;
    // Both AVX-512 F and BW are required.
    constexpr std::uint32_t ebx = X86Cpu::kAvx512f | X86Cpu::kAvx512bw;
    constexpr std::uint32_t ecx = X86Cpu::kAvx512vbmi | X86Cpu::kGfni;
    struct Case {
        const char* what;
        X86Cpu cpu;
        bool usable;
    };
    // Each case between the first and the last removes exactly the one requirement its label
    // names. Only the first case may be usable.
    const Case cases[] = {
        {"everything", {leaf1, ebx, ecx, 0xE7}, true},
        {"only SSE and AVX state saved", {leaf1, ebx, ecx, 0x07}, false},
        {"no opmask state", {leaf1, ebx, ecx, 0xC7}, false},
        {"no upper ZMM state", {leaf1, ebx, ecx, 0x67}, false},
        {"XSAVE not enabled by the system", {X86Cpu::kAvx, ebx, ecx, 0xE7}, false},
        {"no AVX", {X86Cpu::kOsxsave, ebx, ecx, 0xE7}, false},
        {"no AVX-512 F", {leaf1, X86Cpu::kAvx512bw, ecx, 0xE7}, false},
        {"no AVX-512 BW", {leaf1, X86Cpu::kAvx512f, ecx, 0xE7}, false},
        {"no VBMI", {leaf1, ebx, X86Cpu::kGfni, 0xE7}, false},
        {"no GFNI", {leaf1, ebx, X86Cpu::kAvx512vbmi, 0xE7}, false},
        {"nothing", {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        // The case label is printed on a mismatch.
        EXPECT_EQ(cipherkit::detail::x86_can_run_avx512_gfni(c.cpu), c.usable) << c.what;
    }
}

#if defined(CIPHERKIT_HAVE_GFNI)
// On this processor the list agrees with the compiler's own feature checks.
TEST(Dispatch, ListMatchesCompilerFeatureChecks) {
    // Initialises the CPU data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    const bool expected = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
    bool listed = false;
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        // The GFNI implementation must be listed exactly when all four features above are
        // reported.
        listed = listed || std::string_view(impl.name) == "avx512-gfni";
    }
    EXPECT_EQ(listed, expected);
}
#endif

}  // namespace
