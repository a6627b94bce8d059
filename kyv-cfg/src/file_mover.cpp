#include "kyv_cfg/file_mover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/toml_read.hpp"

namespace kyv_cfg::file_mover {

const Error::Members Error::kMembers = {
    {.name = "Copy",
     .text = "Could not copy file to",
     .form = support::DebugForm::Struct,
     .path_name = "file",
     .text_shows_path = true},
    {.name = "Delete",
     .text = "Could not delete file",
     .form = support::DebugForm::Struct,
     .path_name = "file",
     .text_shows_path = true},
    {.name = "CreateDir",
     .text = "Could not create directory",
     .form = support::DebugForm::Struct,
     .path_name = "dir",
     .text_shows_path = true},
};

}  // namespace kyv_cfg::file_mover

namespace kyv_cfg {
namespace {

using file_mover::Error;

// No file of a key group is longer: kyv.toml is refused beyond it, and a key
// file is 36 bytes.
const std::size_t kLongestFile = support::TomlLimits{}.max_size;

// Which file a name leads to.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// What a target must be to count as a copy.
struct FileCopy {
    std::string content;
    // None: any permission bits (a listing whose source is gone).
    std::optional<unsigned> mode;
    // The source file, which the target must not be.
    std::optional<FileId> source;
};

// A regular file of `dir`, read whole, and its descriptor (for a flush).
struct ReadFile {
    support::Fd fd;
    FileCopy copy;
};

support::Result<ReadFile, support::IoError> read_file_in(const support::Dir& dir, std::string_view name) {
    struct stat st {};
    auto fd = dir.open_regular(name, O_RDONLY, st);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    auto content = support::read_at_most(fd->get(), kLongestFile, support::lossy_path(dir / name));
    if (!content) {
        return support::unexpected(std::move(content).error());
    }
    return ReadFile{std::move(fd).value(), FileCopy{std::move(content).value(), st.st_mode & 07777, id_of(st)}};
}

// True when `dir` has an entry `name` (a link counts; it is not followed).
bool has_entry(const support::Dir& dir, std::string_view name) {
    auto st = dir.stat(name);
    return !st || st->has_value();
}

// The content of the regular file `name`, none when it cannot be read.
std::optional<std::string> content_of(const support::Dir& dir, std::string_view name) {
    auto read = dir.read_regular(name, kLongestFile);
    return read ? std::optional<std::string>(std::move(read).value()) : std::nullopt;
}

// True when `to` holds a copy of `wanted` that is a file of its own.
bool holds_copy(const support::Dir& to, std::string_view name, const FileCopy& wanted) {
    auto target = read_file_in(to, name);
    return target && target->copy.content == wanted.content && (!wanted.mode || target->copy.mode == wanted.mode) &&
           (!wanted.source || target->copy.source != wanted.source);
}

support::Result<bool, support::IoError> same_directory(const support::Dir& a, const support::Dir& b) {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a.fd(), &sa) != 0 || ::fstat(b.fd(), &sb) != 0) {
        return support::unexpected(support::IoError::last());
    }
    return id_of(sa) == id_of(sb);
}

support::IoError same_file_error() { return support::IoError(EINVAL, "the source and the target are the same file"); }

// The sources of a copy, read before any target changes: the listing, and
// every other file, none for one that an earlier move put in place already.
struct Sources {
    FileCopy listing;
    std::vector<std::pair<std::string, std::optional<FileCopy>>> files;
};

