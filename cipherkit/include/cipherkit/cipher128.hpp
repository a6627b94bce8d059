// C++ owners of libcipherkit contexts. Each object holds its context inline
// and releases it (the library wipes it) when destroyed; objects are neither
// copied nor moved, since the context may hold pointers into itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cipherkit/cipherkit.h"

namespace cipherkit::cipher128 {

class KuznyechikEnc {
public:
    explicit KuznyechikEnc(std::span<const std::uint8_t, KUZNYECHIK_KEY_SIZE> key) noexcept;
    KuznyechikEnc(const KuznyechikEnc&) = delete;
    KuznyechikEnc& operator=(const KuznyechikEnc&) = delete;
    ~KuznyechikEnc();

    // Enciphers `data` in place, block by block. Returns false, doing
    // nothing, when its length is not a multiple of 16.
    [[nodiscard]] bool ecb_encrypt_nopad(std::span<std::uint8_t> data) const noexcept;

private:
    alignas(KUZNYECHIK_ENC_CTX_ALIGN) unsigned char ctx_[KUZNYECHIK_ENC_CTX_SIZE];
};

class KuznyechikDec {
public:
    explicit KuznyechikDec(std::span<const std::uint8_t, KUZNYECHIK_KEY_SIZE> key) noexcept;
    KuznyechikDec(const KuznyechikDec&) = delete;
    KuznyechikDec& operator=(const KuznyechikDec&) = delete;
    ~KuznyechikDec();

    // Deciphers `data` in place, block by block. Returns false, doing
    // nothing, when its length is not a multiple of 16.
    [[nodiscard]] bool ecb_decrypt_nopad(std::span<std::uint8_t> data) const noexcept;

private:
    alignas(KUZNYECHIK_DEC_CTX_ALIGN) unsigned char ctx_[KUZNYECHIK_DEC_CTX_SIZE];
};

}  // namespace cipherkit::cipher128

namespace cipherkit {

// Counter mode with an 8-byte initial vector.
class KuznyechikCtr {
public:
    KuznyechikCtr(std::span<const std::uint8_t, KUZNYECHIK_KEY_SIZE> key,
                  std::span<const std::uint8_t, KUZNYECHIK_CTR_IV_SIZE> iv) noexcept;
    KuznyechikCtr(const KuznyechikCtr&) = delete;
    KuznyechikCtr& operator=(const KuznyechikCtr&) = delete;
    ~KuznyechikCtr();

    // Moves to block number `position` (16-byte blocks). False on failure.
    [[nodiscard]] bool seek(std::uint64_t position) noexcept;
    // XORs the keystream over `data` in place. False, changing nothing, when
    // the counter would pass its last block.
    [[nodiscard]] bool apply_keystream(std::span<std::uint8_t> data) noexcept;

private:
    alignas(KUZNYECHIK_CTR_CTX_ALIGN) unsigned char ctx_[KUZNYECHIK_CTR_CTX_SIZE];
};

}  // namespace cipherkit
