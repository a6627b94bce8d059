#include "journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "catalogs.hpp"
#include "cipherkit/cipher128.hpp"
#include "error_util.hpp"
#include "kyv_cfg/config.hpp"
#include "support/number.hpp"
#include "support/text.hpp"

namespace kyv_recrypt::journal {
namespace {

constexpr std::string_view kHeaderPrefixV1 = "kyv_recrypt journal 1 ";
constexpr std::string_view kHeaderPrefix = "kyv_recrypt journal 2 ";
constexpr std::string_view kCommitPrefixV1 = "commit ";
constexpr std::string_view kCopyPrefix = "copy ";
constexpr std::string_view kRenamedPrefix = "done ";
constexpr std::string_view kCompleteLine = "complete";
constexpr std::string_view kJournalName = "kyv_recrypt.journal";
// The journal's directory below the data directory.
constexpr std::string_view kJournalDirName = "kyv";
// The most that is read of a journal: one line for every file of every database.
constexpr std::size_t kMaxJournalSize = std::size_t{1} << 30;

constexpr std::string_view base_name(Base base) {
    switch (base) {
        case Base::DataDir: return "data";
        case Base::LobrefStorage: return "lobref";
        case Base::Absolute: break;
    }
    return "abs";
}

std::optional<Base> base_of(std::string_view name) {
    for (const Base base : {Base::DataDir, Base::LobrefStorage, Base::Absolute}) {
        if (base_name(base) == name) {
            return base;
        }
    }
    return std::nullopt;
}

// A decimal without sign or leading zeros (but "0"), at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    const auto value = support::parse_decimal<std::uint64_t>(text, {.leading_zeros = false});
    return value ? std::optional(*value) : std::nullopt;
}

// The text up to the next blank (or the end), and the rest after the blank.
std::string_view next_field(std::string_view& rest) {
    const std::size_t blank = rest.find(' ');
    const std::string_view field = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return field;
}

std::string key_text(const FileKey& file) {
    return std::string(base_name(file.base)) + " " + support::hex(file.path.native());
}

// "<base> <hex path>": a relative path for the data and storage bases, an
// absolute one otherwise.
std::optional<FileKey> parse_key(std::string_view& rest) {
    const auto base = base_of(next_field(rest));
    if (!base) {
        return std::nullopt;
    }
    const auto path = support::unhex(next_field(rest));
    if (!path || path->empty() || std::find(path->begin(), path->end(), 0) != path->end()) {
        return std::nullopt;
    }
    FileKey key{*base, std::filesystem::path(std::string(path->begin(), path->end()))};
    if (key.path.is_absolute() != (*base == Base::Absolute)) {
        return std::nullopt;
    }
    // A file below a directory never steps out of it.
    if (std::any_of(key.path.begin(), key.path.end(), [](const std::filesystem::path& part) { return part == ".."; })) {
        return std::nullopt;
    }
    return key;
}

std::string key_check_text(const KeyCheck& keys) {
    const auto as_text = [](const std::array<std::uint8_t, 8>& value) { return support::hex(value); };
    return as_text(keys.old_key) + " " + as_text(keys.new_key);
}

// True when the finished run of `finished` (its key text) moved the data off
// the old key of `keys`: the data is under another key now, and a run from
// that old key, whatever its new key, would rewrite every file a second time.
bool left_old_key(std::string_view finished, const KeyCheck& keys) {
    const std::string key_text = key_check_text(keys);
    const std::string_view old_text = std::string_view(key_text).substr(0, key_text.find(' '));
    const std::size_t space = finished.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    return finished.substr(0, space) == old_text && finished.substr(space + 1) != old_text;
}

support::IoError malformed(std::size_t line) {
    return support::IoError(0, "line " + std::to_string(line) + " is malformed");
}

// The path components of `path` that name something: its root ("/") if
// any, then every name except "." and the empty name after a final "/".
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (part.empty() || part == ".") {
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

std::filesystem::path join(const std::vector<std::filesystem::path>& parts, std::size_t from, std::size_t to) {
    std::filesystem::path out;
    for (std::size_t i = from; i < to; ++i) {
        out /= parts[i];
    }
    return out;
}

std::optional<std::pair<dev_t, ino_t>> directory_id(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.empty() ? "." : path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return std::pair{status.st_dev, status.st_ino};
}

std::optional<std::pair<dev_t, ino_t>> directory_id(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return std::pair{status.st_dev, status.st_ino};
}

}  // namespace

// ------------------------------------------------------------------ Error

const Error::Members Error::kMembers = {
    {.name = "Read", .message = detail::catalog_message<"journal_read_err">, .form = support::DebugForm::Struct},
    {.name = "Write", .message = detail::catalog_message<"journal_write_err">, .form = support::DebugForm::Struct},
    {.name = "FinishReplace", .message = detail::catalog_message<"write_file_err">, .form = support::DebugForm::Struct},
    {.name = "Complete",
     .message = detail::catalog_message<"journal_complete_write_err">,
     .form = support::DebugForm::Struct},
    {.name = "UnfinishedWithOtherKeys",
     .message = detail::catalog_message<"journal_other_keys_err">,
     .form = support::DebugForm::Struct},
    {.name = "FinishedFromSameOldKey",
     .message = detail::catalog_message<"journal_complete_err">,
     .form = support::DebugForm::Struct},
    {.name = "UnfinishedOfEarlierVersion",
     .message = detail::catalog_message<"journal_earlier_version_err">,
     .form = support::DebugForm::Struct},
    {.name = "Undecidable",
     .message = detail::catalog_message<"journal_undecidable_err">,
     .form = support::DebugForm::Struct},
};

// ------------------------------------------------------------------ KeyCheck

KeyCheck KeyCheck::of(const kyv_cfg::MasterKey& old_key, const kyv_cfg::MasterKey& new_key) {
    const auto check = [](const kyv_cfg::MasterKey& key) {
        std::array<std::uint8_t, 16> block{'k', 'y', 'v', '_', 'r', 'e', 'c', 'r',
                                           'y', 'p', 't', ' ', 'k', 'c', 'v', '1'};
        const cipherkit::cipher128::KuznyechikEnc cipher(key.bytes());
        [[maybe_unused]] const bool ok = cipher.ecb_encrypt_nopad(block);  // 16 bytes: always one whole block
        std::array<std::uint8_t, 8> value{};
        for (std::size_t i = 0; i < value.size(); ++i) {
            value[i] = block[i];
        }
        return value;
    };
    return KeyCheck{check(old_key), check(new_key)};
}

// ------------------------------------------------------------------ names

std::filesystem::path temp_path(const std::filesystem::path& path) {
    return path.parent_path() / temp_name(path.filename().native());
}

std::string temp_name(std::string_view name) { return "." + std::string(name) + ".kyv_recrypt"; }

FileKey FileKey::child(std::string_view name) const { return FileKey{base, path / std::string(name)}; }

namespace {

// A root of Places: the directory `opened` (or why it could not be), known as `path`.
template <class Root>
Root make_root(Base base, std::filesystem::path path, support::Result<support::Dir, support::IoError> opened) {
    Root made{base, std::move(path), std::nullopt, nullptr, std::nullopt};
    if (opened) {
        made.id = directory_id(opened->fd());
        made.dir = std::make_shared<const support::Dir>(std::move(opened).value());
    } else {
        made.id = directory_id(made.path);
        made.error = std::move(opened).error();
    }
    return made;
}

}  // namespace

Places::Places(const support::Dir& data_dir, std::optional<std::filesystem::path> storage) {
    constexpr auto kOwner = support::Owners::Owner;
    roots_.push_back(
        make_root<Root>(Base::DataDir, data_dir.path(), data_dir.duplicate(kOwner, support::ErrorText::Bare)));
    if (storage) {
        auto opened = support::Dir::open(*storage, support::Links::FollowSafe, support::ErrorText::Bare)
                          .and_then([&](support::Dir dir) { return std::move(dir).on_behalf_of(data_dir, kOwner); });
        roots_.push_back(make_root<Root>(Base::LobrefStorage, std::move(*storage), std::move(opened)));
    }
}

Places::Places(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> storage) {
    auto data = support::Dir::open(data_dir, support::Links::FollowSafe, support::ErrorText::Bare);
    if (data) {
        *this = Places(*data, std::move(storage));
        return;
    }
    // Nothing can be reached beneath either: the storage directory is used
    // only on the data directory's behalf, which cannot be judged now.
    const support::IoError error = data.error();
    roots_.push_back(make_root<Root>(Base::DataDir, data_dir, std::move(data)));
    if (storage) {
        roots_.push_back(make_root<Root>(Base::LobrefStorage, std::move(*storage), support::unexpected(error)));
    }
}

support::Result<FileKey, support::IoError> Places::key(const std::filesystem::path& dir) const {
    const auto parts = components(dir);
    // The part below a root must not step up with "..": below a link that
    // leads somewhere else than its text says.
    std::size_t first = dir.is_absolute() ? 1 : 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            first = i + 1;
        }
    }
    // By the text: the longest root path that the path begins with.
    const Root* found = nullptr;
    std::size_t found_length = 0;
    for (const Root& root : roots_) {
        if (root.path.is_absolute() != dir.is_absolute()) {
            continue;
        }
        const auto root_parts = components(root.path);
        if (root_parts.size() > parts.size() || root_parts.size() < first ||
            (found != nullptr && root_parts.size() < found_length)) {
            continue;
        }
        if (std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
            found = &root;
            found_length = root_parts.size();
        }
    }
    if (found != nullptr) {
        return FileKey{found->base, join(parts, found_length, parts.size())};
    }

    // By lookup: the innermost parent that is one of the roots.
    for (std::size_t length = parts.size(); length + 1 > first; --length) {
        const auto id = directory_id(join(parts, 0, length));
        if (id) {
            for (const Root& root : roots_) {
                if (root.id == id) {
                    return FileKey{root.base, join(parts, length, parts.size())};
                }
            }
        }
        if (length == 0) {
            break;
        }
    }

    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
    if (ec) {
        return support::unexpected(support::IoError(ec.value()));
    }
    return FileKey{Base::Absolute, std::move(canonical)};
}

