/*
 * Implements sub-key derivation and the counter-mode transforms declared in kyv_crypto.hpp. Each
 * purpose key is a newly allocated 32-byte block holding the master XOR a purpose mask, handed to
 * a CipherKey. ctr_with builds a cipherkit counter context from a key and an 8-byte IV, seeks it
 * to a position, then applies the keystream to the buffer in place. The data-page and lobref
 * transforms only choose the IV and position before calling it.
 */
#include <cstring>

#include "cipherkit/cipher128.hpp"
#include "kyv_crypto.hpp"

namespace kyv_crypto {

CipherKey derive_key(const CipherKey& master, std::span<const std::uint8_t, 16> mask_low,
                     std::span<const std::uint8_t, 16> mask_high) noexcept {
    // The block is handed to CipherKey::from once it is filled, so the returned key owns it.
    auto* block = static_cast<std::uint8_t*>(std::malloc(kyv_crypto_plugin::kKeySize));
    if (block == nullptr) {
        std::abort();  // out of memory: no partial key set
    }
    // Byte i of the master is XORed with mask_low[i] and byte 16+i with mask_high[i].
    const auto bytes = *master;
    for (std::size_t i = 0; i < 16; ++i) {
        block[i] = static_cast<std::uint8_t>(bytes[i] ^ mask_low[i]);
        block[16 + i] = static_cast<std::uint8_t>(bytes[16 + i] ^ mask_high[i]);
    }
    return CipherKey::from(block);
}

// The data-page mask has only 16 bytes, so that same mask is applied to both halves.
CipherKey derive_db_key(const CipherKey& master) noexcept {
    return derive_key(master, std::span<const std::uint8_t, 16>(DB_KEY_MASK),
                      std::span<const std::uint8_t, 16>(DB_KEY_MASK));
}

CipherKey derive_lobref_key(const CipherKey& master) noexcept {
    // The 32-byte mask is split: bytes 0..15 serve the low half, bytes 16..31 the high half.
    return derive_key(master, std::span<const std::uint8_t, 16>(LOBREF_KEY_MASK, 16),
                      std::span<const std::uint8_t, 16>(LOBREF_KEY_MASK + 16, 16));
}

CipherKey derive_wal_key(const CipherKey& master) noexcept {
    return derive_key(master, std::span<const std::uint8_t, 16>(WAL_KEY_MASK, 16),
                      std::span<const std::uint8_t, 16>(WAL_KEY_MASK + 16, 16));
}

bool ctr_with(const CipherKey& key, const std::uint8_t iv[8], std::uint64_t position, std::uint8_t* data,
              std::size_t len) noexcept {
    // The context lives on this stack frame and is dropped on every path.
    cipherkit::KuznyechikCtr ctr(*key, std::span<const std::uint8_t, 8>(iv, 8));
    // A failed seek returns false before any byte of data is touched.
    if (!ctr.seek(position)) {
        return false;
    }
    return ctr.apply_keystream(std::span<std::uint8_t>(data, len));
}

bool ctr_db_block_with(const CipherKey& key, std::uint8_t* page, std::uint32_t file, std::uint64_t block) noexcept {
    std::uint8_t iv[8];
    // The LSN is saved first because the keystream runs over the whole page, these 8 bytes
    // included; it is written back afterwards.
    std::memcpy(iv, page, sizeof iv);
    bool zero = true;
    for (std::uint8_t b : iv) {
        zero = zero && b == 0;
    }
    // An all-zero LSN counts as success with no change, so such pages stay the same under any key.
    if (zero) {
        return true;
    }
    // Example: file 0x00014000 and block 70000 give (0x4000 << 48) | (70000 << 9) =
    // 0x400000000222E000.
    if (!ctr_with(key, iv, db_block_position(file, block), page, kyv_crypto_plugin::kPageSize)) {
        return false;
    }
    std::memcpy(page, iv, sizeof iv);
    return true;
}

bool ctr_lobref_block_with(const CipherKey& key, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                           std::uint64_t position) noexcept {
    // The UUID pointer serves as the 8-byte IV, so only its first 8 bytes are read; len is
    // narrowed to size_t.
    return ctr_with(key, uuid, position, data, static_cast<std::size_t>(len));
}

}  // namespace kyv_crypto
