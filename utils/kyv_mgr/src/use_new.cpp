#include "use_new.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "group_dir.hpp"
#include "kyv_cfg/lib.hpp"
#include "support/fs.hpp"

// The replacement runs in two phases, so that a rerun after a failure or a
// kill at any point can tell how far an earlier run got:
//
// 1. The current group is copied into kyv/old; kyv and kyv/new are not
//    touched. Then the marker use_new_marker() is written with the kyv.toml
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
namespace kyv_mgr {
namespace {

namespace fs = std::filesystem;

kyv_cfg::Error move_error(kyv_cfg::file_mover::Error error) { return kyv_cfg::Error::move_keys(std::move(error)); }

kyv_cfg::Error copy_error(const fs::path& target, support::IoError error) {
    return move_error(kyv_cfg::file_mover::Error::copy(target, std::move(error)));
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A regular file's content; a FIFO or other special file is refused without
// waiting for a writer.
support::Result<std::string, support::IoError> read_regular(const fs::path& path) {
    auto fd = support::open_file(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return support::unexpected(support::IoError::last());
    }
    if (!S_ISREG(st.st_mode)) {
        return support::unexpected(support::IoError(EINVAL, "not a regular file"));
    }
    return support::read_all(fd->get());
}

// Both files readable and equal.
bool same_content(const fs::path& a, const fs::path& b) {
    auto left = read_regular(a);
    if (!left) {
        return false;
    }
    auto right = read_regular(b);
    return right && *left == *right;
}

// The key file names that a kyv.toml text lists, each once, in order.
support::Result<std::vector<fs::path>, kyv_cfg::Error> key_files_of(std::string_view toml) {
    auto data = kyv_cfg::ConfigData::from_toml(toml);
    if (!data) {
        return support::unexpected(kyv_cfg::Error::cfg_parse(std::move(data).error()));
    }
    std::vector<fs::path> names;
    for (const auto& key : data->keys) {
        fs::path name = kyv_cfg::EncryptedKey::file_name(key.index);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// A group as the files that make it: its kyv.toml text and its key files.
struct GroupFiles {
    fs::path dir;
    std::string toml;
    std::vector<fs::path> keys;
};

support::Result<GroupFiles, kyv_cfg::Error> group_files_from(const fs::path& dir, std::string toml) {
    auto keys = key_files_of(toml);
    if (!keys) {
        return support::unexpected(std::move(keys).error());
    }
    return GroupFiles{dir, std::move(toml), std::move(keys).value()};
}

// True when `kyv` holds exactly the files of `group` (with equal content).
bool holds(const fs::path& kyv, const GroupFiles& group) {
    auto toml = read_regular(kyv_cfg::Config::cfg_path(kyv));
    if (!toml || *toml != group.toml) {
        return false;
    }
    return std::all_of(group.keys.begin(), group.keys.end(),
                       [&](const fs::path& name) { return same_content(group.dir / name, kyv / name); });
}

// Makes `kyv` hold `group`: the key files copied from group.dir, then kyv.toml
// written in one rename. A key file already gone from group.dir (its sources
// are being removed, which starts only after every copy was made) must be in
// `kyv` already.
support::Result<void, kyv_cfg::Error> install(const fs::path& kyv, const GroupFiles& group) {
    const fs::path config = kyv_cfg::Config::cfg_path(kyv);
    std::vector<const fs::path*> to_copy;
    for (const auto& name : group.keys) {
        if (exists_no_follow(group.dir / name)) {
            if (!same_content(group.dir / name, kyv / name)) {
                to_copy.push_back(&name);
            }
        } else if (!exists_no_follow(kyv / name)) {
            return support::unexpected(copy_error(kyv / name, support::IoError(ENOENT)));
        }
    }
    if (!to_copy.empty()) {
        // Nothing may list a key file while it changes to another group's.
        if (::unlink(config.c_str()) != 0 && errno != ENOENT) {
            return support::unexpected(copy_error(config, support::IoError::last()));
        }
        for (const fs::path* name : to_copy) {
            if (auto r = kyv_cfg::copy_file_durably(group.dir / *name, kyv / *name); !r) {
                return support::unexpected(copy_error(kyv / *name, std::move(r).error()));
            }
        }
        if (auto r = support::sync_dir(kyv); !r) {
            return support::unexpected(copy_error(kyv, std::move(r).error()));
        }
    }
    auto current = read_regular(config);
    if (!current || *current != group.toml) {
        // The permission bits of the source, as a copy would have them.
        std::optional<unsigned> mode;
        struct stat st {};
        if (::stat(kyv_cfg::Config::cfg_path(group.dir).c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
        }
        if (auto r = support::replace_file(config, group.toml, mode); !r) {
            return support::unexpected(copy_error(config, std::move(r).error()));
        }
    }
    return {};
}

// Removes from `kyv` the key files of `gone` that `kept` does not list. Best
// effort: what stays is not listed by kyv.toml and harms nothing.
void remove_unlisted(const fs::path& kyv, const std::vector<fs::path>& gone, const std::vector<fs::path>& kept) {
    bool removed = false;
    for (const auto& name : gone) {
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) {
            continue;
        }
        removed = ::unlink((kyv / name).c_str()) == 0 || removed;
    }
    if (removed) {
        (void)support::sync_dir(kyv);
    }
}

// Removes the sources of `group` (kyv.toml first, so that nothing lists a key
// file that is gone), each only when `kyv` holds an equal copy.
support::Result<void, kyv_cfg::Error> remove_sources(const fs::path& kyv, const GroupFiles& group) {
    std::vector<fs::path> names{"kyv.toml"};
    names.insert(names.end(), group.keys.begin(), group.keys.end());
    bool removed = false;
    for (const auto& name : names) {
        const fs::path source = group.dir / name;
        if (!exists_no_follow(source)) {
            continue;
        }
        if (!same_content(source, kyv / name)) {
            return support::unexpected(move_error(kyv_cfg::file_mover::Error::delete_file(
                source, support::IoError(EEXIST, "its copy in the current group directory differs"))));
        }
        if (::unlink(source.c_str()) != 0) {
            return support::unexpected(
                move_error(kyv_cfg::file_mover::Error::delete_file(source, support::IoError::last())));
        }
        removed = true;
    }
    if (removed) {
        (void)support::sync_dir(group.dir);
    }
    return {};
}

support::Result<void, Error> finish_marker(const fs::path& marker) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
        return support::unexpected(Error::make_new_current(copy_error(marker, support::IoError::last())));
    }
    (void)support::sync_dir(marker.parent_path());
    return {};
}

// Phase 2, from the marker on.
support::Result<void, Error> make_new_current(const fs::path& data_dir) {
    const fs::path kyv = kyv_cfg::Config::kyv_dir(data_dir, false);
    const fs::path marker = use_new_marker(data_dir);

    auto marked = read_regular(marker);
    if (!marked) {
        return support::unexpected(Error::make_new_current(kyv_cfg::Error::cfg_read(marker, marked.error())));
    }
    auto prepared = group_files_from(kyv_cfg::Config::kyv_dir(data_dir, true), std::move(marked).value());
    if (!prepared) {
        return support::unexpected(Error::make_new_current(std::move(prepared).error()));
    }

    // The previous group, complete in kyv/old since the marker was written.
    std::optional<GroupFiles> previous;
    const fs::path old_dir = kyv / "old";
    if (auto text = read_regular(kyv_cfg::Config::cfg_path(old_dir))) {
        if (auto files = group_files_from(old_dir, std::move(text).value())) {
            previous = std::move(files).value();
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
        if (auto finished = finish_marker(marker); !finished) {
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
    return finish_marker(marker);
}

}  // namespace

support::Result<void, Error> UseNewOptions::run(const fs::path& data_dir) && {
    const fs::path kyv = kyv_cfg::Config::kyv_dir(data_dir, false);
    const fs::path new_dir = kyv_cfg::Config::kyv_dir(data_dir, true);
    const fs::path marker = use_new_marker(data_dir);
    tidy_group_dir(kyv);
    tidy_group_dir(new_dir);
    (void)support::remove_replace_leftovers(marker);

    if (exists_no_follow(marker)) {
        return make_new_current(data_dir);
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

    // Every file of the new group must be there to be copied later.
    const fs::path prepared_toml_path = kyv_cfg::Config::cfg_path(new_dir);
    auto prepared_toml = read_regular(prepared_toml_path);
    if (!prepared_toml) {
        return support::unexpected(
            Error::make_new_current(copy_error(kyv_cfg::Config::cfg_path(kyv), std::move(prepared_toml).error())));
    }
    auto prepared = group_files_from(new_dir, std::move(prepared_toml).value());
    if (!prepared) {
        return support::unexpected(Error::make_new_current(std::move(prepared).error()));
    }
    for (const auto& name : prepared->keys) {
        if (auto readable = read_regular(new_dir / name); !readable) {
            return support::unexpected(Error::make_new_current(copy_error(kyv / name, std::move(readable).error())));
        }
    }

    // When kyv already holds the new group, an earlier run got past its
    // copies and kyv/old holds the group that was current before it: only
    // the sources in kyv/new are left to remove, and kyv/old is not touched.
    if (!holds(kyv, *prepared)) {
        // The backup is made the way the new group is put in place, so that
        // kyv/old never lists a copy of another group either.
        const fs::path old_dir = kyv / "old";
        std::error_code ec;
        fs::create_directories(old_dir, ec);
        if (ec) {
            return support::unexpected(Error::backup_current_keys(
                move_error(kyv_cfg::file_mover::Error::create_dir(old_dir, support::IoError(ec.value())))));
        }
        auto current_toml = read_regular(kyv_cfg::Config::cfg_path(kyv));
        if (!current_toml) {
            return support::unexpected(Error::backup_current_keys(
                copy_error(kyv_cfg::Config::cfg_path(old_dir), std::move(current_toml).error())));
        }
        auto backup = group_files_from(kyv, std::move(current_toml).value());
        if (!backup) {
            return support::unexpected(Error::backup_current_keys(std::move(backup).error()));
        }
        // A listed key file that is missing is not taken for one in kyv/old.
        for (const auto& name : backup->keys) {
            if (auto readable = read_regular(kyv / name); !readable) {
                return support::unexpected(
                    Error::backup_current_keys(copy_error(old_dir / name, std::move(readable).error())));
            }
        }
        if (auto copied = install(old_dir, *backup); !copied) {
            return support::unexpected(Error::backup_current_keys(std::move(copied).error()));
        }
    }
    if (auto marked = support::replace_file(marker, prepared->toml); !marked) {
        return support::unexpected(Error::make_new_current(copy_error(marker, std::move(marked).error())));
    }
    return make_new_current(data_dir);
}

}  // namespace kyv_mgr
