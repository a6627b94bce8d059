#include "kyv_cfg/master_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "key_material.hpp"
#include "support/debug.hpp"
#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "wrong_length.hpp"

namespace kyv_cfg {

namespace master_key {

std::string Source::to_string() const {
    if (!path_) {
        return "stdin";
    }
    return "file " + support::lossy_path(*path_);
}

std::string Source::debug() const {
    if (!path_) {
        return "Stdin";
    }
    return "File(" + support::debug_path(*path_) + ")";
}

}  // namespace master_key

const MasterKeyError::Members MasterKeyError::kMembers = {
    {.name = "KeyDecodeError",
     .message =
         [](const MasterKeyError& e) {
             return "Cannot decode key from " + e.key_source_->to_string() + ": " + e.cause_message();
         },
     .form = support::DebugForm::Struct,
     .fields = [](const MasterKeyError& e) -> support::DebugFields {
         return {{"path", e.key_source_->debug()}};
     }},
    {.name = "ReadFromFile", .text = "Cannot read from file master key", .form = support::DebugForm::Struct},
    {.name = "ReadFromStdin", .text = "Cannot read master key from stdin", .form = support::DebugForm::Struct},
    {.name = "WrongKeyLen",
     .message = [](const MasterKeyError& e) { return detail::wrong_length_text("master key", e.expected_, e.actual_); },
     .form = support::DebugForm::Struct,
     .fields = [](const MasterKeyError& e) { return detail::wrong_length_fields(e.expected_, e.actual_); }},
};

support::Result<MasterKey, MasterKeyError> MasterKey::create(std::vector<std::uint8_t> bytes) {
    const std::size_t len = bytes.size();
    if (len != kSize) {
        support::secure_wipe(bytes.data(), bytes.size());
        return support::unexpected(MasterKeyError::wrong_key_len(kSize, len));
    }
    support::SecretBytes block(kSize);
    std::memcpy(block.data(), bytes.data(), kSize);
    support::secure_wipe(bytes.data(), bytes.size());
    return MasterKey(std::move(block));
}

support::Result<MasterKey, MasterKeyError> MasterKey::create(support::SecretBytes bytes) {
    if (bytes.size() != kSize) {
        return support::unexpected(MasterKeyError::wrong_key_len(kSize, bytes.size()));
    }
    return MasterKey(std::move(bytes));
}

namespace {

// Serialises readers of the process's standard input.
std::mutex& stdin_lock() {
    static std::mutex lock;
    return lock;
}

// Reads one key from an open descriptor; `fail` turns an I/O error into the
// error of the source (file or standard input).
template <class Fail>
support::Result<MasterKey, MasterKeyError> read_key(int fd, KeyFormat format, const master_key::Source& source,
                                                    Fail fail) {
    support::SecretBytes block(MasterKey::kSize);  // wiped on every way out
    const std::string what = source.is_stdin() ? std::string("standard input") : support::lossy_path(*source.path());
    auto read = detail::read_key_material(fd, format, block.span().first<MasterKey::kSize>(), what);
    if (!read) {
        if (auto* io = std::get_if<support::IoError>(&read.error())) {
            return support::unexpected(fail(std::move(*io)));
        }
        return support::unexpected(
            MasterKeyError::key_decode_error(source, std::get<decode::Error>(std::move(read).error())));
    }
    return MasterKey::create(std::move(block));
}

// A FIFO, a pipe or a character device.
bool stream(mode_t mode) noexcept { return S_ISFIFO(mode) || S_ISCHR(mode); }

// The master key's source that the operator named: a regular file, or a
// FIFO, a pipe or a character device (`<(vault-read-key)`, `/dev/stdin`,
// `/dev/urandom`), read as cat reads it: a FIFO's open waits for its writer,
// and reads go on to the end of input or to the key text's bound, which
// ends an endless source. That path was typed, not planted: what the data
// directory holds and the file keys that kyv.toml names stay regular files
// only.
support::Result<support::Fd, support::IoError> open_key_source(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !stream(status.st_mode)) {
        // A regular file; else the refusal, or the error, of every file that
        // must be regular (a directory, a block device, a missing file).
        return support::open_regular_file(path);
    }
    auto fd = support::open_file(path, O_RDONLY | O_NOCTTY);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    if (::fstat(fd->get(), &status) != 0) {
        return support::unexpected(support::IoError::last());
    }
    if (!stream(status.st_mode) && !S_ISREG(status.st_mode)) {
        // Replaced by something else since it was looked at.
        return support::open_regular_file(path);
    }
    return fd;
}

}  // namespace

support::Result<MasterKey, MasterKeyError> MasterKey::read_from(KeyFormat format,
                                                                const std::optional<std::filesystem::path>& path) {
    if (path) {
        auto fd = open_key_source(*path);
        if (!fd) {
            return support::unexpected(MasterKeyError::read_from_file(*path, std::move(fd).error()));
        }
        return read_key(fd->get(), format, master_key::Source::file(*path),
                        [&](support::IoError e) { return MasterKeyError::read_from_file(*path, std::move(e)); });
    }
    const std::lock_guard<std::mutex> guard(stdin_lock());
    return read_key(STDIN_FILENO, format, master_key::Source::stdin_source(),
                    [](support::IoError e) { return MasterKeyError::read_from_stdin(std::move(e)); });
}

}  // namespace kyv_cfg
