// The re-encryptor: the data-page and lobref sub-keys of an old and a new
// master key, applied one after the other.
#pragma once

#include "kyv_crypto.hpp"

namespace kyv_crypto::reencryptor {

struct ReencryptorImpl {
    CipherKey old_db_key;
    CipherKey old_lobref_key;
    CipherKey new_db_key;
    CipherKey new_lobref_key;

    ~ReencryptorImpl();

    bool reencrypt_db_block(std::uint8_t* page, std::uint32_t file, std::uint64_t block) const noexcept;
    bool reencrypt_lobref_block(std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                                std::uint64_t position) const noexcept;
};

static_assert(sizeof(ReencryptorImpl) == 32 && alignof(ReencryptorImpl) == 8);

// Builds a re-encryptor in its own heap block from the two master keys, which
// it wipes and frees; returns the object and its table.
kyv_pair create(CipherKey old_key, CipherKey new_key) noexcept;

}  // namespace kyv_crypto::reencryptor