support::Result<Sources, Error> read_sources(const FileMover& mover, const support::Dir& from, const support::Dir* to) {
    const std::string& first = mover.file_names.front().native();
    Sources sources;
    if (mover.listing) {
        sources.listing.content = *mover.listing;
        if (auto st = from.stat(first)) {
            if (const std::optional<struct stat>& found = *st; found && S_ISREG(found->st_mode)) {
                sources.listing.mode = found->st_mode & 07777;
                sources.listing.source = id_of(*found);
            }
        }
    } else if (auto read = read_file_in(from, first)) {
        sources.listing = std::move(read->copy);
    } else {
        return support::unexpected(Error::copy(mover.to_dir / first, std::move(read).error()));
    }
    // Gone sources are removed listing first, and only once the target holds
    // the whole group: then the target has the listing.
    const bool removing = to != nullptr && !has_entry(from, first) && content_of(*to, first) == sources.listing.content;
    for (std::size_t i = 1; i < mover.file_names.size(); ++i) {
        const std::string& name = mover.file_names[i].native();
        auto read = read_file_in(from, name);
        if (read) {
            sources.files.emplace_back(name, std::move(read->copy));
        } else if (read.error().code() == ENOENT && removing && has_entry(*to, name)) {
            sources.files.emplace_back(name, std::nullopt);
        } else {
            return support::unexpected(Error::copy(mover.to_dir / name, std::move(read).error()));
        }
    }
    return sources;
}

// Flushes the files named in `to` (and then `to`), which this run did not
// write: a copy that an earlier run left may not have reached the disk.
support::Result<void, Error> flush_kept(const FileMover& mover, const support::Dir& to,
                                        const std::vector<std::string>& kept) {
    for (const std::string& name : kept) {
        auto fd = to.open_regular(name);
        if (!fd) {
            return support::unexpected(Error::copy(mover.to_dir / name, std::move(fd).error()));
        }
        if (::fsync(fd->get()) != 0) {
            return support::unexpected(Error::copy(mover.to_dir / name, support::IoError::last()));
        }
    }
    if (!kept.empty()) {
        if (auto synced = to.sync(); !synced) {
            return support::unexpected(Error::copy(mover.to_dir, std::move(synced).error()));
        }
    }
    return {};
}

// Removes the listing from `to` and flushes `to`, before another file there changes.
support::Result<void, Error> unlist(const FileMover& mover, const support::Dir& to, const std::string& first) {
    if (auto removed = to.remove(first); !removed && removed.error().code() != ENOENT) {
        return support::unexpected(Error::copy(mover.to_dir / first, std::move(removed).error()));
    }
    return to.sync().transform_error(
        [&](support::IoError e) { return Error::copy(mover.to_dir / first, std::move(e)); });
}

}  // namespace

support::Result<void, Error> FileMover::move_files() const {
    std::error_code ec;
    std::filesystem::create_directories(to_dir, ec);
    if (ec) {
        return support::unexpected(Error::create_dir(to_dir, support::IoError(ec.value())));
    }
    auto to = support::Dir::open(to_dir);
    if (!to) {
        return support::unexpected(Error::create_dir(to_dir, std::move(to).error()));
    }
    if (file_names.empty()) {
        return {};
    }
    auto from = support::Dir::open(from_dir);
    if (!from) {
        return support::unexpected(Error::copy(to_dir / file_names.front(), std::move(from).error()));
    }
    return move_files(*from, *to);
}

support::Result<void, Error> FileMover::move_files(const support::Dir& from, const support::Dir& to) const {
    return copy_files(from, to).and_then([&] { return remove_sources(from, to); });
}

support::Result<void, Error> FileMover::check_sources(const support::Dir& from) const {
    if (file_names.empty()) {
        return {};
    }
    return read_sources(*this, from, nullptr).transform([](const Sources&) {});
}

