#include "journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "catalogs.hpp"
#include "cipherkit/cipher128.hpp"
#include "error_util.hpp"

namespace kyv_recrypt::journal {
namespace {

constexpr std::string_view header_prefix = "kyv_recrypt journal 1 ";
constexpr std::string_view commit_prefix = "commit ";
constexpr std::string_view complete_line = "complete";

constexpr std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Read: return "Read";
        case Error::Kind::Write: return "Write";
        case Error::Kind::FinishReplace: return "FinishReplace";
        case Error::Kind::UnfinishedWithOtherKeys: return "UnfinishedWithOtherKeys";
        case Error::Kind::CompleteWithSameKeys: return "CompleteWithSameKeys";
    }
    return "";
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

std::string key_check_text(const KeyCheck& keys) {
    const auto as_text = [](const std::array<std::uint8_t, 8>& value) {
        return hex(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    };
    return as_text(keys.old_key) + " " + as_text(keys.new_key);
}

// True when the finished run of `finished` (its key text) moved the data off
// the old key of `keys`: the data is under another key now, and a run from
// that old key, whatever its new key, would rewrite every file a second time.
bool left_old_key(std::string_view finished, const KeyCheck& keys) {
    const std::string key_text = key_check_text(keys);
    const std::string_view old_text = std::string_view(key_text).substr(0, key_text.find(' '));
    const std::size_t space = finished.find(' ');
    if (space == std::string_view::npos) return false;
    return finished.substr(0, space) == old_text && finished.substr(space + 1) != old_text;
}

// What an existing journal says.
struct Contents {
    std::string keys;
    std::vector<std::string> committed;
    bool complete = false;
    // The length of its whole lines; a torn last line lies beyond.
    std::size_t whole_length = 0;
};

support::IoError malformed(std::size_t line) {
    return support::IoError(0, "line " + std::to_string(line) + " is malformed");
}

support::Result<Contents, support::IoError> parse(std::string_view text) {
    Contents contents;
    std::size_t start = 0;
    std::size_t number = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        const std::string_view line = text.substr(start, end - start);
        ++number;
        start = end + 1;
        if (contents.complete) return support::unexpected(malformed(number));
        if (number == 1) {
            if (!line.starts_with(header_prefix)) return support::unexpected(malformed(number));
            contents.keys = std::string(line.substr(header_prefix.size()));
        } else if (line == complete_line) {
            contents.complete = true;
        } else if (line.starts_with(commit_prefix)) {
            auto path = unhex(line.substr(commit_prefix.size()));
            if (!path || path->empty()) return support::unexpected(malformed(number));
            contents.committed.push_back(std::move(path).value());
        } else {
            return support::unexpected(malformed(number));
        }
    }
    // A journal whose header never reached the disk whole holds nothing.
    contents.whole_length = start;
    return contents;
}

// Puts a rewritten copy in place when the earlier run recorded it but did
// not get to rename it.
support::Result<void, Error> finish_replace(const std::filesystem::path& file) {
    const std::filesystem::path temp = temp_path(file);
    struct stat status {};
    if (::lstat(temp.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};  // renamed before the run stopped
        return support::unexpected(Error::io(Error::Kind::FinishReplace, file, support::IoError::last()));
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        return support::unexpected(Error::io(Error::Kind::FinishReplace, file, support::IoError::last()));
    }
    if (auto r = support::sync_dir(file.parent_path()); !r) {
        return support::unexpected(Error::io(Error::Kind::FinishReplace, file, std::move(r).error()));
    }
    return {};
}

}  // namespace

// ------------------------------------------------------------------ Error

Error Error::io(Kind kind, std::filesystem::path path, support::IoError source) {
    return Error(kind, std::move(path), std::make_shared<support::IoError>(std::move(source)));
}

Error Error::state(Kind kind, std::filesystem::path path) { return Error(kind, std::move(path), nullptr); }

std::string Error::message() const {
    const auto args = detail::path_args(path_);
    switch (kind_) {
        case Kind::Read: return detail::with_cause(tr("journal_read_err", args), *source_);
        case Kind::Write: return detail::with_cause(tr("journal_write_err", args), *source_);
        case Kind::FinishReplace: return detail::with_cause(tr("write_file_err", args), *source_);
        case Kind::UnfinishedWithOtherKeys: return tr("journal_other_keys_err", args);
        case Kind::CompleteWithSameKeys: return tr("journal_complete_err", args);
    }
    return {};
}

std::string Error::description() const { return "Error :: " + std::string(kind_name(kind_)); }

