#include "use_new.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "group_dir.hpp"
#include "kyv_cfg/lib.hpp"
#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/toml_read.hpp"

// The replacement runs in two phases, so that a rerun after a failure or a
// kill at any point can tell how far an earlier run got:
//
// 1. The current group is copied into kyv/old; kyv and kyv/new are not
//    touched. Then the marker use_new_marker is written with the kyv.toml
//    text of the new group. Without the marker, kyv still holds the group that
//    was current before the first attempt, and repeating phase 1 copies that
//    same group into kyv/old again.
// 2. With the marker, kyv/old holds the previous group complete and kyv/new
//    the new one (its sources are removed only at the end). The new group's
//    key files are copied into kyv; then kyv.toml is written in one rename.
//    Key files of the previous group that the new one does not list are
//    removed from kyv, then the sources in kyv/new (each only when its copy
//    in kyv is the same), kyv.toml first, and at last the marker. A failure
//    while the new group is being put in place puts the previous group back
//    from kyv/old.
//
// Wherever a group is put in place (kyv/old in phase 1, kyv in phase 2), the
// directory's kyv.toml is removed first whenever a key file it lists is about
// to change, so that no kyv.toml ever lists a key file of another group.
//
// The three directories are opened beneath the locked data directory without
// following a link (a link at any of them is refused), their files are read
// only when regular and no longer than any file of a group can be, and every
// copy is written through a temporary renamed over its name.
namespace kyv_mgr {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view config_name = "kyv.toml";

// The longest file of a group that is copied: no kyv.toml is accepted that
// is longer, and a key file is 36 bytes.
const std::size_t group_file_limit = support::TomlLimits{}.max_size;

kyv_cfg::Error move_error(kyv_cfg::file_mover::Error error) { return kyv_cfg::Error::move_keys(std::move(error)); }

kyv_cfg::Error copy_error(const fs::path& target, support::IoError error) {
    return move_error(kyv_cfg::file_mover::Error::copy(target, std::move(error)));
}

// A regular file's content and permission bits.
struct FileCopy {
    std::string content;
    unsigned mode = 0;
};

support::Result<FileCopy, support::IoError> read_copy(const support::Dir& dir, std::string_view name) {
    auto fd = dir.open_regular(name);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return support::unexpected(support::IoError::last());
    }
    auto content = support::read_at_most(fd->get(), group_file_limit, support::lossy_path(dir / name));
    if (!content) {
        return support::unexpected(std::move(content).error());
    }
    return FileCopy{std::move(content).value(), static_cast<unsigned>(st.st_mode & 07777)};
}

support::Result<std::string, support::IoError> read_text(const support::Dir& dir, std::string_view name) {
    return dir.read_regular(name, group_file_limit);
}

// Both files readable and equal.
bool same_content(const support::Dir& a, const support::Dir& b, std::string_view name) {
    auto left = read_text(a, name);
    if (!left) {
        return false;
    }
    auto right = read_text(b, name);
    return right && *left == *right;
}

