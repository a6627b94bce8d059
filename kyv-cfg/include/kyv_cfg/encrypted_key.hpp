// A wrapped copy of the master key and its 36-byte key file "<index>.key".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_cfg/config_data.hpp"
#include "support/dir.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_cfg::encrypted_key {

// encrypted_key::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        ReadKey,                // source: I/O error
        SaveKey,                // source: I/O error
        DeleteKey,              // source: I/O error
        UnknownKeyDecryptMode,  // value
        UnsupportedKeyVersion,  // version
        WrongKeyMode,           // actual, expected
        WrongKeyLen,            // expected, actual
    };

    static Error read_key(support::IoError source) { return Error(Kind::ReadKey, std::move(source)); }
    static Error save_key(support::IoError source) { return Error(Kind::SaveKey, std::move(source)); }
    static Error delete_key(support::IoError source) { return Error(Kind::DeleteKey, std::move(source)); }
    static Error unknown_key_decrypt_mode(std::uint8_t value) { return Error(Kind::UnknownKeyDecryptMode, value, 0); }
    static Error unsupported_key_version(std::uint8_t version) {
        return Error(Kind::UnsupportedKeyVersion, 0, version);
    }
    static Error wrong_key_mode(KeyDecryptMode actual, KeyDecryptMode expected) {
        Error e(Kind::WrongKeyMode);
        e.actual_mode_ = actual;
        e.expected_mode_ = expected;
        return e;
    }
    static Error wrong_key_len(std::size_t expected, std::size_t actual) {
        Error e(Kind::WrongKeyLen);
        e.expected_len_ = expected;
        e.actual_len_ = actual;
        return e;
    }

    // UnknownKeyDecryptMode: the mode byte; 0 otherwise.
    std::uint8_t value() const noexcept { return value_; }
    // UnsupportedKeyVersion: the version byte; 0 otherwise.
    std::uint8_t version() const noexcept { return version_; }
    // WrongKeyMode.
    KeyDecryptMode actual_mode() const noexcept { return actual_mode_; }
    KeyDecryptMode expected_mode() const noexcept { return expected_mode_; }
    // WrongKeyLen.
    std::size_t expected_len() const noexcept { return expected_len_; }
    std::size_t actual_len() const noexcept { return actual_len_; }
    // ReadKey, SaveKey, DeleteKey: the OS error; null otherwise.
    const support::IoError* io_error() const noexcept { return source_as<support::IoError>(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
    Error(Kind kind, std::uint8_t value, std::uint8_t version) : ModuleError(kind), value_(value), version_(version) {}

    std::uint8_t value_ = 0;
    std::uint8_t version_ = 0;
    KeyDecryptMode actual_mode_ = KeyDecryptMode::FS;
    KeyDecryptMode expected_mode_ = KeyDecryptMode::FS;
    std::size_t expected_len_ = 0;
    std::size_t actual_len_ = 0;
};

}  // namespace kyv_cfg::encrypted_key

namespace kyv_cfg {

// Exactly 32 bytes of ciphertext. Not secret, so not wiped.
class EncryptedKey {
public:
    static constexpr std::size_t kSize = 32;
    // Length of a key file: version, mode, two reserved bytes, the wrapped key.
    static constexpr std::size_t kFileSize = 4 + kSize;
    // Version byte written into new key files; 0 and 1 are read.
    static constexpr std::uint8_t kVersion = 1;

    // Takes the bytes over; any length other than 32 is refused (WrongKeyLen).
    static support::Result<EncryptedKey, encrypted_key::Error> create(std::vector<std::uint8_t> bytes);
    explicit EncryptedKey(const std::array<std::uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}

    std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

    // "<index>.key": the key file's name for a key index.
    static std::string file_name(std::uint32_t index);

    // Reads "<dir>/<index>.key", which must hold a copy of mode `expected`.
    // Only a regular file is read, never through a link at its name.
    static support::Result<EncryptedKey, encrypted_key::Error> read_key(const std::filesystem::path& dir,
                                                                        std::uint32_t index, KeyDecryptMode expected);
    static support::Result<EncryptedKey, encrypted_key::Error> read_key(const support::Dir& dir, std::uint32_t index,
                                                                        KeyDecryptMode expected);
    // Writes "<dir>/<index>.key" (created or replaced) and flushes it to disk:
    // through a temporary file renamed over the name, so that whatever stood
    // there (a link included) is replaced and never written through. `dir`
    // must exist.
    support::Result<void, encrypted_key::Error> save_key(const std::filesystem::path& dir, std::uint32_t index,
                                                         KeyDecryptMode mode) const;
    support::Result<void, encrypted_key::Error> save_key(const support::Dir& dir, std::uint32_t index,
                                                         KeyDecryptMode mode) const;
    // Removes "<dir>/<index>.key" (a link there itself); a missing file is an error.
    static support::Result<void, encrypted_key::Error> delete_key(const std::filesystem::path& dir,
                                                                  std::uint32_t index);
    static support::Result<void, encrypted_key::Error> delete_key(const support::Dir& dir, std::uint32_t index);

private:
    std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace kyv_cfg
