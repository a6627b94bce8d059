// A stand-in for the plug-in's re-encryptor: it records every call and
// applies a simple, checkable transform, and can be told to fail one page
// (scribbling over the buffer, as a failed transform may).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kyv_crypto/kyv_crypto_plugin.hpp"

namespace fake {

struct Call {
    bool page = false;
    std::uint32_t file = 0;
    std::uint64_t block = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::uint64_t position = 0;
    std::uint64_t length = 0;
};

struct State {
    // In the order the calls were made, which over several threads is not
    // the order of the files.
    std::vector<Call> calls;
    // The page that fails: its file number and block number.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> fail_page;
};

// The process-wide record; reset by make().
State& state();

// A fresh re-encryptor and an empty record.
kyv_crypto_plugin::Reencryptor make();

// What the stand-in does to a page (a page whose first 8 bytes are zero
// stays as it is; bytes 0..7 stay in clear) and to a lobref chunk.
void transform_page(std::span<std::uint8_t> page, std::uint32_t file, std::uint64_t block);
void transform_chunk(std::span<std::uint8_t> chunk, std::span<const std::uint8_t, 16> uuid, std::uint64_t position);

}  // namespace fake
