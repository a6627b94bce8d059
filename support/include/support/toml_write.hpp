// Pieces for writing TOML text by hand, where a file keeps its own layout.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Appends `text` as a TOML basic string: double quotes, backslash escapes for
// the quote, the backslash and every control character. `text` must be UTF-8.
void append_toml_string(std::string& out, std::string_view text);

// Appends the line `key = "value"` (the value as by append_toml_string).
void append_toml_string_line(std::string& out, std::string_view key, std::string_view value);

}  // namespace support