std::optional<std::filesystem::path> Places::path_of(const FileKey& key) const {
    if (key.base == Base::Absolute) {
        return key.path;
    }
    for (const Root& root : roots_) {
        if (root.base == key.base) {
            return root.path / key.path;
        }
    }
    return std::nullopt;
}

support::Result<support::Dir, support::IoError> Places::open_dir(const FileKey& key) const {
    const auto root = std::find_if(roots_.begin(), roots_.end(), [&](const Root& r) { return r.base == key.base; });
    if (key.base == Base::Absolute || root == roots_.end()) {
        return support::unexpected(support::IoError(0, "outside the data directory and the lobref storage directory"));
    }
    if (!root->dir) {
        return support::unexpected(root->error.value_or(support::IoError(ENOENT)));
    }
    const auto parts = components(key.path);
    if (key.base == Base::DataDir && parts.size() >= 2 && parts[0] == "pg_tblspc") {
        // The server makes a tablespace a link to a directory of its user.
        return root->dir->open_beneath(parts[0])
            .and_then(
                [&](const support::Dir& links) { return links.open_beneath(parts[1], support::Links::FollowSafe); })
            .and_then([&](const support::Dir& space) { return space.open_beneath(join(parts, 2, parts.size())); });
    }
    return root->dir->open_beneath(key.path);
}

