// Inner parts of the cipher plug-in: the purpose masks, sub-key derivation and
// the counter-mode transforms, used by the plug-in table and the re-encryptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kyv_crypto/kyv_crypto_plugin.hpp"

namespace kyv_crypto {

using kyv_crypto_plugin::CipherKey;

// Purpose masks and the log nonce. Every stored page, lobref value and log
// record depends on these bytes: they never change.
// NOLINTBEGIN(readability-identifier-naming): the names under which the key
// derivation is documented.
inline constexpr std::uint8_t DB_KEY_MASK[16] = {0x35, 0x55, 0xb0, 0x92, 0x1f, 0x68, 0x60, 0x80,
                                                 0x1a, 0x6f, 0x1d, 0x3b, 0x82, 0xcd, 0x56, 0x1b};
inline constexpr std::uint8_t LOBREF_KEY_MASK[32] = {0xd4, 0x33, 0x68, 0xe7, 0xd9, 0x15, 0x31, 0x81, 0x9b, 0xa5, 0x19,
                                                     0x91, 0x18, 0x1a, 0x6a, 0xd7, 0x0f, 0xb7, 0x58, 0xea, 0x97, 0xee,
                                                     0x8d, 0x87, 0xca, 0xa5, 0x43, 0x94, 0x16, 0x30, 0xea, 0x98};
inline constexpr std::uint8_t WAL_KEY_MASK[32] = {0x21, 0x6e, 0x21, 0x41, 0xc4, 0x87, 0xba, 0x27, 0x7e, 0x01, 0x96,
                                                  0x4d, 0x1a, 0x7f, 0x0b, 0x1c, 0x20, 0x63, 0x32, 0xd0, 0x02, 0xbc,
                                                  0x68, 0x12, 0x3a, 0xe1, 0xba, 0xe1, 0xbe, 0x44, 0xc4, 0x7a};
inline constexpr std::uint8_t WAL_NONCE[8] = {0x74, 0x96, 0xeb, 0x44, 0x10, 0x2c, 0x7e, 0xf4};
// NOLINTEND(readability-identifier-naming)

// A purpose sub-key: a fresh block holding the master key XOR the mask
// (halves 0..15 and 16..31 with mask_low and mask_high).
CipherKey derive_key(const CipherKey& master, std::span<const std::uint8_t, 16> mask_low,
                     std::span<const std::uint8_t, 16> mask_high) noexcept;
CipherKey derive_db_key(const CipherKey& master) noexcept;
CipherKey derive_lobref_key(const CipherKey& master) noexcept;
CipherKey derive_wal_key(const CipherKey& master) noexcept;

// Counter mode over `len` bytes in place from block `position`.
bool ctr_with(const CipherKey& key, const std::uint8_t iv[8], std::uint64_t position, std::uint8_t* data,
              std::size_t len) noexcept;

// The counter position of a data page: the low 16 bits of the file number in
// bits 48..63, block * 512 cut to 48 bits below.
constexpr std::uint64_t db_block_position(std::uint32_t file, std::uint64_t block) noexcept {
    return ((static_cast<std::uint64_t>(file) & 0xFFFFU) << 48U) | ((block << 9U) & 0xFFFFFFFFFE00ULL);
}

// A page transform: IV = the page's first 8 bytes (the page LSN), which stay
// in clear; a page whose first 8 bytes are zero is left alone.
bool ctr_db_block_with(const CipherKey& key, std::uint8_t* page, std::uint32_t file, std::uint64_t block) noexcept;

// A lobref transform: IV = the first 8 bytes of the value's UUID.
bool ctr_lobref_block_with(const CipherKey& key, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                           std::uint64_t position) noexcept;

}  // namespace kyv_crypto