// The key file names that a kyv.toml text lists, each once, in order.
support::Result<std::vector<std::string>, kyv_cfg::Error> key_files_of(std::string_view toml) {
    auto data = kyv_cfg::ConfigData::from_toml(toml);
    if (!data) {
        return support::unexpected(kyv_cfg::Error::cfg_parse(std::move(data).error()));
    }
    std::vector<std::string> names;
    for (const auto& key : data->keys) {
        std::string name = kyv_cfg::EncryptedKey::file_name(key.index);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// A group as the files that make it: its kyv.toml text and its key files,
// in the directory `dir`.
struct GroupFiles {
    const support::Dir* dir = nullptr;
    std::string toml;
    std::vector<std::string> keys;
};

support::Result<GroupFiles, kyv_cfg::Error> group_files_from(const support::Dir& dir, std::string toml) {
    auto keys = key_files_of(toml);
    if (!keys) {
        return support::unexpected(std::move(keys).error());
    }
    return GroupFiles{&dir, std::move(toml), std::move(keys).value()};
}

// True when `kyv` holds exactly the files of `group` (with equal content).
bool holds(const support::Dir& kyv, const GroupFiles& group) {
    auto toml = read_text(kyv, config_name);
    if (!toml || *toml != group.toml) {
        return false;
    }
    return std::all_of(group.keys.begin(), group.keys.end(),
                       [&](const std::string& name) { return same_content(*group.dir, kyv, name); });
}

// Makes `kyv` hold `group`: the key files copied from group.dir, then kyv.toml
// written in one rename. Each file counts as in place only when it equals its
// source. A source is missing only once the sources are being removed, which
// begins with their kyv.toml and only after `kyv` held the whole group: then
// `kyv` must hold the group's kyv.toml. Otherwise a missing source is an
// error before anything is changed.
support::Result<void, kyv_cfg::Error> install(const support::Dir& kyv, const GroupFiles& group) {
    const bool sources_whole = has_entry(*group.dir, config_name);
    std::vector<const std::string*> to_copy;
    for (const auto& name : group.keys) {
        if (has_entry(*group.dir, name)) {
            if (!same_content(*group.dir, kyv, name)) {
                to_copy.push_back(&name);
            }
            continue;
        }
        auto listed = read_text(kyv, config_name);
        if (sources_whole || !listed || *listed != group.toml || !has_entry(kyv, name)) {
            return support::unexpected(copy_error(kyv / name, support::IoError(ENOENT)));
        }
    }
    if (!to_copy.empty()) {
        // Nothing may list a key file while it changes to another group's.
        if (auto removed = kyv.remove(config_name); removed) {
            if (auto synced = kyv.sync(); !synced) {
                return support::unexpected(copy_error(kyv / config_name, std::move(synced).error()));
            }
        } else if (removed.error().code() != ENOENT) {
            return support::unexpected(copy_error(kyv / config_name, std::move(removed).error()));
        }
        for (const std::string* name : to_copy) {
            auto copy = read_copy(*group.dir, *name);
            if (!copy) {
                return support::unexpected(copy_error(kyv / *name, std::move(copy).error()));
            }
            if (auto r = kyv.replace(*name, copy->content, {.mode = copy->mode}); !r) {
                return support::unexpected(copy_error(kyv / *name, std::move(r).error()));
            }
        }
    }
    auto current = read_text(kyv, config_name);
    if (!current || *current != group.toml) {
        // The permission bits of the source, as a copy would have them.
        std::optional<unsigned> mode;
        if (auto st = group.dir->stat(config_name)) {
            if (const std::optional<struct stat>& entry = *st; entry.has_value() && S_ISREG(entry->st_mode)) {
                mode = entry->st_mode & 07777;
            }
        }
        if (auto r = kyv.replace(config_name, group.toml, {.mode = mode}); !r) {
            return support::unexpected(copy_error(kyv / config_name, std::move(r).error()));
        }
    }
    return {};
}

// Removes from `kyv` the key files of `gone` that `kept` does not list. Best
// effort: what stays is not listed by kyv.toml and harms nothing.
void remove_unlisted(const support::Dir& kyv, const std::vector<std::string>& gone,
                     const std::vector<std::string>& kept) {
    bool removed = false;
    for (const auto& name : gone) {
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) {
            continue;
        }
        removed = kyv.remove(name).has_value() || removed;
    }
    if (removed) {
        (void)kyv.sync();
    }
}

// Removes the sources of `group` (kyv.toml first, so that nothing lists a key
// file that is gone), each only when `kyv` holds an equal copy.
support::Result<void, kyv_cfg::Error> remove_sources(const support::Dir& kyv, const GroupFiles& group) {
    std::vector<std::string> names{std::string(config_name)};
    names.insert(names.end(), group.keys.begin(), group.keys.end());
    bool removed = false;
    for (const auto& name : names) {
        if (!has_entry(*group.dir, name)) {
            continue;
        }
        const fs::path source = *group.dir / name;
        if (!same_content(*group.dir, kyv, name)) {
            return support::unexpected(move_error(kyv_cfg::file_mover::Error::delete_file(
                source, support::IoError(EEXIST, "its copy in the current group directory differs"))));
        }
        if (auto r = group.dir->remove(name); !r) {
            return support::unexpected(
                move_error(kyv_cfg::file_mover::Error::delete_file(source, std::move(r).error())));
        }
        removed = true;
    }
    if (removed) {
        (void)group.dir->sync();
    }
    return {};
}

support::Result<void, Error> finish_marker(const support::Dir& kyv) {
    if (auto r = kyv.remove(use_new_marker); !r && r.error().code() != ENOENT) {
        return support::unexpected(Error::make_new_current(copy_error(kyv / use_new_marker, std::move(r).error())));
    }
    (void)kyv.sync();
    return {};
}

// Phase 2, from the marker on.
support::Result<void, Error> make_new_current(const support::Dir& kyv) {
    auto marked = read_text(kyv, use_new_marker);
    if (!marked) {
        return support::unexpected(
            Error::make_new_current(kyv_cfg::Error::cfg_read(kyv / use_new_marker, marked.error())));
    }
    // The new group's directory stays after a use-new; made again when it
    // went (its sources are then all gone).
    auto new_dir = kyv.make_dir("new");
    if (!new_dir) {
        return support::unexpected(Error::group_dir(kyv / "new", std::move(new_dir).error()));
    }
    auto prepared = group_files_from(*new_dir, std::move(marked).value());
    if (!prepared) {
        return support::unexpected(Error::make_new_current(std::move(prepared).error()));
    }

    // The previous group, complete in kyv/old since the marker was written.
    std::optional<GroupFiles> previous;
    auto old_dir = kyv.open_dir("old");
    if (old_dir) {
        if (auto text = read_text(*old_dir, config_name)) {
            if (auto files = group_files_from(*old_dir, std::move(text).value())) {
                previous = std::move(files).value();
            }
        }
    }

    if (auto installed = install(kyv, *prepared); !installed) {
        Error failure = Error::make_new_current(std::move(installed).error());
        if (!previous) {
            return support::unexpected(std::move(failure));
        }
        // Back to the state before the first attempt; a rerun starts over.
        auto restored = install(kyv, *previous);
        if (!restored) {
            // The marker stays: a rerun goes on with the new group.
            (void)write_err(error_chain_text(failure));
            return support::unexpected(Error::restore_current_keys(std::move(restored).error()));
        }
        remove_unlisted(kyv, prepared->keys, previous->keys);
        if (auto finished = finish_marker(kyv); !finished) {
            (void)write_err(error_chain_text(failure));
            return finished;
        }
        return support::unexpected(std::move(failure));
    }
    if (previous) {
        remove_unlisted(kyv, previous->keys, prepared->keys);
    }
    if (auto removed = remove_sources(kyv, *prepared); !removed) {
        return support::unexpected(Error::make_new_current(std::move(removed).error()));
    }
    return finish_marker(kyv);
}

}  // namespace

