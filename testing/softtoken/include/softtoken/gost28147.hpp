// GOST 28147-89 for the software token: the 64-bit block cipher with the
// S-boxes of the parameter set id-tc26-gost-28147-param-Z (the default of
// current tokens and of OpenSSL's GOST provider), and cipher feedback mode (CFB-64)
// as the token's mechanism CKM_GOST28147 uses it (an 8-byte initial vector,
// all zeros when the mechanism has no parameter).
//
// The parameter set changes the key after every 1024 bytes ("key meshing");
// this implementation does not, so it serves inputs of at most
// kMaxCfbBytes bytes only. The key store wraps 32 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace softtoken {

class Gost28147 {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kBlockSize = 8;
    static constexpr std::size_t kMaxCfbBytes = 1024;

    explicit Gost28147(std::span<const std::uint8_t, kKeySize> key) noexcept;
    Gost28147(const Gost28147&) = delete;
    Gost28147& operator=(const Gost28147&) = delete;
    ~Gost28147();

    // One block in place (the 32 rounds of the basic encryption step).
    void encrypt_block(std::span<std::uint8_t, kBlockSize> block) const noexcept;

    // CFB-64 in place; the last block may be partial. `data` must not be
    // longer than kMaxCfbBytes.
    void cfb_encrypt(std::span<const std::uint8_t, kBlockSize> iv, std::span<std::uint8_t> data) const noexcept;
    void cfb_decrypt(std::span<const std::uint8_t, kBlockSize> iv, std::span<std::uint8_t> data) const noexcept;

private:
    void cfb(std::span<const std::uint8_t, kBlockSize> iv, std::span<std::uint8_t> data, bool decrypt) const noexcept;

    std::array<std::uint32_t, 8> key_{};
};

}  // namespace softtoken