// ------------------------------------------------------------------ reading

support::Result<Contents, support::IoError> parse(std::string_view text) {
    Contents contents;
    std::size_t start = 0;
    std::size_t number = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        std::string_view line = text.substr(start, end - start);
        ++number;
        start = end + 1;
        if (contents.complete) {
            return support::unexpected(malformed(number));
        }
        if (number == 1) {
            if (line.starts_with(kHeaderPrefix)) {
                contents.version = 2;
                contents.keys = std::string(line.substr(kHeaderPrefix.size()));
            } else if (line.starts_with(kHeaderPrefixV1)) {
                contents.version = 1;
                contents.keys = std::string(line.substr(kHeaderPrefixV1.size()));
            } else {
                return support::unexpected(malformed(number));
            }
        } else if (line == kCompleteLine) {
            contents.complete = true;
        } else if (contents.version == 1 && line.starts_with(kCommitPrefixV1)) {
            const auto path = support::unhex(line.substr(kCommitPrefixV1.size()));
            if (!path || path->empty()) {
                return support::unexpected(malformed(number));
            }
            ++contents.earlier_commits;
        } else if (contents.version == 2 && line.starts_with(kCopyPrefix)) {
            line.remove_prefix(kCopyPrefix.size());
            auto key = parse_key(line);
            const auto size = parse_u64(next_field(line));
            const auto inode = parse_u64(next_field(line));
            if (!key || !size || !inode || !line.empty()) {
                return support::unexpected(malformed(number));
            }
            contents.copies.push_back(CopyRecord{std::move(*key), *size, *inode});
            contents.copy_lines.push_back(number);
        } else if (contents.version == 2 && line.starts_with(kRenamedPrefix)) {
            line.remove_prefix(kRenamedPrefix.size());
            auto key = parse_key(line);
            if (!key || !line.empty()) {
                return support::unexpected(malformed(number));
            }
            contents.renamed.push_back(std::move(*key));
            contents.renamed_lines.push_back(number);
        } else {
            return support::unexpected(malformed(number));
        }
    }
    // A journal whose header never reached the disk whole holds nothing.
    contents.whole_length = start;
    return contents;
}

