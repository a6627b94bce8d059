// The content of a key group's kyv.toml: its options and one entry per wrapped
// copy of the master key, the two enumerations stored in it, and the reader
// and writer of the file's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/toml_read.hpp"

namespace kyv_cfg {

// How a copy of the master key is wrapped. The value is byte 1 of a key file.
enum class KeyDecryptMode : std::uint8_t {
    FS = 1,
    PKCS11 = 2,
};

// The form of key material in a file or on standard input.
// NOLINTBEGIN(readability-identifier-naming): each member is named as its text
// form, which administrators write on the command line and in kyv.toml.
enum class KeyFormat : std::uint8_t {
    bin = 0,      // the 32 key bytes themselves
    base64 = 1,   // Base64 text
    armored = 2,  // Base64 text between a BEGIN KEY and an END KEY marker line
};
// NOLINTEND(readability-identifier-naming)

// Current (0) or new (1) key group of a data directory.
enum class KeyGroup : std::uint8_t {
    Current = 0,
    New = 1,
};

// "fs" or "pkcs11": the text form used in kyv.toml, on the command line and in messages.
std::string_view to_string(KeyDecryptMode mode) noexcept;
// "FS" or "PKCS11".
std::string_view debug_string(KeyDecryptMode mode) noexcept;
// "bin", "base64" or "armored".
std::string_view to_string(KeyFormat format) noexcept;

// The text forms back to the enumerations are key_decrypt_mode_from_str and
// key_format_from_str (config.hpp), which report a key store error.

struct ConfigDataOptions {
    // The PKCS#11 module every pkcs11 copy of the group is unwrapped with,
    // stored as the caller gave it.
    std::optional<std::filesystem::path> pkcs11_module_path;

    bool operator==(const ConfigDataOptions&) const = default;
};

// How a copy of mode fs is unwrapped: the file holding the 32-byte file key.
struct ConfigKeyFS {
    std::filesystem::path path;
    KeyFormat format = KeyFormat::bin;

    bool operator==(const ConfigKeyFS&) const = default;
};

// How a copy of mode pkcs11 is unwrapped: the token and its secret key's CKA_ID.
struct ConfigKeyPKCS11 {
    std::string token_serial_number;
    std::string key_id;

    bool operator==(const ConfigKeyPKCS11&) const = default;
};

// One wrapped copy of the master key; its key file is "<index>.key".
struct ConfigKey {
    std::uint32_t index = 0;
    KeyDecryptMode mode = KeyDecryptMode::FS;
    std::optional<ConfigKeyFS> fs_part;
    std::optional<ConfigKeyPKCS11> pkcs11_part;

    bool operator==(const ConfigKey&) const = default;
};

// The whole of kyv.toml.
struct ConfigData {
    ConfigDataOptions options;
    std::vector<ConfigKey> keys;

    bool operator==(const ConfigData&) const = default;

    // Reads the text of a kyv.toml: a TOML syntax error or a broken rule of
    // the file's structure is the TomlError.
    static support::Result<ConfigData, support::TomlError> from_toml(std::string_view text);

    // The text of kyv.toml in the key store's layout. Fails (EILSEQ) when a
    // path or text to be written is not valid UTF-8.
    support::Result<std::string, support::IoError> to_toml() const;
};

}  // namespace kyv_cfg
