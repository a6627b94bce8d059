// File keys: the 32-byte key-encryption keys of fs copies, read from files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/decode.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_cfg {

class FSKeyError final : public support::ModuleError<FSKeyError> {
public:
    static constexpr std::string_view kTypeName = "FSKeyError";
    enum class Kind {
        ReadFromFile,    // path, source: I/O error
        KeyDecodeError,  // path, source: decode::Error
        WrongConfigKey,  // no fields
    };

    // path(): the file key's path.
    static FSKeyError read_from_file(std::filesystem::path path, support::IoError source) {
        return FSKeyError(Kind::ReadFromFile, std::move(path), std::move(source));
    }
    static FSKeyError key_decode_error(std::filesystem::path path, decode::Error source) {
        return FSKeyError(Kind::KeyDecodeError, std::move(path), std::move(source));
    }
    static FSKeyError wrong_config_key() { return FSKeyError(Kind::WrongConfigKey); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// A 32-byte file key. It lives for one wrapping or unwrapping and is wiped
// when released; like its block, it is moved, never copied.
class FSKey {
public:
    static constexpr std::size_t kSize = 32;

    static support::Result<FSKey, FSKeyError> read_from(KeyFormat format, const std::filesystem::path& path);

    std::span<const std::uint8_t, kSize> bytes() const noexcept { return block_.span().first<kSize>(); }

private:
    explicit FSKey(support::SecretBytes block) noexcept : block_(std::move(block)) {}

    support::SecretBytes block_;
};

}  // namespace kyv_cfg