// ------------------------------------------------------------------ Journal

std::filesystem::path Journal::file_path(const std::filesystem::path& data_dir) {
    return data_dir / kJournalDirName / kJournalName;
}

support::Result<Journal, Error> Journal::open(const std::filesystem::path& data_dir,
                                              const std::optional<std::filesystem::path>& storage, const KeyCheck& keys,
                                              const Recorded& recorded) {
    auto journal = read(data_dir, storage, keys, recorded);
    if (!journal) {
        return journal;
    }
    if (auto r = journal->start(); !r) {
        return support::unexpected(std::move(r).error());
    }
    return journal;
}

support::Result<Journal, Error> Journal::read(const std::filesystem::path& data_dir,
                                              const std::optional<std::filesystem::path>& storage, const KeyCheck& keys,
                                              const Recorded& recorded) {
    auto data = support::Dir::open(data_dir, support::Links::FollowSafe, support::ErrorText::Bare);
    if (!data) {
        return support::unexpected(Error::io(Error::Kind::Read, file_path(data_dir), std::move(data).error()));
    }
    return read(*data, storage, keys, recorded);
}

support::Result<Journal, Error> Journal::read(const support::Dir& data_dir,
                                              const std::optional<std::filesystem::path>& storage, const KeyCheck& keys,
                                              const Recorded& recorded) {
    const std::filesystem::path path = file_path(data_dir.path());
    const std::string key_text = key_check_text(keys);
    const auto read_error = [&](support::IoError error) {
        return support::unexpected(Error::io(Error::Kind::Read, path, std::move(error)));
    };
    // The key store's directory, where a link is followed only as the key
    // store follows it (kyv_cfg::open_group_subdir).
    auto dir =
        data_dir.duplicate(support::Owners::OwnerOrRoot, support::ErrorText::Bare)
            .and_then([&](const support::Dir& data) { return kyv_cfg::open_group_subdir(data, kJournalDirName); });
    if (!dir) {
        return read_error(std::move(dir).error());
    }
    Journal journal(path, Places(data_dir, storage), std::move(dir).value());
    journal.text_ = std::string(kHeaderPrefix) + key_text + "\n";

    // Only a regular file, so that a FIFO cannot hold the run.
    struct stat status {};
    auto opened = journal.dir_.open_regular(kJournalName, O_RDONLY, status);
    if (!opened) {
        if (opened.error().code() != ENOENT) {
            return read_error(std::move(opened).error());
        }
        return journal;
    }
    auto text = support::read_at_most(opened->get(), kMaxJournalSize, {});
    if (!text) {
        return read_error(std::move(text).error());
    }
    auto contents = parse(*text);
    if (!contents) {
        return read_error(std::move(contents).error());
    }
    if (contents->complete && left_old_key(contents->keys, keys)) {
        return support::unexpected(Error::state(Error::Kind::FinishedFromSameOldKey, path));
    }
    if (contents->version == 1) {
        // Its files are named by paths that may no longer mean them.
        if (!contents->complete && contents->earlier_commits > 0) {
            return support::unexpected(Error::state(Error::Kind::UnfinishedOfEarlierVersion, path));
        }
    } else if (!contents->complete && contents->keys == key_text && contents->whole_length > 0) {
        // Continue the interrupted run: its whole lines are written anew (a
        // torn last line is dropped), its recorded copies put in place.
        if (auto checked = journal.check_entries(*contents, recorded); !checked) {
            return support::unexpected(std::move(checked).error());
        }
        journal.resumed_ = true;
        text->resize(contents->whole_length);
        journal.text_ = std::move(text).value();
        for (const FileKey& file : contents->renamed) {
            journal.done_.insert(file);
        }
        for (CopyRecord& copy : contents->copies) {
            if (journal.done_.insert(copy.file).second) {
                journal.unfinished_.push_back(std::move(copy));
            }
        }
    } else if (!contents->complete && !contents->copies.empty()) {
        return support::unexpected(Error::state(Error::Kind::UnfinishedWithOtherKeys, path));
    }
    // Else a finished run of other keys, or one that rewrote nothing: start anew.
    if (contents->complete) {
        journal.finished_at_ = status.st_mtim;
    }
    return journal;
}

