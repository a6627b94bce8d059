// Interface of the cipher plug-in libkyv_crypto, shared by the plug-in and by
// the programs that call it.
//
// The plug-in's entry `kyv_crypto_get_plugin` returns a pair of machine words:
// an object word and the address of the `Plugin` operation table. Both tables
// have a fixed machine-level layout (C calling convention, 8-byte words, bool
// returned as one byte, pairs of words returned as two-word structures):
//
//   Plugin table:      [0] release (does nothing) [1] size 0 [2] align 1
//                      [3] base table {release, 0, 1}
//                      [4] is_kyv_initialized [5] set_master_key
//                      [6] create_reencryptor [7] ctr_db_block
//                      [8] ctr_lobref_block   [9] ctr_wal_block
//   Reencryptor table: [0] release (wipes and frees the sub-keys)
//                      [1] size 32 [2] align 8
//                      [3] reencrypt_db_block [4] reencrypt_lobref_block
//
// Keys cross the boundary as a pointer to a 32-byte block on the C library's
// heap; whoever receives one owns it and wipes it before freeing it.
//
// Threads: every operation may be called from several threads at once.
//   - A re-encryptor keeps no state that its calls change: reencrypt_db_block
//     and reencrypt_lobref_block only read its sub-keys and keep their cipher
//     contexts on the calling thread's stack. One re-encryptor may serve any
//     number of threads at once, each on bytes of its own; its release must
//     come after every call on it has returned.
//   - set_master_key installs a key set once per process: of calls racing
//     each other exactly one returns true, and the others return false once
//     that set is complete.
//   - is_kyv_initialized and the ctr_*_block calls only read the installed
//     key set, which never changes once installed. A call racing the
//     installation sees either no key set (it fails and changes nothing) or
//     the whole set.
//   - create_reencryptor shares nothing between calls, and
//     kyv_crypto_get_plugin returns constants.
// Two calls on the same bytes at once are the caller's data race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

extern "C" {

struct kyv_pair {
    const void* object;
    const void* const* table;
};

// The plug-in's single exported entry. Every call returns the same pair.
kyv_pair kyv_crypto_get_plugin(void);

}  // extern "C"

namespace kyv_crypto_plugin {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kUuidSize = 16;

extern "C" {
using ReleaseConstFn = void (*)(const void* object);
using ReleaseFn = void (*)(void* object);
using IsKyvInitializedFn = bool (*)(const void* object);
using SetMasterKeyFn = bool (*)(const void* object, std::uint8_t* key);
using CreateReencryptorFn = kyv_pair (*)(const void* object, std::uint8_t* old_key, std::uint8_t* new_key);
using CtrDbBlockFn = bool (*)(const void* object, std::uint8_t* page, std::uint32_t file, std::uint64_t block);
using CtrLobrefBlockFn = bool (*)(const void* object, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                                  std::uint64_t position);
using CtrWalBlockFn = bool (*)(const void* object, std::uint8_t* data, std::uint64_t len, std::uint64_t position);
using ReencryptDbBlockFn = bool (*)(void* object, std::uint8_t* page, std::uint32_t file, std::uint64_t block);
using ReencryptLobrefBlockFn = bool (*)(void* object, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                                        std::uint64_t position);
}  // extern "C"

struct BaseTable {
    ReleaseConstFn release;
    std::size_t size;
    std::size_t align;
};

struct PluginTable {
    ReleaseConstFn release;
    std::size_t size;
    std::size_t align;
    const BaseTable* base;
    IsKyvInitializedFn is_kyv_initialized;
    SetMasterKeyFn set_master_key;
    CreateReencryptorFn create_reencryptor;
    CtrDbBlockFn ctr_db_block;
    CtrLobrefBlockFn ctr_lobref_block;
    CtrWalBlockFn ctr_wal_block;
};

struct ReencryptorTable {
    ReleaseFn release;
    std::size_t size;
    std::size_t align;
    ReencryptDbBlockFn reencrypt_db_block;
    ReencryptLobrefBlockFn reencrypt_lobref_block;
};

static_assert(sizeof(void*) == 8 && sizeof(std::size_t) == 8, "the tables are laid out in 8-byte words");
static_assert(sizeof(BaseTable) == 3 * sizeof(void*));
static_assert(sizeof(PluginTable) == 10 * sizeof(void*) && offsetof(PluginTable, base) == 3 * sizeof(void*) &&
              offsetof(PluginTable, ctr_wal_block) == 9 * sizeof(void*));
static_assert(sizeof(ReencryptorTable) == 5 * sizeof(void*) &&
              offsetof(ReencryptorTable, reencrypt_lobref_block) == 4 * sizeof(void*));
static_assert(sizeof(bool) == 1);

// Overwrites `len` bytes with zeros one byte at a time, through volatile
// writes that the compiler may not drop.
inline void wipe_bytes(std::uint8_t* data, std::size_t len) noexcept {
    volatile std::uint8_t* p = data;
    for (std::size_t i = 0; i < len; ++i) {
        p[i] = 0;
    }
}

// A 32-byte key in its own block on the C library's heap, with one owner.
// Released by wiping the 32 bytes and freeing the block.
class CipherKey {
public:
    // Takes over an existing 32-byte block allocated with malloc (no copy, no check).
    static CipherKey from(std::uint8_t* block) noexcept { return CipherKey(block); }

