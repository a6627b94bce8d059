// The exported C functions of libcipherkit. Contexts live in storage that the
// caller provides; each *_new constructs the inner state there and each *_drop
// wipes it.
#include "cipherkit/cipherkit.h"

#include <cstring>
#include <new>

#include "kuznyechik.hpp"

namespace {

using cipherkit::detail::CtrState;
using cipherkit::detail::DecKeys;
using cipherkit::detail::EncKeys;

// These checks keep each inner state within the size and alignment that the header promises
// callers. Growing a state past them, for example CtrState past 224 bytes, stops the build.
static_assert(sizeof(EncKeys) <= KUZNYECHIK_ENC_CTX_SIZE && alignof(EncKeys) <= KUZNYECHIK_ENC_CTX_ALIGN);
static_assert(sizeof(DecKeys) <= KUZNYECHIK_DEC_CTX_SIZE && alignof(DecKeys) <= KUZNYECHIK_DEC_CTX_ALIGN);
static_assert(sizeof(CtrState) <= KUZNYECHIK_CTR_CTX_SIZE && alignof(CtrState) <= KUZNYECHIK_CTR_CTX_ALIGN);

// The state was created by placement new in a *_new call and is later reached only through the
// caller's void pointer. std::launder yields a pointer to that object.
template <class T>
T* state_of(void* ctx) noexcept {
    return std::launder(static_cast<T*>(ctx));
}

template <class T>
const T* state_of(const void* ctx) noexcept {
    return std::launder(static_cast<const T*>(ctx));
}

// Ends the state's life and wipes the caller's whole context storage.
template <class T, std::size_t Size>
void drop(void* ctx) noexcept {
    // The state's life ends before its bytes are wiped.
    state_of<T>(ctx)->~T();
    // The wipe covers Size, the whole caller storage, not only sizeof(T), so padding and unused
    // tail bytes are cleared as well.
    explicit_bzero(ctx, Size);
}

}  // namespace

// Gives these entry points default visibility, so they are exported from the built library.
#define CIPHERKIT_EXPORT __attribute__((visibility("default")))

extern "C" {

CIPHERKIT_EXPORT void kuznyechik_enc_new(void* ctx, const uint8_t key[32]) {
    // Placement new begins the EncKeys object's life in the caller's storage without zeroing it;
    // expand_enc_keys then writes all ten round keys.
    cipherkit::detail::expand_enc_keys(key, *::new (ctx) EncKeys);
}

CIPHERKIT_EXPORT void kuznyechik_enc_encrypt_blocks(const void* ctx, const uint8_t* in, uint8_t* out, size_t blocks) {
    cipherkit::detail::encrypt_blocks(*state_of<EncKeys>(ctx), in, out, blocks);
}

CIPHERKIT_EXPORT void kuznyechik_enc_drop(void* ctx) { drop<EncKeys, KUZNYECHIK_ENC_CTX_SIZE>(ctx); }

CIPHERKIT_EXPORT void kuznyechik_dec_new(void* ctx, const uint8_t key[32]) {
    cipherkit::detail::expand_dec_keys(key, *::new (ctx) DecKeys);
}

CIPHERKIT_EXPORT void kuznyechik_dec_decrypt_blocks(const void* ctx, const uint8_t* in, uint8_t* out, size_t blocks) {
    cipherkit::detail::decrypt_blocks(*state_of<DecKeys>(ctx), in, out, blocks);
}

CIPHERKIT_EXPORT void kuznyechik_dec_drop(void* ctx) { drop<DecKeys, KUZNYECHIK_DEC_CTX_SIZE>(ctx); }

CIPHERKIT_EXPORT void kuznyechik_ctr_new(void* ctx, const uint8_t key[32], const uint8_t iv[8]) {
    // ctr_init writes the keys and IV, zeroes the keystream buffer and seeks to block 0.
    cipherkit::detail::ctr_init(*::new (ctx) CtrState, key, iv);
}

CIPHERKIT_EXPORT int kuznyechik_ctr_seek(void* ctx, uint64_t position) {
    // ctr_seek cannot fail, so 0 is always returned.
    cipherkit::detail::ctr_seek(*state_of<CtrState>(ctx), position);
    return 0;
}

CIPHERKIT_EXPORT int kuznyechik_ctr_apply_keystream(void* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    // The first call settles the implementation once: AVX-512/GFNI where detected, else portable.
    return cipherkit::detail::ctr_apply(*state_of<CtrState>(ctx), cipherkit::detail::ctr_active(), in, out, len);
}

CIPHERKIT_EXPORT void kuznyechik_ctr_drop(void* ctx) { drop<CtrState, KUZNYECHIK_CTR_CTX_SIZE>(ctx); }

}  // extern "C"