support::Result<void, Error> UseNewOptions::run(const DataDir& data_dir) && {
    auto kyv_present = current_group_dir(data_dir);
    if (!kyv_present) {
        return support::unexpected(std::move(kyv_present).error());
    }
    const std::optional<support::Dir>& present = *kyv_present;
    if (!present.has_value()) {
        const fs::path config = kyv_cfg::Config::cfg_path(*data_dir / "kyv");
        return support::unexpected(Error::open_config(kyv_cfg::Error::cfg_read(config, support::IoError(ENOENT))));
    }
    const support::Dir& kyv = *present;
    // Before anything changes: the groups must not switch while the data is
    // partly under each master key.
    if (auto finished = refuse_while_recrypt_unfinished(kyv); !finished) {
        return finished;
    }
    tidy_group_dir(kyv);
    for (const char* group : {"new", "old"}) {
        if (auto dir = kyv.open_dir(group)) {
            tidy_group_dir(*dir);
        }
    }
    (void)kyv.remove_replace_leftovers([](std::string_view target) { return target == use_new_marker; });

    if (has_entry(kyv, use_new_marker)) {
        return make_new_current(kyv);
    }

    // Phase 1. Both groups must be readable before anything is written.
    auto current = kyv_cfg::Config::open_with_group(data_dir, false);
    if (!current) {
        return support::unexpected(Error::open_config(std::move(current).error()));
    }
    auto prepared_config = kyv_cfg::Config::open_with_group(data_dir, true);
    if (!prepared_config) {
        return support::unexpected(Error::open_config(std::move(prepared_config).error()));
    }
    auto new_dir = kyv.open_dir("new");
    if (!new_dir) {
        return support::unexpected(Error::group_dir(kyv / "new", std::move(new_dir).error()));
    }

    // Every file of the new group must be there to be copied later.
    auto prepared_toml = read_text(*new_dir, config_name);
    if (!prepared_toml) {
        return support::unexpected(
            Error::make_new_current(copy_error(kyv / config_name, std::move(prepared_toml).error())));
    }
    auto prepared = group_files_from(*new_dir, std::move(prepared_toml).value());
    if (!prepared) {
        return support::unexpected(Error::make_new_current(std::move(prepared).error()));
    }
    for (const auto& name : prepared->keys) {
        if (auto readable = read_text(*new_dir, name); !readable) {
            return support::unexpected(Error::make_new_current(copy_error(kyv / name, std::move(readable).error())));
        }
    }

    // When kyv already holds the new group, an earlier run got past its
    // copies and kyv/old holds the group that was current before it: only
    // the sources in kyv/new are left to remove, and kyv/old is not touched.
    if (!holds(kyv, *prepared)) {
        // The backup is made the way the new group is put in place, so that
        // kyv/old never lists a copy of another group either.
        auto old_dir = kyv.make_dir("old");
        if (!old_dir) {
            return support::unexpected(Error::backup_current_keys(
                move_error(kyv_cfg::file_mover::Error::create_dir(kyv / "old", std::move(old_dir).error()))));
        }
        auto current_toml = read_text(kyv, config_name);
        if (!current_toml) {
            return support::unexpected(
                Error::backup_current_keys(copy_error(*old_dir / config_name, std::move(current_toml).error())));
        }
        auto backup = group_files_from(kyv, std::move(current_toml).value());
        if (!backup) {
            return support::unexpected(Error::backup_current_keys(std::move(backup).error()));
        }
        // A listed key file that is missing is not taken for one in kyv/old.
        for (const auto& name : backup->keys) {
            if (auto readable = read_text(kyv, name); !readable) {
                return support::unexpected(
                    Error::backup_current_keys(copy_error(*old_dir / name, std::move(readable).error())));
            }
        }
        if (auto copied = install(*old_dir, *backup); !copied) {
            return support::unexpected(Error::backup_current_keys(std::move(copied).error()));
        }
    }
    if (auto marked = kyv.replace(use_new_marker, prepared->toml); !marked) {
        return support::unexpected(
            Error::make_new_current(copy_error(kyv / use_new_marker, std::move(marked).error())));
    }
    return make_new_current(kyv);
}

}  // namespace kyv_mgr
