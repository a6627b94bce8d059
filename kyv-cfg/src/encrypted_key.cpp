#include "kyv_cfg/encrypted_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "debug_format.hpp"
#include "support/fs.hpp"

namespace kyv_cfg::encrypted_key {

Error Error::read_key(support::IoError source) {
    return Error(Kind::ReadKey, std::move(source));
}

Error Error::save_key(support::IoError source) {
    return Error(Kind::SaveKey, std::move(source));
}

Error Error::delete_key(support::IoError source) {
    return Error(Kind::DeleteKey, std::move(source));
}

Error Error::unknown_key_decrypt_mode(std::uint8_t value) {
    Error e(Kind::UnknownKeyDecryptMode);
    e.byte_ = value;
    return e;
}

Error Error::unsupported_key_version(std::uint8_t version) {
    Error e(Kind::UnsupportedKeyVersion);
    e.byte_ = version;
    return e;
}

Error Error::wrong_key_mode(KeyDecryptMode actual, KeyDecryptMode expected) {
    Error e(Kind::WrongKeyMode);
    e.actual_mode_ = actual;
    e.expected_mode_ = expected;
    return e;
}

Error Error::wrong_key_len(std::size_t expected, std::size_t actual) {
    Error e(Kind::WrongKeyLen);
    e.expected_len_ = expected;
    e.actual_len_ = actual;
    return e;
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::ReadKey:
            return "Cannot read key: " + detail::source_message(source_.get());
        case Kind::SaveKey:
            return "Cannot save key: " + detail::source_message(source_.get());
        case Kind::DeleteKey:
            return "Cannot delete saved key: " + detail::source_message(source_.get());
        case Kind::UnknownKeyDecryptMode:
            return "Unknown mode: " + std::to_string(byte_);
        case Kind::UnsupportedKeyVersion:
            return "Unsupported key version " + std::to_string(byte_) + ", maximum supported version 1";
        case Kind::WrongKeyMode:
            return "Wrong key mode " + std::string(to_string(actual_mode_)) + ", expected " +
                   std::string(to_string(expected_mode_));
        case Kind::WrongKeyLen:
            return "Wrong encrypted key length: expected " + std::to_string(expected_len_) + ", actual " +
                   std::to_string(actual_len_);
    }
    return {};
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::ReadKey:
            return detail::debug_struct("ReadKey", {{"source", detail::debug_source(source_.get())}});
        case Kind::SaveKey:
            return detail::debug_struct("SaveKey", {{"source", detail::debug_source(source_.get())}});
        case Kind::DeleteKey:
            return detail::debug_struct("DeleteKey", {{"source", detail::debug_source(source_.get())}});
        case Kind::UnknownKeyDecryptMode:
            return detail::debug_struct("UnknownKeyDecryptMode", {{"value", std::to_string(byte_)}});
        case Kind::UnsupportedKeyVersion:
            return detail::debug_struct("UnsupportedKeyVersion", {{"version", std::to_string(byte_)}});
        case Kind::WrongKeyMode:
            return detail::debug_struct("WrongKeyMode", {{"actual", std::string(debug_string(actual_mode_))},
                                                         {"expected", std::string(debug_string(expected_mode_))}});
        case Kind::WrongKeyLen:
            return detail::debug_struct(
                "WrongKeyLen", {{"expected", std::to_string(expected_len_)}, {"actual", std::to_string(actual_len_)}});
    }
    return {};
}

std::string Error::description() const {
    switch (kind_) {
        case Kind::ReadKey:
            return "Error :: ReadKey";
        case Kind::SaveKey:
            return "Error :: SaveKey";
        case Kind::DeleteKey:
            return "Error :: DeleteKey";
        case Kind::UnknownKeyDecryptMode:
            return "Error :: UnknownKeyDecryptMode";
        case Kind::UnsupportedKeyVersion:
            return "Error :: UnsupportedKeyVersion";
        case Kind::WrongKeyMode:
            return "Error :: WrongKeyMode";
        case Kind::WrongKeyLen:
            return "Error :: WrongKeyLen";
    }
    return {};
}

}  // namespace kyv_cfg::encrypted_key

namespace kyv_cfg {

using encrypted_key::Error;

support::Result<EncryptedKey, Error> EncryptedKey::create(std::vector<std::uint8_t> bytes) {
    if (bytes.size() != kSize) {
        return support::unexpected(Error::wrong_key_len(kSize, bytes.size()));
    }
    std::array<std::uint8_t, kSize> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return EncryptedKey(copy);
}

std::string EncryptedKey::file_name(std::uint32_t index) {
    return std::to_string(index) + ".key";
}

support::Result<EncryptedKey, Error> EncryptedKey::read_key(const std::filesystem::path& dir, std::uint32_t index,
                                                            KeyDecryptMode expected) {
    auto fd = support::open_file(dir / file_name(index), O_RDONLY);
    if (!fd) {
        return support::unexpected(Error::read_key(std::move(fd).error()));
    }
    std::array<std::uint8_t, 4> header{};
    if (auto r = support::read_exact(fd->get(), header); !r) {
        return support::unexpected(Error::read_key(std::move(r).error()));
    }
    const std::uint8_t version = header[0];
    const std::uint8_t mode_byte = header[1];
    const auto mode = static_cast<KeyDecryptMode>(mode_byte);
    if (mode != KeyDecryptMode::FS && mode != KeyDecryptMode::PKCS11) {
        return support::unexpected(Error::unknown_key_decrypt_mode(mode_byte));
    }
    if (version > kVersion) {
        return support::unexpected(Error::unsupported_key_version(version));
    }
    if (mode != expected) {
        return support::unexpected(Error::wrong_key_mode(mode, expected));
    }
    std::array<std::uint8_t, kSize> key{};
    if (auto r = support::read_exact(fd->get(), key); !r) {
        return support::unexpected(Error::read_key(std::move(r).error()));
    }
    return EncryptedKey(key);
}

support::Result<void, Error> EncryptedKey::save_key(const std::filesystem::path& dir, std::uint32_t index,
                                                    KeyDecryptMode mode) const {
    const std::filesystem::path path = dir / file_name(index);
    support::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return support::unexpected(Error::save_key(support::IoError::last()));
    }
    std::array<std::uint8_t, kFileSize> content{};
    content[0] = kVersion;
    content[1] = static_cast<std::uint8_t>(mode);
    std::copy(bytes_.begin(), bytes_.end(), content.begin() + 4);
    if (auto r = support::write_all(fd.get(), content); !r) {
        return support::unexpected(Error::save_key(std::move(r).error()));
    }
    // The copy must be on disk before a kyv.toml that lists it can be.
    if (::fsync(fd.get()) != 0) {
        return support::unexpected(Error::save_key(support::IoError::last()));
    }
    if (auto r = fd.close(); !r) {
        return support::unexpected(Error::save_key(std::move(r).error()));
    }
    return {};
}

support::Result<void, Error> EncryptedKey::delete_key(const std::filesystem::path& dir, std::uint32_t index) {
    const std::filesystem::path path = dir / file_name(index);
    if (::unlink(path.c_str()) != 0) {
        return support::unexpected(Error::delete_key(support::IoError::last()));
    }
    return {};
}

}  // namespace kyv_cfg
