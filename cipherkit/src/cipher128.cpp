// The C++ owners of libcipherkit contexts: thin calls of the C functions.
#include "cipherkit/cipher128.hpp"

namespace cipherkit::cipher128 {

// The key span has a fixed extent of 32, so a key of the wrong length is rejected at compile time;
// kuznyechik_enc_new fills the inline storage.
KuznyechikEnc::KuznyechikEnc(std::span<const std::uint8_t, KUZNYECHIK_KEY_SIZE> key) noexcept {
    kuznyechik_enc_new(ctx_, key.data());
}

// Copying is deleted, so each context is dropped exactly once, and the drop wipes all of the
// storage.
KuznyechikEnc::~KuznyechikEnc() { kuznyechik_enc_drop(ctx_); }

bool KuznyechikEnc::ecb_encrypt_nopad(std::span<std::uint8_t> data) const noexcept {
    // For example, 40 bytes leaves a remainder of 8, so the call returns false before touching the
    // data. An empty span passes and enciphers zero blocks.
    if (data.size() % KUZNYECHIK_BLOCK_SIZE != 0) {
        return false;
    }
    // In and out are the same pointer, which the C API allows; 48 bytes become 3 blocks.
    kuznyechik_enc_encrypt_blocks(ctx_, data.data(), data.data(), data.size() / KUZNYECHIK_BLOCK_SIZE);
    return true;
}

KuznyechikDec::KuznyechikDec(std::span<const std::uint8_t, KUZNYECHIK_KEY_SIZE> key) noexcept {
    kuznyechik_dec_new(ctx_, key.data());
}

KuznyechikDec::~KuznyechikDec() { kuznyechik_dec_drop(ctx_); }

bool KuznyechikDec::ecb_decrypt_nopad(std::span<std::uint8_t> data) const noexcept {
    if (data.size() % KUZNYECHIK_BLOCK_SIZE != 0) {
        return false;
    }
    kuznyechik_dec_decrypt_blocks(ctx_, data.data(), data.data(), data.size() / KUZNYECHIK_BLOCK_SIZE);
    return true;
}

}  // namespace cipherkit::cipher128

namespace cipherkit {

KuznyechikCtr::KuznyechikCtr(std::span<const std::uint8_t, KUZNYECHIK_KEY_SIZE> key,
                             std::span<const std::uint8_t, KUZNYECHIK_CTR_IV_SIZE> iv) noexcept {
    kuznyechik_ctr_new(ctx_, key.data(), iv.data());
}

KuznyechikCtr::~KuznyechikCtr() { kuznyechik_ctr_drop(ctx_); }

// The shown C function always returns 0, so seek reports true.
bool KuznyechikCtr::seek(std::uint64_t position) noexcept { return kuznyechik_ctr_seek(ctx_, position) == 0; }

bool KuznyechikCtr::apply_keystream(std::span<std::uint8_t> data) noexcept {
    // Once block 2^64 - 1 has been used, any non-empty data fails and is left unchanged. An empty
    // span always succeeds.
    return kuznyechik_ctr_apply_keystream(ctx_, data.data(), data.data(), data.size()) == 0;
}

}  // namespace cipherkit
