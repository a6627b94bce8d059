/* libcipherkit: the Kuznyechik block cipher (GOST R 34.12-2015) in ECB and in
 * counter mode (GOST R 34.13-2015, 8-byte initial vector).
 *
 * Contexts are storage that the caller provides, of the size and alignment
 * given below; a context is filled by the matching *_new function and must be
 * released with the matching *_drop function, which wipes it.
 *
 * Counter mode picks its bulk implementation once, by the processor's
 * features (AVX-512 with GFNI where present, else portable tables); all give
 * the same output. The functions keep no global mutable state, so distinct
 * contexts may be used on different threads at once. */
#ifndef CIPHERKIT_CIPHERKIT_H
#define CIPHERKIT_CIPHERKIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KUZNYECHIK_BLOCK_SIZE 16
#define KUZNYECHIK_KEY_SIZE 32
#define KUZNYECHIK_CTR_IV_SIZE 8

#define KUZNYECHIK_ENC_CTX_SIZE 160
#define KUZNYECHIK_ENC_CTX_ALIGN 16
#define KUZNYECHIK_DEC_CTX_SIZE 160
#define KUZNYECHIK_DEC_CTX_ALIGN 16
/* Round keys, counter block, the unused rest of the current keystream block
 * and the bookkeeping of the position. */
#define KUZNYECHIK_CTR_CTX_SIZE 224
#define KUZNYECHIK_CTR_CTX_ALIGN 16

/* Encryption of whole 16-byte blocks; `in` and `out` may be the same buffer. */
void kuznyechik_enc_new(void* ctx, const uint8_t key[32]);
void kuznyechik_enc_encrypt_blocks(const void* ctx, const uint8_t* in, uint8_t* out, size_t blocks);
void kuznyechik_enc_drop(void* ctx);

/* Decryption of whole 16-byte blocks; `in` and `out` may be the same buffer. */
void kuznyechik_dec_new(void* ctx, const uint8_t key[32]);
void kuznyechik_dec_decrypt_blocks(const void* ctx, const uint8_t* in, uint8_t* out, size_t blocks);
void kuznyechik_dec_drop(void* ctx);

/* Counter mode. The counter block is the 8-byte IV followed by the 64-bit
 * big-endian block number, which starts at 0. */
void kuznyechik_ctr_new(void* ctx, const uint8_t key[32], const uint8_t iv[8]);
/* Sets the block number to `position` (counted in 16-byte blocks) and drops
 * any partly used keystream block. Returns 0. */
int kuznyechik_ctr_seek(void* ctx, uint64_t position);
/* XORs `len` bytes of keystream over `in` into `out` (the same buffer or
 * disjoint ones), continuing within a partly used block across calls.
 * Returns 0, or non-zero without changing anything when the data would need a
 * block number past 2^64 - 1. */
int kuznyechik_ctr_apply_keystream(void* ctx, const uint8_t* in, uint8_t* out, size_t len);
void kuznyechik_ctr_drop(void* ctx);

#ifdef __cplusplus
}
#endif

#endif
