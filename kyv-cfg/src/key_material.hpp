// Reading 32 bytes of key material (a master key or a file key) in one of
// the three KeyFormat forms from an open descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/decode.hpp"
#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::detail {

// An I/O error (also for text that is not UTF-8) or a decoding error.
using KeyMaterialError = std::variant<support::IoError, decode::Error>;

// `bin`: exactly the first 32 bytes; `base64` and `armored`: the whole input
// as UTF-8 text, decoded into `out`. Every buffer that held the text is wiped.
support::Result<void, KeyMaterialError> read_key_material(int fd, KeyFormat format, std::span<std::uint8_t, 32> out);

}  // namespace kyv_cfg::detail
