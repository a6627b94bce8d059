// The parse of TOML text through toml++, and the small readers of its values
// that the programs' files share, for the components that read TOML (the
// library kyv_support_toml, which links toml++). The bound and the error are
// in toml_read.hpp.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/toml_read.hpp"

namespace support {

// The root table of `text`: the text is checked against `limits` first, and
// only then parsed. A refusal of either is the TomlError with its place.
Result<toml::table, TomlError> parse_toml(std::string_view text, const TomlLimits& limits = {});

// A TomlError placed where `node` begins.
TomlError toml_error_at(const toml::node& node, std::string text);

// What a TOML value is, in the words the readers' texts use ("a string", "an
// array", ...).
std::string_view toml_type_name(const toml::node& node);

// What toml_u32 found instead of an integer from 0 to 4294967295.
struct NotU32 {
    // The integer out of that range; none when the value is no integer.
    std::optional<std::int64_t> integer;
};

// The value of `node` as an unsigned 32-bit integer; each caller words the
// refusal itself.
Result<std::uint32_t, NotU32> toml_u32(const toml::node& node);

}  // namespace support
