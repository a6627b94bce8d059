// The plug-in as its callers see it: loaded with dlopen from the build tree
// and called through its operation tables. Its installed key set lives as long
// as the process, so tests that install keys run in a child process of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kyv_crypto/kyv_crypto_plugin.hpp"

namespace kyv_crypto_test {

using kyv_crypto_plugin::CipherKey;
using kyv_crypto_plugin::kPageSize;
using kyv_crypto_plugin::Plugin;

// dlopen of build/lib/libkyv_crypto.so; the handle is closed on destruction.
class LoadedPlugin {
public:
    LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;
    ~LoadedPlugin();

    kyv_pair pair() const { return get_(); }
    Plugin plugin() const { return Plugin(get_()); }

private:
    void* handle_ = nullptr;
    kyv_pair (*get_)() = nullptr;
};

// Runs `body` in a forked child process and expects it to finish without a
// failed assertion; the child's failures are printed by the child itself.
void in_fresh_process(const std::function<void()>& body);

// A key in a malloc'ed block, as a caller hands it to the plug-in.
CipherKey key_of(const std::array<std::uint8_t, 32>& bytes);

using Page = std::array<std::uint8_t, kPageSize>;

std::string sha256_hex(const std::uint8_t* data, std::size_t len);

// The golden fixtures (see golden_gen.py).
std::array<std::uint8_t, 32> key_a();
std::array<std::uint8_t, 32> key_b();
Page golden_page();
inline constexpr std::uint32_t kGoldenFile = 0x00014000;
inline constexpr std::uint64_t kGoldenBlock = 70000;
std::array<std::uint8_t, 16> golden_uuid();
std::vector<std::uint8_t> golden_chunk();
inline constexpr std::uint64_t kGoldenChunkPosition = 8192;
std::vector<std::uint8_t> golden_wal();
inline constexpr std::uint64_t kGoldenWalPosition = 12345;

// Expected results under key A and key B.
struct Golden {
    const char* page_sha256;
    const char* page_head;  // first 32 bytes
    const char* page_tail;  // last 16 bytes
    const char* lobref;
    const char* wal;
};
extern const Golden kGoldenA;
extern const Golden kGoldenB;

}  // namespace kyv_crypto_test
