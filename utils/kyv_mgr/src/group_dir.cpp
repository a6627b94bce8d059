#include "group_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "kyv_cfg/config.hpp"
#include "support/fs.hpp"

namespace kyv_mgr {
namespace {

bool is_key_file_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".key";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) {
        return false;
    }
    name.remove_suffix(kSuffix.size());
    return name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

support::Result<std::optional<support::Dir>, Error> open_group_dir_if_present(const support::Dir& dir,
                                                                              std::string_view name) {
    auto opened = kyv_cfg::open_group_subdir(dir, name);
    if (!opened) {
        // A link that leads nowhere is not a missing directory.
        if (opened.error().code() == ENOENT && !has_entry(dir, name)) {
            return std::optional<support::Dir>();
        }
        return support::unexpected(Error::group_dir(dir / name, std::move(opened).error()));
    }
    return std::optional<support::Dir>(std::move(opened).value());
}

support::Result<std::optional<support::Dir>, Error> current_group_dir(const DataDir& data_dir) {
    return open_group_dir_if_present(*data_dir, "kyv");
}

support::Result<std::optional<support::Dir>, Error> group_dir(const DataDir& data_dir, bool new_group) {
    auto kyv = current_group_dir(data_dir);
    if (!kyv || !new_group) {
        return kyv;
    }
    const std::optional<support::Dir>& present = *kyv;
    if (!present.has_value()) {
        return kyv;
    }
    return open_group_dir_if_present(*present, "new");
}

support::Result<void, Error> tidy_group_dir_of(const DataDir& data_dir, bool new_group) {
    // A directory that cannot be opened is reported by the steps that follow.
    if (auto group = group_dir(data_dir, new_group)) {
        if (const std::optional<support::Dir>& present = *group; present.has_value()) {
            return tidy_group_dir(*present);
        }
    }
    return {};
}

support::Result<void, Error> refuse_while_use_new_unfinished(const DataDir& data_dir) {
    auto kyv = current_group_dir(data_dir);
    if (!kyv) {
        return support::unexpected(std::move(kyv).error());
    }
    const std::optional<support::Dir>& present = *kyv;
    if (present.has_value() && has_entry(*present, kyv_cfg::kGroupSwitchMarker)) {
        return support::unexpected(Error::use_new_unfinished(present->path()));
    }
    return {};
}

support::Result<void, Error> refuse_while_recrypt_unfinished(const support::Dir& kyv) {
    const std::filesystem::path path = kyv / kRecryptJournal;
    struct stat st {};
    auto journal = kyv.open_regular(kRecryptJournal, O_RDONLY, st);
    if (!journal) {
        if (journal.error().code() == ENOENT) {
            return {};
        }
        return support::unexpected(Error::read_journal(path, std::move(journal).error()));
    }
    // Only its end tells: the line "complete" after at least the header line.
    constexpr std::string_view kComplete = "\ncomplete\n";
    std::string tail(kComplete.size(), '\0');
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kComplete.size()) {
        auto read =
            support::pread_exact(journal->get(), std::span(reinterpret_cast<std::uint8_t*>(tail.data()), tail.size()),
                                 size - kComplete.size());
        if (!read) {
            return support::unexpected(Error::read_journal(path, std::move(read).error()));
        }
        if (tail == kComplete) {
            return {};
        }
    }
    return support::unexpected(Error::recrypt_unfinished(path));
}

support::Result<void, Error> tidy_group_dir(const support::Dir& group) {
    // Removing a temporary file flushes the directory, and a flush that
    // fails is this run's failure.
    if (auto tidied = group.remove_replace_leftovers([](std::string_view target) {
            return target == kyv_cfg::kCfgFileName || target == kInitMarker || is_key_file_name(target);
        });
        !tidied) {
        return support::unexpected(Error::write_file(group.path(), std::move(tidied).error()));
    }
    if (has_entry(group, kyv_cfg::kCfgFileName) && has_entry(group, kInitMarker)) {
        // The init that wrote kyv.toml got that far. The marker goes only once
        // kyv.toml's name is on disk, which a killed init may not have
        // flushed: with both gone, the next init would refuse the 0.key left
        // behind. The marker's own removal need not reach the disk: beside
        // kyv.toml a marker means nothing, and this run's next change of the
        // group flushes the directory.
        if (auto synced = group.sync(); !synced) {
            return support::unexpected(Error::write_file(group / kInitMarker, std::move(synced).error()));
        }
        (void)group.remove(kInitMarker);
    }
    return {};
}

support::Result<std::vector<std::string>, support::IoError> group_files_in(const support::Dir& group) {
    auto listed = group.names();
    if (!listed) {
        return support::unexpected(std::move(listed).error());
    }
    std::vector<std::string> names;
    for (std::string& name : *listed) {
        if (is_key_file_name(name)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    if (has_entry(group, kyv_cfg::kCfgFileName)) {
        names.insert(names.begin(), std::string(kyv_cfg::kCfgFileName));
    }
    return names;
}

bool has_entry(const support::Dir& dir, std::string_view name) {
    auto st = dir.stat(name);
    return !st || st->has_value();
}

support::Result<void, support::IoError> create_marker(const support::Dir& dir, std::string_view name) {
    auto created = dir.create(name, 0666);
    if (!created) {
        if (created.error().code() != EEXIST) {
            return support::unexpected(std::move(created).error());
        }
        // Left by an earlier run, which a rerun goes on with; anything but a
        // regular file was not made by one.
        auto present = dir.open_regular(name);
        if (!present) {
            return support::unexpected(std::move(present).error());
        }
    } else if (auto closed = created->close(); !closed) {
        return closed;
    }
    return dir.sync();
}

}  // namespace kyv_mgr
