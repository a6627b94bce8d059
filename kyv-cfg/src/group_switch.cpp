// Config::move_files and the switch of the current key group for the new one
// (Config::make_new_group_current), which is built on it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kyv_cfg/config.hpp"
#include "support/toml_read.hpp"

namespace kyv_cfg {
namespace {

using Step = GroupSwitchError::Step;

GroupSwitchError failure(Step step, Error error, std::optional<Error> earlier = std::nullopt) {
    return GroupSwitchError{step, std::move(error), std::move(earlier)};
}

GroupSwitchError move_failure(Step step, file_mover::Error error) {
    return failure(step, Error::move_keys(std::move(error)));
}

// The marker could not be written, flushed or removed.
GroupSwitchError marker_failure(const support::Dir& kyv, support::IoError error) {
    return move_failure(Step::MakeNewCurrent, file_mover::Error::copy(kyv / kGroupSwitchMarker, std::move(error)));
}

// The names in `names` that `others` does not have, kyv.toml left out.
std::vector<std::filesystem::path> key_files_without(const std::vector<std::filesystem::path>& names,
                                                     const std::vector<std::filesystem::path>& others) {
    std::vector<std::filesystem::path> left;
    for (const auto& name : names) {
        if (name != kCfgFileName && std::find(others.begin(), others.end(), name) == others.end()) {
            left.push_back(name);
        }
    }
    return left;
}

// Removes from `kyv` the key files `names`, each only when `elsewhere` holds
// an equal copy. What stays is listed by no kyv.toml and harms nothing, but
// a failure (a failed flush among them) is the caller's to report: the
// marker stays, and a run again removes them.
support::Result<void, file_mover::Error> remove_copies(const support::Dir& kyv, const support::Dir& elsewhere,
                                                       std::vector<std::filesystem::path> names) {
    if (names.empty()) {
        return {};
    }
    return FileMover{kyv.path(), elsewhere.path(), std::move(names)}.remove_sources(kyv, elsewhere);
}

// The group in kyv/old: the group that was current before the switch, whole
// there since the marker was written. None when it cannot be read.
std::optional<std::pair<support::Dir, FileMover>> previous_group(const support::Dir& kyv) {
    auto old = open_group_subdir(kyv, "old");
    if (!old) {
        return std::nullopt;
    }
    auto text = old->read_regular(kCfgFileName, support::TomlLimits{}.max_size);
    if (!text) {
        return std::nullopt;
    }
    auto data = ConfigData::from_toml(*text);
    if (!data) {
        return std::nullopt;
    }
    FileMover back{old->path(), kyv.path(), Config::group_file_names(*data), std::move(text).value()};
    return std::pair<support::Dir, FileMover>(std::move(old).value(), std::move(back));
}

// A marker that an earlier run left, which it may have been stopped before
// flushing: on disk, content and name, before the switch relies on it.
support::Result<void, GroupSwitchError> flush_left_marker(const support::Dir& kyv) {
    auto marker = kyv.open_regular(kGroupSwitchMarker);
    if (!marker) {
        return support::unexpected(
            failure(Step::MakeNewCurrent, Error::cfg_read(kyv / kGroupSwitchMarker, std::move(marker).error())));
    }
    if (::fsync(marker->get()) != 0) {
        return support::unexpected(marker_failure(kyv, support::IoError::last()));
    }
    return kyv.sync().transform_error([&](support::IoError error) { return marker_failure(kyv, std::move(error)); });
}

// Ends a switch: the marker's removal is on disk before the run reports
// the switch done (or the previous group current again).
support::Result<void, GroupSwitchError> remove_marker(const support::Dir& kyv) {
    if (auto removed = kyv.remove(kGroupSwitchMarker); !removed && removed.error().code() != ENOENT) {
        return support::unexpected(marker_failure(kyv, std::move(removed).error()));
    }
    return kyv.sync().transform_error([&](support::IoError error) { return marker_failure(kyv, std::move(error)); });
}

}  // namespace

std::filesystem::path Config::destination_dir() const { return new_group_ ? kyv_dir_.parent_path() : kyv_dir_ / "old"; }

FileMover Config::mover() const { return FileMover{kyv_dir_, destination_dir(), group_file_names(), text_}; }

support::Result<std::pair<support::Dir, support::Dir>, file_mover::Error> Config::open_move_dirs() const {
    auto from = open_group_dir(false);
    if (!from) {
        return support::unexpected(file_mover::Error::copy(destination_dir() / kCfgFileName, std::move(from).error()));
    }
    const auto open_kyv = [](const std::shared_ptr<const support::Dir>& data) {
        return open_group_subdir(*data, "kyv");
    };
    auto to = new_group_ ? data_dir(false).and_then(open_kyv) : make_group_subdir(*from, "old");
    if (!to) {
        return support::unexpected(file_mover::Error::create_dir(destination_dir(), std::move(to).error()));
    }
    return std::pair<support::Dir, support::Dir>(std::move(from).value(), std::move(to).value());
}

support::Result<void, file_mover::Error> Config::move_group() const {
    return open_move_dirs().and_then([&](const auto& dirs) { return mover().move_files(dirs.first, dirs.second); });
}

support::Result<void, Error> Config::move_files() && {
    const Config consumed = std::move(*this);
    return consumed.move_group().transform_error(Error::move_keys);
}

support::Result<void, GroupSwitchError> Config::make_new_group_current(
    const std::shared_ptr<const support::Dir>& data_dir) {
    auto kyv = open_group_subdir(*data_dir, "kyv");
    if (!kyv) {
        return support::unexpected(
            failure(Step::Open, Error::cfg_read(cfg_path(kyv_dir(data_dir->path(), false)), std::move(kyv).error())));
    }
    // Temporary files of a marker never renamed into place. Removing them
    // flushes kyv, and a flush that fails stops the switch before it begins.
    if (auto tidied =
            kyv->remove_replace_leftovers([](std::string_view target) { return target == kGroupSwitchMarker; });
        !tidied) {
        return support::unexpected(marker_failure(*kyv, std::move(tidied).error()));
    }
    if (auto marker = kyv->stat(kGroupSwitchMarker); !marker || marker->has_value()) {
        return flush_left_marker(*kyv).and_then([&] { return finish_switch(data_dir, *kyv); });
    }

    // Both groups must be readable before anything is written.
    auto current = open_with_group(data_dir, false);
    if (!current) {
        return support::unexpected(failure(Step::Open, std::move(current).error()));
    }
    auto prepared = open_with_group(data_dir, true);
    if (!prepared) {
        return support::unexpected(failure(Step::Open, std::move(prepared).error()));
    }
    auto new_dir = prepared->open_group_dir(false);
    if (!new_dir) {
        return support::unexpected(
            failure(Step::Open, Error::cfg_read(cfg_path(prepared->kyv_dir_), std::move(new_dir).error())));
    }
    // Every file of the new group must be there to be copied later.
    const FileMover installer = prepared->mover();
    if (auto readable = installer.check_sources(*new_dir); !readable) {
        return support::unexpected(move_failure(Step::MakeNewCurrent, std::move(readable).error()));
    }

    // When kyv already holds the new group, an earlier run got past its
    // copies and kyv/old holds the group that was current before it: that
    // backup is kept.
    if (!installer.copied(*new_dir, *kyv)) {
        auto backup = current->open_move_dirs().and_then(
            [&](const auto& dirs) { return current->mover().copy_files(dirs.first, dirs.second); });
        if (!backup) {
            return support::unexpected(move_failure(Step::BackupCurrent, std::move(backup).error()));
        }
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): open_with_group keeps the text it read
    if (auto marked = kyv->replace(kGroupSwitchMarker, *prepared->text_); !marked) {
        return support::unexpected(marker_failure(*kyv, std::move(marked).error()));
    }
    return finish_switch(data_dir, *kyv);
}

support::Result<void, GroupSwitchError> Config::finish_switch(const std::shared_ptr<const support::Dir>& data_dir,
                                                              const support::Dir& kyv) {
    auto marked = kyv.read_regular(kGroupSwitchMarker, support::TomlLimits{}.max_size);
    if (!marked) {
        return support::unexpected(
            failure(Step::MakeNewCurrent, Error::cfg_read(kyv / kGroupSwitchMarker, std::move(marked).error())));
    }
    // The new group's directory stays after a switch; made again when it
    // went (its sources are then all gone).
    auto new_dir = make_group_subdir(kyv, "new");
    if (!new_dir) {
        return support::unexpected(
            move_failure(Step::MakeNewCurrent, file_mover::Error::create_dir(kyv / "new", std::move(new_dir).error())));
    }
    auto data = ConfigData::from_toml(*marked);
    if (!data) {
        return support::unexpected(failure(Step::MakeNewCurrent, Error::cfg_parse(std::move(data).error())));
    }
    Config prepared(std::move(data).value(), data_dir->path(), data_dir, true);
    prepared.text_ = std::move(marked).value();
    auto previous = previous_group(kyv);

    auto moved = prepared.move_group();
    if (moved) {
        // The previous group's key files that the new one does not list:
        // their copies are in kyv/old.
        if (previous) {
            if (auto removed = remove_copies(
                    kyv, previous->first, key_files_without(previous->second.file_names, prepared.group_file_names()));
                !removed) {
                return support::unexpected(move_failure(Step::MakeNewCurrent, std::move(removed).error()));
            }
        }
        return remove_marker(kyv);
    }
    Error move_error = Error::move_keys(moved.error());
    // After a failed removal every file is in place: a run again goes on.
    if (moved.error().kind() == file_mover::Error::Kind::Delete || !previous) {
        return support::unexpected(failure(Step::MakeNewCurrent, std::move(move_error)));
    }
    // Back to the state before the first attempt; a run again starts over.
    if (auto restored = previous->second.copy_files(previous->first, kyv); !restored) {
        return support::unexpected(
            failure(Step::RestoreCurrent, Error::move_keys(std::move(restored).error()), std::move(move_error)));
    }
    // The new group's key files that the previous one does not list: their
    // copies are in kyv/new. While they stay, so does the marker, and a run
    // again goes on with the new group.
    if (auto removed =
            remove_copies(kyv, *new_dir, key_files_without(prepared.group_file_names(), previous->second.file_names));
        !removed) {
        return support::unexpected(
            failure(Step::RestoreCurrent, Error::move_keys(std::move(removed).error()), std::move(move_error)));
    }
    if (auto finished = remove_marker(kyv); !finished) {
        GroupSwitchError removal = std::move(finished).error();
        removal.earlier = std::move(move_error);
        return support::unexpected(std::move(removal));
    }
    return support::unexpected(failure(Step::MakeNewCurrent, std::move(move_error)));
}

}  // namespace kyv_cfg
