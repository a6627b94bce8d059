/*
 * A test double for the plug-in re-encryptor. make() clears the shared State and returns a
 * Reencryptor over a heap object and a static function table. Each table entry logs its Call under
 * a mutex, then XORs the buffer with a one-byte mask. A page whose file and block equal fail_page
 * is instead filled with a fixed byte and reported as failed. transform_page and transform_chunk
 * are public so that tests can compute the expected bytes.
 */
#include "fake_reencryptor.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace fake {
namespace {

extern "C" void release(void*) {}

// The program calls the re-encryptor from several threads at once.
std::mutex calls_mutex;

// Records `call`; true when it is the one to fail.
bool record(const Call& call) {
    const std::lock_guard lock(calls_mutex);
    State& s = state();
    s.calls.push_back(call);
    // Only page calls can match fail_page; a lobref chunk is recorded and never fails.
    return call.page && s.fail_page == std::pair{call.file, call.block};
}

extern "C" bool reencrypt_db_block(void*, std::uint8_t* page, std::uint32_t file, std::uint64_t block) {
    const std::span<std::uint8_t> data(page, kyv_crypto_plugin::kPageSize);
    if (record(Call{true, file, block, {}, 0, kyv_crypto_plugin::kPageSize})) {
        std::fill(data.begin(), data.end(), std::uint8_t{0xEE});
        return false;
    }
    transform_page(data, file, block);
    return true;
}

extern "C" bool reencrypt_lobref_block(void*, std::uint8_t* data, std::uint64_t len, const std::uint8_t* uuid,
                                       std::uint64_t position) {
    Call call{false, 0, 0, {}, position, len};
    std::copy(uuid, uuid + 16, call.uuid.begin());
    const std::span<std::uint8_t> chunk(data, len);
    if (record(call)) {
        std::fill(chunk.begin(), chunk.end(), std::uint8_t{0xEE});
        return false;
    }
    transform_chunk(chunk, std::span<const std::uint8_t, 16>(uuid, 16), position);
    return true;
}

const kyv_crypto_plugin::ReencryptorTable table{release, 32, 8, reencrypt_db_block, reencrypt_lobref_block};

}  // namespace

State& state() {
    static State instance;
    return instance;
}

kyv_crypto_plugin::Reencryptor make() {
    // This drops the calls and fail_page left by an earlier test, so a test sets fail_page after
    // make().
    state() = State{};
    void* object = std::malloc(32);
    return kyv_crypto_plugin::Reencryptor(kyv_pair{object, reinterpret_cast<const void* const*>(&table)});
}

void transform_page(std::span<std::uint8_t> page, std::uint32_t file, std::uint64_t block) {
    if (std::all_of(page.begin(), page.begin() + 8, [](std::uint8_t b) { return b == 0; })) {
        return;
    }
    // Only the low byte counts: file 1, block 2 gives 31 + 14 + 1 = 46. XOR with the same mask a
    // second time restores the page.
    const auto mask = static_cast<std::uint8_t>((file * 31U + block * 7U + 1U) & 0xFFU);
    for (std::size_t i = 8; i < page.size(); ++i) {
        page[i] = static_cast<std::uint8_t>(page[i] ^ mask);
    }
}

void transform_chunk(std::span<std::uint8_t> chunk, std::span<const std::uint8_t, 16> uuid, std::uint64_t position) {
    // Positions in the same 8192-byte span share a mask: uuid[0] 0 at position 16384 gives 2 * 13
    // + 3 = 29.
    const auto mask = static_cast<std::uint8_t>((uuid[0] + position / 8192U * 13U + 3U) & 0xFFU);
    for (auto& b : chunk) {
        b = static_cast<std::uint8_t>(b ^ mask);
    }
}

}  // namespace fake