support::Result<void, Error> FileMover::copy_files(const support::Dir& from, const support::Dir& to) const {
    if (file_names.empty()) {
        return {};
    }
    const std::string& first = file_names.front().native();
    auto same = same_directory(from, to);
    if (!same || *same) {
        return support::unexpected(Error::copy(to_dir / first, same ? same_file_error() : std::move(same).error()));
    }
    auto sources = read_sources(*this, from, &to);
    if (!sources) {
        return support::unexpected(std::move(sources).error());
    }
    std::vector<std::string> kept;
    // The name and the content of each file that the target lacks.
    std::vector<std::pair<const std::string*, const FileCopy*>> changed;
    for (const auto& [name, copy] : sources->files) {
        if (!copy || holds_copy(to, name, *copy)) {
            kept.push_back(name);
        } else {
            changed.emplace_back(&name, &*copy);
        }
    }
    if (!changed.empty()) {
        if (auto unlisted = unlist(*this, to, first); !unlisted) {
            return unlisted;
        }
    }
    for (const auto& [name, copy] : changed) {
        if (auto r = to.replace(*name, copy->content, {.mode = copy->mode}); !r) {
            return support::unexpected(Error::copy(to_dir / *name, std::move(r).error()));
        }
    }
    if (holds_copy(to, first, sources->listing)) {
        kept.push_back(first);
        return flush_kept(*this, to, kept);
    }
    // Every other file is on disk before the listing is written, also one
    // that an earlier run put in place and may not have flushed: a listing
    // that reaches the disk names only files that did.
    if (auto flushed = flush_kept(*this, to, kept); !flushed) {
        return flushed;
    }
    return to.replace(first, sources->listing.content, {.mode = sources->listing.mode})
        .transform_error([&](support::IoError e) { return Error::copy(to_dir / first, std::move(e)); });
}

support::Result<void, Error> FileMover::remove_sources(const support::Dir& from, const support::Dir& to) const {
    if (file_names.empty()) {
        return {};
    }
    auto same = same_directory(from, to);
    if (!same || *same) {
        return support::unexpected(
            Error::delete_file(from_dir / file_names.front(), same ? same_file_error() : std::move(same).error()));
    }
    // Each copy is flushed by this run before its source goes.
    std::vector<std::string> present;
    for (const auto& path : file_names) {
        const std::string& name = path.native();
        if (!has_entry(from, name) || std::find(present.begin(), present.end(), name) != present.end()) {
            continue;
        }
        auto source = content_of(from, name);
        auto target = read_file_in(to, name);
        if (!source || !target || target->copy.content != *source) {
            return support::unexpected(Error::delete_file(
                from_dir / name, support::IoError(EEXIST, "its copy in " + support::lossy_path(to_dir) + " differs")));
        }
        if (::fsync(target->fd.get()) != 0) {
            return support::unexpected(Error::delete_file(from_dir / name, support::IoError::last()));
        }
        present.push_back(name);
    }
    if (!present.empty()) {
        if (auto synced = to.sync(); !synced) {
            return support::unexpected(Error::delete_file(from_dir / present.front(), std::move(synced).error()));
        }
    }
    // The listing goes first, and its removal reaches the disk before any
    // other source goes: a listing still in `from` tells that every source
    // is there (read_sources). The flush also covers removals that an earlier
    // run made and did not flush, before this run relies on them.
    const std::string& first = file_names.front().native();
    const bool listed = !present.empty() && present.front() == first;
    if (listed) {
        if (auto removed = from.remove(first); !removed) {
            return support::unexpected(Error::delete_file(from_dir / first, std::move(removed).error()));
        }
    }
    if (auto synced = from.sync(); !synced) {
        return support::unexpected(Error::delete_file(from_dir / first, std::move(synced).error()));
    }
    const auto others = present.begin() + (listed ? 1 : 0);
    if (others == present.end()) {
        return {};
    }
    for (auto name = others; name != present.end(); ++name) {
        if (auto removed = from.remove(*name); !removed) {
            return support::unexpected(Error::delete_file(from_dir / *name, std::move(removed).error()));
        }
    }
    // On disk before the caller goes on: what it does next (a group switch
    // removes its marker) may rely on the sources being gone.
    if (auto synced = from.sync(); !synced) {
        return support::unexpected(Error::delete_file(from_dir / *others, std::move(synced).error()));
    }
    return {};
}

bool FileMover::copied(const support::Dir& from, const support::Dir& to) const {
    if (file_names.empty()) {
        return true;
    }
    const std::string& first = file_names.front().native();
    const std::optional<std::string> listed = listing ? listing : content_of(from, first);
    if (!listed || content_of(to, first) != listed) {
        return false;
    }
    for (std::size_t i = 1; i < file_names.size(); ++i) {
        const std::string& name = file_names[i].native();
        const auto source = content_of(from, name);
        if (!source || content_of(to, name) != source) {
            return false;
        }
    }
    return true;
}

}  // namespace kyv_cfg