    // A fresh block holding a copy of `bytes`; stops the process when memory
    // is exhausted, like every allocation of key material here.
    static CipherKey copy_of(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
        auto* block = static_cast<std::uint8_t*>(std::malloc(kKeySize));
        if (block == nullptr) {
            std::abort();
        }
        for (std::size_t i = 0; i < kKeySize; ++i) {
            block[i] = bytes[i];
        }
        return CipherKey(block);
    }

    CipherKey(const CipherKey&) = delete;
    CipherKey& operator=(const CipherKey&) = delete;
    CipherKey(CipherKey&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    CipherKey& operator=(CipherKey&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~CipherKey() { release(); }

    // Read access to the 32 bytes. Not to be used on a moved-from key.
    std::span<const std::uint8_t, kKeySize> operator*() const noexcept {
        return std::span<const std::uint8_t, kKeySize>(block_, kKeySize);
    }
    const std::uint8_t* data() const noexcept { return block_; }

    // Gives up ownership, for handing the block across the plug-in boundary.
    [[nodiscard]] std::uint8_t* into_raw() noexcept { return std::exchange(block_, nullptr); }

private:
    explicit CipherKey(std::uint8_t* block) noexcept : block_(block) {}

    void release() noexcept {
        if (block_ != nullptr) {
            wipe_bytes(block_, kKeySize);
            std::free(block_);
            block_ = nullptr;
        }
    }

    std::uint8_t* block_ = nullptr;
};

// An owned re-encryptor returned by the plug-in: the object in its own heap
// block and its operation table. Dropping it calls the table's release, which
// wipes and frees the sub-keys, and then frees the block.
class Reencryptor {
public:
    // Takes over a pair returned by `create_reencryptor`; the object must not be null.
    explicit Reencryptor(kyv_pair pair) noexcept
        : object_(const_cast<void*>(pair.object)), table_(reinterpret_cast<const ReencryptorTable*>(pair.table)) {}
    Reencryptor(const Reencryptor&) = delete;
    Reencryptor& operator=(const Reencryptor&) = delete;
    Reencryptor(Reencryptor&& other) noexcept : object_(std::exchange(other.object_, nullptr)), table_(other.table_) {}
    Reencryptor& operator=(Reencryptor&& other) noexcept {
        if (this != &other) {
            release();
            object_ = std::exchange(other.object_, nullptr);
            table_ = other.table_;
        }
        return *this;
    }
    ~Reencryptor() { release(); }

    // Const: one re-encryptor serves several threads at once (see "Threads" at the top).
    bool reencrypt_db_block(std::span<std::uint8_t, kPageSize> page, std::uint32_t file,
                            std::uint64_t block) const noexcept {
        return table_->reencrypt_db_block(object_, page.data(), file, block);
    }
    bool reencrypt_lobref_block(std::span<std::uint8_t> data, std::span<const std::uint8_t, kUuidSize> uuid,
                                std::uint64_t position) const noexcept {
        return table_->reencrypt_lobref_block(object_, data.data(), data.size(), uuid.data(), position);
    }

    const ReencryptorTable& table() const noexcept { return *table_; }

private:
    void release() noexcept {
        if (object_ != nullptr) {
            table_->release(object_);
            std::free(object_);
            object_ = nullptr;
        }
    }

    void* object_;
    const ReencryptorTable* table_;
};

// The plug-in as the pair of its object word and operation table.
class Plugin {
public:
    explicit Plugin(kyv_pair pair) noexcept
        : object_(pair.object), table_(reinterpret_cast<const PluginTable*>(pair.table)) {}

    bool is_kyv_initialized() const noexcept { return table_->is_kyv_initialized(object_); }

    // Installs the key set derived from `key`, once per process. True when
    // this call installed it.
    bool set_master_key(CipherKey key) const noexcept { return table_->set_master_key(object_, key.into_raw()); }

    std::optional<Reencryptor> create_reencryptor(CipherKey old_key, CipherKey new_key) const noexcept {
        const kyv_pair pair = table_->create_reencryptor(object_, old_key.into_raw(), new_key.into_raw());
        if (pair.object == nullptr) {
            return std::nullopt;
        }
        return Reencryptor(pair);
    }

    bool ctr_db_block(std::span<std::uint8_t, kPageSize> page, std::uint32_t file, std::uint64_t block) const noexcept {
        return table_->ctr_db_block(object_, page.data(), file, block);
    }
    bool ctr_lobref_block(std::span<std::uint8_t> data, std::span<const std::uint8_t, kUuidSize> uuid,
                          std::uint64_t position) const noexcept {
        return table_->ctr_lobref_block(object_, data.data(), data.size(), uuid.data(), position);
    }
    bool ctr_wal_block(std::span<std::uint8_t> data, std::uint64_t position) const noexcept {
        return table_->ctr_wal_block(object_, data.data(), data.size(), position);
    }

    const void* object() const noexcept { return object_; }
    const PluginTable& table() const noexcept { return *table_; }

private:
    const void* object_;
    const PluginTable* table_;
};

// The data as exactly one page, or nothing when it is not 8192 bytes long.
inline std::optional<std::span<std::uint8_t, kPageSize>> block_slice_to_array_mut(
    std::span<std::uint8_t> data) noexcept {
    if (data.size() != kPageSize) {
        return std::nullopt;
    }
    return std::span<std::uint8_t, kPageSize>(data.data(), kPageSize);
}

}  // namespace kyv_crypto_plugin