support::Result<void, Error> Journal::check_entries(const Contents& contents, const Recorded& recorded) const {
    const auto refused = [&](std::size_t line, const std::string& why) {
        return support::unexpected(
            Error::io(Error::Kind::Read, path_, support::IoError(0, "line " + std::to_string(line) + " " + why)));
    };
    const auto unrecorded = [&](std::size_t line, const FileKey& file) {
        return refused(line, "names " + std::string(base_name(file.base)) + " file " +
                                 support::quoted(support::lossy_path(file.path)) +
                                 ", which the record does not have rewritten");
    };
    for (std::size_t i = 0; i < contents.renamed.size(); ++i) {
        if (!recorded(places_, contents.renamed[i])) {
            return unrecorded(contents.renamed_lines[i], contents.renamed[i]);
        }
    }
    std::set<FileKey> renamed(contents.renamed.begin(), contents.renamed.end());
    for (std::size_t i = 0; i < contents.copies.size(); ++i) {
        const CopyRecord& copy = contents.copies[i];
        if (!recorded(places_, copy.file)) {
            return unrecorded(contents.copy_lines[i], copy.file);
        }
        if (::geteuid() != 0 || renamed.contains(copy.file)) {
            continue;
        }
        // A root run puts in place only the data directory owner's copy over
        // that owner's file: the names are that owner's to choose.
        auto dir = places_.open_dir(FileKey{copy.file.base, copy.file.path.parent_path()});
        if (!dir) {
            if (dir.error().code() == ENOENT) {
                continue;  // Undecidable, when it comes to that
            }
            return refused(contents.copy_lines[i], std::move(dir).error().message());
        }
        const std::string name = copy.file.path.filename();
        for (const std::string& entry : {temp_name(name), name}) {
            auto status = dir->stat(entry);
            if (!status) {
                return refused(contents.copy_lines[i], std::move(status).error().message());
            }
            const std::optional<struct stat>& found = *status;
            if (!found.has_value() || !S_ISREG(found->st_mode)) {
                continue;  // no copy to use, or one that is refused as Undecidable
            }
            if (auto usable = dir->check_file(entry, *found); !usable) {
                return refused(contents.copy_lines[i],
                               "names " + support::lossy_path(*dir / entry) +
                                   ", which a run as root does not use: " + std::move(usable).error().message());
            }
        }
    }
    return {};
}

support::Result<void, Error> Journal::start() {
    const auto write_error = [&](support::IoError error) {
        return support::unexpected(Error::io(Error::Kind::Write, path_, std::move(error)));
    };
    // The temporary files of new journals never renamed into place: only a
    // run that holds the data directory's lock writes them, so any that
    // exists now was left by a run that ended.
    if (auto r = dir_.remove_replace_leftovers([](std::string_view target) { return target == kJournalName; }); !r) {
        return write_error(std::move(r).error());
    }
    // Every line that the run relies on from here on (to rename a copy, or
    // to pass a file over) is on disk once this returns. A root run gives
    // the journal to the data directory's owner.
    auto fd = dir_.replace_for_append(kJournalName, text_);
    if (!fd) {
        return write_error(std::move(fd).error());
    }
    fd_ = std::move(fd).value();
    text_.clear();
    text_.shrink_to_fit();
    const std::vector<CopyRecord> unfinished = std::move(unfinished_);
    unfinished_.clear();
    for (const CopyRecord& copy : unfinished) {
        if (auto r = finish(copy); !r) {
            return r;
        }
    }
    return {};
}

