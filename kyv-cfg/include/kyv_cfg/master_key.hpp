// The cluster's master key in memory and the reading of master key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/decode.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_cfg {

namespace master_key {

// Where key material came from, kept for messages.
class Source {
public:
    static Source stdin_source() { return Source(std::nullopt); }
    static Source file(std::filesystem::path path) { return Source(std::move(path)); }

    bool is_stdin() const noexcept { return !path_.has_value(); }
    // The file's path; null for standard input.
    const std::filesystem::path* path() const noexcept { return path_ ? &*path_ : nullptr; }

    // "stdin", or "file " and the path (invalid UTF-8 shown as U+FFFD).
    std::string to_string() const;
    // "Stdin" or File("<path>").
    std::string debug() const;

private:
    explicit Source(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

    std::optional<std::filesystem::path> path_;
};

}  // namespace master_key

class MasterKeyError final : public support::ModuleError<MasterKeyError> {
public:
    static constexpr std::string_view kTypeName = "MasterKeyError";
    enum class Kind {
        KeyDecodeError,  // path (where the text came from), source: decode::Error
        ReadFromFile,    // path, source: I/O error
        ReadFromStdin,   // source: I/O error
        WrongKeyLen,     // expected, actual
    };

    static MasterKeyError key_decode_error(master_key::Source path, decode::Error source) {
        MasterKeyError e(Kind::KeyDecodeError, std::move(source));
        e.key_source_ = std::move(path);
        return e;
    }
    static MasterKeyError read_from_file(std::filesystem::path path, support::IoError source) {
        return MasterKeyError(Kind::ReadFromFile, std::move(path), std::move(source));
    }
    static MasterKeyError read_from_stdin(support::IoError source) {
        return MasterKeyError(Kind::ReadFromStdin, std::move(source));
    }
    static MasterKeyError wrong_key_len(std::size_t expected, std::size_t actual) {
        MasterKeyError e(Kind::WrongKeyLen);
        e.expected_ = expected;
        e.actual_ = actual;
        return e;
    }

    // KeyDecodeError: where the text came from. (ReadFromFile: path().)
    const master_key::Source* key_source() const noexcept { return key_source_ ? &*key_source_ : nullptr; }
    // WrongKeyLen.
    std::size_t expected() const noexcept { return expected_; }
    std::size_t actual() const noexcept { return actual_; }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::optional<master_key::Source> key_source_;
    std::size_t expected_ = 0;
    std::size_t actual_ = 0;
};

// Exactly 32 bytes in a heap block of their own, with one owner: moved, never
// copied, and wiped before the block is freed, on every path. A moved-from
// MasterKey holds nothing and must not be read.
class MasterKey {
public:
    static constexpr std::size_t kSize = 32;

    // Takes the bytes over; exactly 32 are accepted (WrongKeyLen otherwise).
    // The given bytes are wiped and released in every case.
    static support::Result<MasterKey, MasterKeyError> create(std::vector<std::uint8_t> bytes);
    static support::Result<MasterKey, MasterKeyError> create(support::SecretBytes bytes);

    // Reads one key in `format` from the file at `path` (a regular file, a
    // FIFO, a pipe or a character device, read to the end of input or the
    // key text's bound), or from standard input when `path` is absent. No
    // prompt is written.
    static support::Result<MasterKey, MasterKeyError> read_from(KeyFormat format,
                                                                const std::optional<std::filesystem::path>& path);

    // The 32 key bytes, read-only.
    std::span<const std::uint8_t, kSize> bytes() const noexcept { return block_.span().first<kSize>(); }

private:
    explicit MasterKey(support::SecretBytes block) noexcept : block_(std::move(block)) {}

    support::SecretBytes block_;
};

}  // namespace kyv_cfg
