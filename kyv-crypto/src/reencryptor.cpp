/*
 * Implements the re-encryptor object behind the plug-in's ReencryptorTable. create derives the old
 * and new data-page and lobref sub-keys, builds a ReencryptorImpl in a malloc'ed block and returns
 * it together with the static table kTable. The table entries cast the untyped object back to
 * ReencryptorImpl and forward to its members. Those members first decrypt a buffer in place with
 * the old sub-key, then encrypt it with the new one at the same IV and position. Release only runs
 * the destructor, which drops the four sub-keys.
 */
#include "reencryptor.hpp"

#include <limits>
#include <new>

namespace kyv_crypto::reencryptor {

namespace {

// Lobref data is rewritten in pieces of at most this many bytes, and the position advances by
// kChunk per piece; e.g. 20000 bytes at position p become 8192 at p, 8192 at p+8192 and 3616 at
// p+16384.
constexpr std::uint64_t kChunk = 8192;

// Ends the object's lifetime by running ~ReencryptorImpl only; the memory block itself is not
// released by this function.
void release(void* object) noexcept { static_cast<ReencryptorImpl*>(object)->~ReencryptorImpl(); }

// The table entries receive the object untyped and cast it back, so they may only be given an
// object that create built.
bool table_reencrypt_db_block(void* object, std::uint8_t* page, std::uint32_t file, std::uint64_t block) noexcept {
    return static_cast<const ReencryptorImpl*>(object)->reencrypt_db_block(page, file, block);
}

bool table_reencrypt_lobref_block(void* object, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                                  std::uint64_t position) noexcept {
    return static_cast<const ReencryptorImpl*>(object)->reencrypt_lobref_block(data, len, uuid, position);
}

// Field order must follow kyv_crypto_plugin::ReencryptorTable: release, object size and alignment
// (32 and 8, as the header's static_assert fixes and the tests read back), then the two
// transforms.
constexpr kyv_crypto_plugin::ReencryptorTable kTable = {
    &release,
    sizeof(ReencryptorImpl),
    alignof(ReencryptorImpl),
    &table_reencrypt_db_block,
    &table_reencrypt_lobref_block,
};

}  // namespace

// Moving each key into a local scoped by braces ends it at its closing brace, one after another;
// the moved-from members are destroyed again afterwards by the implicit member destruction.
ReencryptorImpl::~ReencryptorImpl() {
    // Wiped and freed in field order.
    { CipherKey gone = std::move(old_db_key); }
    { CipherKey gone = std::move(old_lobref_key); }
    { CipherKey gone = std::move(new_db_key); }
    { CipherKey gone = std::move(new_lobref_key); }
}

// Counter mode is its own inverse, so the old data-page sub-key undoes the stored encryption and
// the new one applies the fresh one, both with the page's LSN as IV. A page with an all-zero LSN
// passes through both steps unchanged.
bool ReencryptorImpl::reencrypt_db_block(std::uint8_t* page, std::uint32_t file, std::uint64_t block) const noexcept {
    if (!ctr_db_block_with(old_db_key, page, file, block)) {
        return false;
    }
    return ctr_db_block_with(new_db_key, page, file, block);
}

bool ReencryptorImpl::reencrypt_lobref_block(std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                                             std::uint64_t position) const noexcept {
    // For len 0 the loop never runs and true is returned, even at the last position.
    while (len != 0) {
        const std::uint64_t chunk = len < kChunk ? len : kChunk;
        // Each chunk is fully re-encrypted before the next one starts, so a false here leaves the
        // earlier chunks already under the new key.
        if (!ctr_lobref_block_with(old_lobref_key, data, chunk, uuid, position) ||
            !ctr_lobref_block_with(new_lobref_key, data, chunk, uuid, position)) {
            return false;
        }
        data += chunk;
        len -= chunk;
        // The position is only advanced and checked when another chunk follows, so a final chunk
        // may start at any position.
        if (len != 0) {
            // The next chunk's position would wrap around: refuse rather than
            // reuse the keystream of position 0 onwards.
            if (position > std::numeric_limits<std::uint64_t>::max() - kChunk) {
                return false;
            }
            position += kChunk;
        }
    }
    return true;
}

// A key with a null data pointer gives a pair with no object but the usual table, which callers
// test by object; both keys are then dropped as the parameters go out of scope.
kyv_pair create(CipherKey old_key, CipherKey new_key) noexcept {
    if (old_key.data() == nullptr || new_key.data() == nullptr) {
        return {nullptr, reinterpret_cast<const void* const*>(&kTable)};
    }
    // All four sub-keys are derived before the masters are dropped, because every derivation reads
    // the master's bytes.
    CipherKey old_db = derive_db_key(old_key);
    CipherKey old_lobref = derive_lobref_key(old_key);
    CipherKey new_db = derive_db_key(new_key);
    CipherKey new_lobref = derive_lobref_key(new_key);
    { CipherKey gone = std::move(new_key); }
    { CipherKey gone = std::move(old_key); }
    // The block is exactly sizeof(ReencryptorImpl), 32 bytes; placement new builds the object in
    // it, and the table's release later runs its destructor.
    void* block = std::malloc(sizeof(ReencryptorImpl));
    if (block == nullptr) {
        std::abort();  // out of memory
    }
    auto* impl = ::new (block)
        ReencryptorImpl{std::move(old_db), std::move(old_lobref), std::move(new_db), std::move(new_lobref)};
    return {impl, reinterpret_cast<const void* const*>(&kTable)};
}

}  // namespace kyv_crypto::reencryptor