support::Result<void, Error> Journal::finish(const CopyRecord& copy) {
    const auto located = places_.path_of(copy.file);
    if (!located) {
        return support::unexpected(Error::state(Error::Kind::Undecidable, copy.file.path));
    }
    const std::filesystem::path& file = *located;
    const auto failed = [&](support::IoError error) {
        return support::unexpected(Error::io(Error::Kind::FinishReplace, file, std::move(error)));
    };
    auto dir = places_.open_dir(FileKey{copy.file.base, copy.file.path.parent_path()});
    if (!dir) {
        return failed(std::move(dir).error());
    }
    const std::string name = copy.file.path.filename();
    const std::string temp = temp_name(name);
    auto copy_status = dir->stat(temp);
    if (!copy_status) {
        return failed(std::move(copy_status).error());
    }
    if (const std::optional<struct stat>& status = *copy_status; status.has_value()) {
        // The copy is whole (it was flushed before its line was written);
        // anything else under its name is not the recorded copy.
        if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != copy.size) {
            return support::unexpected(Error::state(Error::Kind::Undecidable, file));
        }
        if (auto r = dir->rename_over(temp, name); !r) {
            return failed(std::move(r).error());
        }
        if (auto r = dir->sync(); !r) {
            return failed(std::move(r).error());
        }
        return renamed(copy.file);
    }
    auto file_status = dir->stat(name);
    const bool copy_in_place = [&] {
        if (!file_status) {
            return false;
        }
        const std::optional<struct stat>& status = *file_status;
        return status.has_value() && S_ISREG(status->st_mode) &&
               static_cast<std::uint64_t>(status->st_ino) == copy.inode &&
               static_cast<std::uint64_t>(status->st_size) == copy.size;
    }();
    if (!copy_in_place) {
        // The copy is gone and the file is not the copy: either it was never
        // renamed (the copy was removed) or the file has been replaced since.
        return support::unexpected(Error::state(Error::Kind::Undecidable, file));
    }
    // The rename that put it there may not be on disk: the run that made it
    // may have been killed, or its flush of the directory may have failed,
    // before the directory reached the disk. A power cut would then bring
    // the old file back beside its copy, while the journal says it is done.
    if (auto r = dir->sync(); !r) {
        return failed(std::move(r).error());
    }
    return renamed(copy.file);
}

bool Journal::is_done(const FileKey& file) const { return done_.contains(file); }

support::Result<void, Error> Journal::append(const std::string& line, bool flush, Error::Kind failure) {
    if (auto r = support::write_all(fd_.get(), line); !r) {
        return support::unexpected(Error::io(failure, path_, std::move(r).error()));
    }
    if (flush && ::fdatasync(fd_.get()) != 0) {
        return support::unexpected(Error::io(failure, path_, support::IoError::last()));
    }
    return {};
}

support::Result<void, Error> Journal::commit(const FileKey& file, std::uint64_t size, std::uint64_t inode) {
    const CopyRecord copy{file, size, inode};
    return commit(std::span(&copy, 1));
}

support::Result<void, Error> Journal::commit(std::span<const CopyRecord> copies) {
    if (copies.empty()) {
        return {};
    }
    std::string lines;
    for (const CopyRecord& copy : copies) {
        lines += std::string(kCopyPrefix) + key_text(copy.file) + " " + std::to_string(copy.size) + " " +
                 std::to_string(copy.inode) + "\n";
    }
    if (auto r = append(lines, true); !r) {
        return r;
    }
    for (const CopyRecord& copy : copies) {
        done_.insert(copy.file);
    }
    return {};
}

support::Result<void, Error> Journal::renamed(const FileKey& file) { return renamed(std::span(&file, 1)); }

support::Result<void, Error> Journal::renamed(std::span<const FileKey> files) {
    if (files.empty()) {
        return {};
    }
    std::string lines;
    for (const FileKey& file : files) {
        lines += std::string(kRenamedPrefix) + key_text(file) + "\n";
    }
    if (auto r = append(lines, false); !r) {
        return r;
    }
    for (const FileKey& file : files) {
        done_.insert(file);
    }
    return {};
}

support::Result<void, Error> Journal::complete() {
    return append(std::string(kCompleteLine) + "\n", true, Error::Kind::Complete);
}

}  // namespace kyv_recrypt::journal
