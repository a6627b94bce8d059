// The plug-in object, the once-only installed key set and the entry
// `kyv_crypto_get_plugin` with its operation table.
#include <atomic>
#include <mutex>

#include "kyv_crypto.hpp"
#include "reencryptor.hpp"

namespace kyv_crypto {

namespace {

// The installed key set of the process: filled once by the first successful
// set_master_key, then only read, never cleared.
struct KyvStatus {
    CipherKey db_key;
    CipherKey lobref_key;
    CipherKey wal_key;
};

std::atomic<const KyvStatus*> g_status{nullptr};
std::mutex g_install;

const KyvStatus* installed() noexcept { return g_status.load(std::memory_order_acquire); }

// Runs the one-time installation; a caller that finds it running waits for
// it. True when `keys` went into the cell; otherwise they stay with the caller.
bool install(KyvStatus& keys) noexcept {
    std::lock_guard<std::mutex> lock(g_install);
    if (g_status.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    // Kept for the life of the process, deliberately never freed.
    auto* cell =
        new (std::nothrow) KyvStatus{std::move(keys.db_key), std::move(keys.lobref_key), std::move(keys.wal_key)};
    if (cell == nullptr) {
        std::abort();  // out of memory
    }
    g_status.store(cell, std::memory_order_release);
    return true;
}

// Plug: no fields; the object word points here and is never read.
const unsigned char kPlugObject = 0;

void release_plug(const void*) noexcept {}

bool is_kyv_initialized(const void*) noexcept { return installed() != nullptr; }

bool set_master_key(const void*, std::uint8_t* raw_key) noexcept {
    CipherKey key = CipherKey::from(raw_key);  // wiped and freed on return
    if (raw_key == nullptr || installed() != nullptr) {
        return false;
    }
    KyvStatus keys{derive_db_key(key), derive_lobref_key(key), derive_wal_key(key)};
    const bool result = install(keys);
    if (!result) {
        // Another caller installed first: wipe this call's keys in order.
        { CipherKey gone = std::move(keys.db_key); }
        { CipherKey gone = std::move(keys.lobref_key); }
        { CipherKey gone = std::move(keys.wal_key); }
    }
    return result;
}

kyv_pair create_reencryptor(const void*, std::uint8_t* old_key, std::uint8_t* new_key) noexcept {
    return reencryptor::create(CipherKey::from(old_key), CipherKey::from(new_key));
}

bool ctr_db_block(const void*, std::uint8_t* page, std::uint32_t file, std::uint64_t block) noexcept {
    const KyvStatus* status = installed();
    return status != nullptr && ctr_db_block_with(status->db_key, page, file, block);
}

bool ctr_lobref_block(const void*, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                      std::uint64_t position) noexcept {
    const KyvStatus* status = installed();
    return status != nullptr && ctr_lobref_block_with(status->lobref_key, data, len, uuid, position);
}

bool ctr_wal_block(const void*, std::uint8_t* data, std::uint64_t len, std::uint64_t position) noexcept {
    const KyvStatus* status = installed();
    return status != nullptr && ctr_with(status->wal_key, WAL_NONCE, position, data, static_cast<std::size_t>(len));
}

constexpr kyv_crypto_plugin::BaseTable kBaseTable = {&release_plug, 0, 1};

constexpr kyv_crypto_plugin::PluginTable kPluginTable = {
    &release_plug,
    0,
    1,
    &kBaseTable,
    &is_kyv_initialized,
    &set_master_key,
    &create_reencryptor,
    &ctr_db_block,
    &ctr_lobref_block,
    &ctr_wal_block,
};

}  // namespace

}  // namespace kyv_crypto

extern "C" __attribute__((visibility("default"))) kyv_pair kyv_crypto_get_plugin(void) {
    return {&kyv_crypto::kPlugObject, reinterpret_cast<const void* const*>(&kyv_crypto::kPluginTable)};
}
