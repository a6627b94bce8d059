// Reading 32 bytes of key material (a master key or a file key) in one of
// the three KeyFormat forms from an open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/decode.hpp"
#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::detail {

// An I/O error (also for text that is not UTF-8) or a decoding error.
using KeyMaterialError = std::variant<support::IoError, decode::Error>;

// The longest key text read. A key's Base64 text is 44 characters, an
// armored one a few lines more; the bound keeps an endless input (a device,
// a file that grows) from filling the memory.
inline constexpr std::size_t kMaxKeyText = 4096;

// `bin`: exactly the first 32 bytes; `base64` and `armored`: the whole input
// as UTF-8 text, at most kMaxKeyText bytes (more is an I/O error that names
// the input by `what`), decoded into `out`. Every buffer that held the text
// is wiped.
support::Result<void, KeyMaterialError> read_key_material(int fd, KeyFormat format, std::span<std::uint8_t, 32> out,
                                                          std::string_view what);

}  // namespace kyv_cfg::detail