std::string Error::debug() const {
    if (!source_) return detail::debug_struct(kind_name(kind_), {{"path", detail::debug_path(path_)}});
    return detail::debug_struct(kind_name(kind_), {{"path", detail::debug_path(path_)}, {"source", source_->debug()}});
}

// ------------------------------------------------------------------ KeyCheck

KeyCheck KeyCheck::of(const kyv_cfg::MasterKey& old_key, const kyv_cfg::MasterKey& new_key) {
    const auto check = [](const kyv_cfg::MasterKey& key) {
        std::array<std::uint8_t, 16> block{'k', 'y', 'v', '_', 'r', 'e', 'c', 'r',
                                           'y', 'p', 't', ' ', 'k', 'c', 'v', '1'};
        const cipherkit::cipher128::KuznyechikEnc cipher(key.bytes());
        [[maybe_unused]] const bool ok = cipher.ecb_encrypt_nopad(block);  // 16 bytes: always one whole block
        std::array<std::uint8_t, 8> value{};
        for (std::size_t i = 0; i < value.size(); ++i) value[i] = block[i];
        return value;
    };
    return KeyCheck{check(old_key), check(new_key)};
}

// ------------------------------------------------------------------ Journal

std::filesystem::path temp_path(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".kyv_recrypt");
}

std::filesystem::path Journal::file_path(const std::filesystem::path& data_dir) {
    return data_dir / "kyv" / "kyv_recrypt.journal";
}

support::Result<Journal, Error> Journal::open(const std::filesystem::path& data_dir, const KeyCheck& keys) {
    const std::filesystem::path path = file_path(data_dir);
    const std::string key_text = key_check_text(keys);

    auto existing = support::open_file(path, O_RDWR | O_NOFOLLOW);
    if (existing) {
        auto text = support::read_all(existing->get());
        if (!text) return support::unexpected(Error::io(Error::Kind::Read, path, std::move(text).error()));
        auto contents = parse(*text);
        if (!contents) return support::unexpected(Error::io(Error::Kind::Read, path, std::move(contents).error()));
        const bool same_keys = contents->keys == key_text;
        if (contents->complete && left_old_key(contents->keys, keys)) {
            return support::unexpected(Error::state(Error::Kind::CompleteWithSameKeys, path));
        }
        if (!contents->complete && same_keys && contents->whole_length > 0) {
            // Continue the interrupted run: drop a torn last line, put the
            // recorded copies in place, append from here on.
            if (::ftruncate(existing->get(), static_cast<off_t>(contents->whole_length)) != 0 ||
                ::lseek(existing->get(), 0, SEEK_END) < 0) {
                return support::unexpected(Error::io(Error::Kind::Write, path, support::IoError::last()));
            }
            std::set<std::string> done;
            for (const std::string& file : contents->committed) {
                if (auto r = finish_replace(file); !r) return support::unexpected(std::move(r).error());
                done.insert(file);
            }
            return Journal(path, std::move(existing).value(), std::move(done), true);
        }
        if (!contents->complete && !contents->committed.empty()) {
            return support::unexpected(Error::state(Error::Kind::UnfinishedWithOtherKeys, path));
        }
        // A finished run of other keys, or one that rewrote nothing: start anew.
    } else if (existing.error().code() != ENOENT) {
        return support::unexpected(Error::io(Error::Kind::Read, path, std::move(existing).error()));
    }

    const std::string header = std::string(header_prefix) + key_text + "\n";
    if (auto r = support::replace_file(path, header); !r) {
        return support::unexpected(Error::io(Error::Kind::Write, path, std::move(r).error()));
    }
    auto fd = support::open_file(path, O_WRONLY | O_APPEND | O_NOFOLLOW);
    if (!fd) return support::unexpected(Error::io(Error::Kind::Write, path, std::move(fd).error()));
    return Journal(path, std::move(fd).value(), {}, false);
}

bool Journal::is_done(const std::filesystem::path& file) const { return done_.contains(file.native()); }

support::Result<void, Error> Journal::append(const std::string& line) {
    if (auto r = support::write_all(fd_.get(), line); !r) {
        return support::unexpected(Error::io(Error::Kind::Write, path_, std::move(r).error()));
    }
    if (::fdatasync(fd_.get()) != 0) {
        return support::unexpected(Error::io(Error::Kind::Write, path_, support::IoError::last()));
    }
    return {};
}

support::Result<void, Error> Journal::commit(const std::filesystem::path& file) {
    if (auto r = append(std::string(commit_prefix) + hex(file.native()) + "\n"); !r) return r;
    done_.insert(file.native());
    return {};
}

support::Result<void, Error> Journal::complete() { return append(std::string(complete_line) + "\n"); }

}  // namespace kyv_recrypt::journal
