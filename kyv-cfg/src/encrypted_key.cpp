/*
 * Reads, writes and deletes one encrypted key per index in a key directory, as a file named after
 * the index. The file holds a 4-byte header, with the format version in byte 0 and the decrypt
 * mode in byte 1, followed by the key bytes. Each operation taking a path opens the directory and
 * hands it to the overload taking a Dir. Every failure is one of the Error kinds in the table
 * below, with the underlying IoError kept as its cause.
 */
#include "kyv_cfg/encrypted_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "support/fs.hpp"
#include "wrong_length.hpp"

namespace kyv_cfg::encrypted_key {

// One entry per error kind: its debug name, its message (fixed text or built from the error's
// stored values) and the fields shown in its debug form.
const Error::Members Error::kMembers = {
    {.name = "ReadKey", .text = "Cannot read key", .form = support::DebugForm::Struct},
    {.name = "SaveKey", .text = "Cannot save key", .form = support::DebugForm::Struct},
    {.name = "DeleteKey", .text = "Cannot delete saved key", .form = support::DebugForm::Struct},
    {.name = "UnknownKeyDecryptMode",
     .message = [](const Error& e) { return "Unknown mode: " + std::to_string(e.value_); },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"value", std::to_string(e.value_)}};
     }},
    {.name = "UnsupportedKeyVersion",
     .message =
         [](const Error& e) {
             return "Unsupported key version " + std::to_string(e.version_) + ", maximum supported version 1";
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"version", std::to_string(e.version_)}};
     }},
    {.name = "WrongKeyMode",
     .message =
         [](const Error& e) {
             return "Wrong key mode " + std::string(to_string(e.actual_mode_)) + ", expected " +
                    std::string(to_string(e.expected_mode_));
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"actual", std::string(debug_string(e.actual_mode_))},
                 {"expected", std::string(debug_string(e.expected_mode_))}};
     }},
    {.name = "WrongKeyLen",
     .message =
         [](const Error& e) { return detail::wrong_length_text("encrypted key", e.expected_len_, e.actual_len_); },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) { return detail::wrong_length_fields(e.expected_len_, e.actual_len_); }},
};

}  // namespace kyv_cfg::encrypted_key

namespace kyv_cfg {

using encrypted_key::Error;

support::Result<EncryptedKey, Error> EncryptedKey::create(std::vector<std::uint8_t> bytes) {
    // Only an exact length is accepted: a 31-byte vector gives WrongKeyLen with the expected kSize
    // and an actual 31.
    if (bytes.size() != kSize) {
        return support::unexpected(Error::wrong_key_len(kSize, bytes.size()));
    }
    std::array<std::uint8_t, kSize> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return EncryptedKey(copy);
}

// Index 7 gives "7.key". The read, save and delete operations all find a key's file through this
// name.
std::string EncryptedKey::file_name(std::uint32_t index) { return std::to_string(index) + ".key"; }

support::Result<EncryptedKey, Error> EncryptedKey::read_key(const std::filesystem::path& dir, std::uint32_t index,
                                                            KeyDecryptMode expected) {
    auto opened = support::Dir::open(dir);
    if (!opened) {
        // A directory that cannot be opened is reported as ReadKey, the same kind as a failed read
        // of the file itself.
        return support::unexpected(Error::read_key(std::move(opened).error()));
    }
    return read_key(*opened, index, expected);
}

support::Result<EncryptedKey, Error> EncryptedKey::read_key(const support::Dir& dir, std::uint32_t index,
                                                            KeyDecryptMode expected) {
    auto fd = dir.open_regular(file_name(index));
    if (!fd) {
        return support::unexpected(Error::read_key(std::move(fd).error()));
    }
    std::array<std::uint8_t, 4> header{};
    // A file shorter than the header fails here, as ReadKey with the read_exact error as its
    // cause.
    if (auto r = support::read_exact(fd->get(), header); !r) {
        return support::unexpected(Error::read_key(std::move(r).error()));
    }
    const std::uint8_t version = header[0];
    const std::uint8_t mode_byte = header[1];
    const auto mode = static_cast<KeyDecryptMode>(mode_byte);
    // The mode is checked before the version, so a file with both an unknown mode byte and a
    // too-new version reports the mode. Bytes 2 and 3 of the header are read but not checked.
    if (mode != KeyDecryptMode::FS && mode != KeyDecryptMode::PKCS11) {
        return support::unexpected(Error::unknown_key_decrypt_mode(mode_byte));
    }
    // Any version up to kVersion is accepted, older ones included.
    if (version > kVersion) {
        return support::unexpected(Error::unsupported_key_version(version));
    }
    // A known mode that differs from the caller's gives WrongKeyMode, naming both modes.
    if (mode != expected) {
        return support::unexpected(Error::wrong_key_mode(mode, expected));
    }
    std::array<std::uint8_t, kSize> key{};
    // A file that ends before kSize key bytes fails as ReadKey.
    if (auto r = support::read_exact(fd->get(), key); !r) {
        return support::unexpected(Error::read_key(std::move(r).error()));
    }
    return EncryptedKey(key);
}

support::Result<void, Error> EncryptedKey::save_key(const std::filesystem::path& dir, std::uint32_t index,
                                                    KeyDecryptMode mode) const {
    auto opened = support::Dir::open(dir);
    if (!opened) {
        return support::unexpected(Error::save_key(std::move(opened).error()));
    }
    return save_key(*opened, index, mode);
}

support::Result<void, Error> EncryptedKey::save_key(const support::Dir& dir, std::uint32_t index,
                                                    KeyDecryptMode mode) const {
    std::array<std::uint8_t, kFileSize> content{};
    // Zero-initialised, so header bytes 2 and 3 are always written as 0.
    content[0] = kVersion;
    content[1] = static_cast<std::uint8_t>(mode);
    // The key starts at offset 4, right after the header, where read_key expects it.
    std::copy(bytes_.begin(), bytes_.end(), content.begin() + 4);
    // Flushed and renamed into place, its directory flushed: the copy is on
    // disk before a kyv.toml that lists it can be.
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    // Any IoError from writing or renaming the file becomes SaveKey.
    return dir.replace(file_name(index), text).transform_error(Error::save_key);
}

support::Result<void, Error> EncryptedKey::delete_key(const std::filesystem::path& dir, std::uint32_t index) {
    auto opened = support::Dir::open(dir);
    if (!opened) {
        return support::unexpected(Error::delete_key(std::move(opened).error()));
    }
    return delete_key(*opened, index);
}

support::Result<void, Error> EncryptedKey::delete_key(const support::Dir& dir, std::uint32_t index) {
    // Errors from removing the file are wrapped as DeleteKey.
    return dir.remove(file_name(index)).transform_error(Error::delete_key);
}

}  // namespace kyv_cfg
