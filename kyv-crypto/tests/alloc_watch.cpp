/*
 * Replaces the process's malloc and free with wrappers around glibc's __libc_malloc and
 * __libc_free, so a test can see how 32-byte key blocks are allocated and released. start clears
 * the table and finds the address range of libkyv_crypto.so's loadable segments. While recording
 * is on, a 32-byte allocation whose return address lies in that range is appended to a fixed
 * table. Blocks passed to watch are appended as well. free marks the newest live entry for that
 * address with whether its first 32 bytes were zero and its place in one shared order counter. A
 * spin lock guards the table and its counters.
 */
#include "alloc_watch.hpp"

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer the replacement malloc and free are left out, and available returns false so
// tests can skip.
#define KYV_NO_MALLOC_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KYV_NO_MALLOC_WATCH 1
#endif
#endif

namespace alloc_watch {

namespace {

// Records beyond this many are dropped silently.
constexpr int kMaxBlocks = 4096;

Block g_blocks[kMaxBlocks];
int g_count = 0;
// A single counter serves allocations and frees alike, so a block's free_order can be compared
// with any block's alloc_order.
int g_order = 0;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
std::atomic<bool> g_on{false};
// Bounds of the plug-in's loaded segments. Both stay zero until start finds the library, and then
// no caller address falls inside the range.
std::uintptr_t g_lo = 0;
std::uintptr_t g_hi = 0;

struct Guard {
    Guard() noexcept {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { g_lock.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

void record(const void* ptr, bool from_plugin) noexcept {
    Guard guard;
    if (g_count < kMaxBlocks) {
        // free_order stays -1 until the block is freed.
        g_blocks[g_count++] = Block{ptr, from_plugin, false, false, g_order++, -1};
    }
}

[[maybe_unused]] void note_free(const void* ptr) noexcept {
    Guard guard;
    // The search runs from the newest record and skips freed entries, so an address reused after
    // an earlier free matches its latest allocation.
    for (int i = g_count - 1; i >= 0; --i) {
        Block& b = g_blocks[i];
        if (b.ptr == ptr && !b.freed) {
            const auto* bytes = static_cast<const unsigned char*>(ptr);
            bool zero = true;
            // Reads 32 bytes before __libc_free releases the block, while its contents are still
            // the freeing code's.
            for (std::size_t j = 0; j < 32; ++j) {
                zero = zero && bytes[j] == 0;
            }
            b.freed = true;
            b.zero_at_free = zero;
            b.free_order = g_order++;
            return;
        }
    }
}

// dl_iterate_phdr callback. It returns 1, stopping the walk, at the first loaded object whose name
// contains libkyv_crypto.so, after spanning all its PT_LOAD segments from the lowest start to the
// highest end.
int find_plugin(dl_phdr_info* info, std::size_t, void*) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libkyv_crypto.so") == nullptr) {
        return 0;
    }
    std::uintptr_t lo = UINTPTR_MAX;
    std::uintptr_t hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            lo = start < lo ? start : lo;
            hi = start + ph.p_memsz > hi ? start + ph.p_memsz : hi;
        }
    }
    g_lo = lo;
    g_hi = hi;
    return 1;
}

}  // namespace

bool available() {
#if defined(KYV_NO_MALLOC_WATCH)
    return false;
#else
    return true;
#endif
}

void start() {
    // Recording is off while the table is cleared and the range looked up, so nothing is recorded
    // against a stale range.
    g_on.store(false);
    {
        Guard guard;
        g_count = 0;
        g_order = 0;
    }
    g_lo = g_hi = 0;
    // If the library is not loaded, g_lo and g_hi stay 0 and only watch() adds records.
    dl_iterate_phdr(&find_plugin, nullptr);
    g_on.store(true);
}

void stop() { g_on.store(false); }

void watch(const void* ptr) { record(ptr, false); }

std::vector<Block> blocks() {
    // Recording is paused so that the copy's own allocations and frees do not reach the table
    // while the lock is held; the earlier state is restored afterwards.
    const bool was_on = g_on.exchange(false);
    std::vector<Block> out;
    {
        Guard guard;
        out.assign(g_blocks, g_blocks + g_count);
    }
    g_on.store(was_on);
    return out;
}

}  // namespace alloc_watch

#if !defined(KYV_NO_MALLOC_WATCH)

extern "C" void* __libc_malloc(std::size_t size) noexcept;
extern "C" void __libc_free(void* ptr) noexcept;

extern "C" void* malloc(std::size_t size) noexcept {
    void* p = __libc_malloc(size);
    // Only successful 32-byte allocations made while recording is on are considered.
    if (p != nullptr && size == 32 && alloc_watch::g_on.load(std::memory_order_relaxed)) {
        // The return address is the code that called malloc directly, so only calls made from
        // inside the library's segments are attributed to the plug-in.
        const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
        if (caller >= alloc_watch::g_lo && caller < alloc_watch::g_hi) {
            alloc_watch::record(p, true);
        }
    }
    return p;
}

extern "C" void free(void* ptr) noexcept {
    // Every free while recording is checked, whatever its size; pointers with no live record match
    // nothing.
    if (ptr != nullptr && alloc_watch::g_on.load(std::memory_order_relaxed)) {
        alloc_watch::note_free(ptr);
    }
    __libc_free(ptr);
}

#endif
