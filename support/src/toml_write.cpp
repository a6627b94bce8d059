/*
 * Appends TOML basic strings: a quoted, escaped value, or a whole `key = value` line ending in a
 * newline.
 */
#include "support/toml_write.hpp"

#include <cstdio>

namespace support {

void append_toml_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        // Compared as unsigned, so bytes from 0x80 up, negative where char is signed, pass through
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char buf[8];  // room for "\\u007F"
                    static_cast<void>(std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(byte)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Only the value is escaped; the key goes in as given.
void append_toml_string_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    append_toml_string(out, value);
    out += '\n';
}

}  // namespace support
