// What the writing runs of kyv_mgr find in a key group directory before they
// change it: leftovers of killed runs, an unfinished use-new or
// re-encryption, and the files that make a directory hold a key group. Every
// function here is called with the data directory's exclusive lock held, so
// no other run is changing the directories at the same time.
//
// A run works beneath the data directory it locked, held open (DataDir): the
// group directories "kyv", "kyv/new" and "kyv/old" are opened beneath it,
// following a link there only as kyv_cfg::open_group_subdir allows, and every
// file in them is reached by its name in that open directory (support::Dir).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "support/dir.hpp"
#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

// The data directory of a run, opened once and locked.
using DataDir = std::shared_ptr<const support::Dir>;

// "<group>/.kyv-init.pending": while it exists without a kyv.toml beside it,
// the key file 0.key in that directory was written by an init that did not
// finish, and a new init may replace it.
inline constexpr std::string_view kInitMarker = ".kyv-init.pending";

// "<kyv>/kyv_recrypt.journal": the record of a re-encryption run, which ends
// with the line "complete" once every file is under the new key.
inline constexpr std::string_view kRecryptJournal = "kyv_recrypt.journal";

// The group directory `name` beneath `dir` (kyv_cfg::open_group_subdir);
// none when nothing stands at its name. Any other failure, a link that leads
// nowhere included, is GroupDir naming it.
support::Result<std::optional<support::Dir>, Error> open_group_dir_if_present(const support::Dir& dir,
                                                                              std::string_view name);

// The current group directory "kyv" of the data directory; none when missing.
support::Result<std::optional<support::Dir>, Error> current_group_dir(const DataDir& data_dir);

// The group directory of a command ("kyv", or "kyv/new" with `new_group`);
// none when it (or "kyv") is missing.
support::Result<std::optional<support::Dir>, Error> group_dir(const DataDir& data_dir, bool new_group);

// tidy_group_dir on the group directory of a command, when it exists.
support::Result<void, Error> tidy_group_dir_of(const DataDir& data_dir, bool new_group);

// UseNewUnfinished while the key store's switch of groups (use-new) has
// begun and not finished (kyv_cfg::kGroupSwitchMarker): the groups must not
// change before it is.
support::Result<void, Error> refuse_while_use_new_unfinished(const DataDir& data_dir);

// RecryptUnfinished while the re-encryption journal exists and does not end
// with its "complete" line: the data is partly under each master key, and only
// kyv_recrypt can finish it. The journal is read as any file of the data
// directory: no link, a regular file, only its last bytes.
support::Result<void, Error> refuse_while_recrypt_unfinished(const support::Dir& kyv);

// Removes what killed runs left in a group directory and no live run can own:
// the temporary files of unfinished saves of kyv.toml and of the key files,
// and, when kyv.toml exists, an init marker. A directory that cannot be
// listed, a temporary that cannot be removed or a flush that fails is
// WriteFile naming the directory (the marker for the flush before its
// removal); a marker that cannot be removed stays, harmless beside kyv.toml.
support::Result<void, Error> tidy_group_dir(const support::Dir& group);

// The names in `group` that make it hold a key group: "kyv.toml" first when
// present, then every key file "<digits>.key" (also those that kyv.toml does
// not list), sorted.
support::Result<std::vector<std::string>, support::IoError> group_files_in(const support::Dir& group);

// True when `dir` has an entry `name` (a link counts; it is not followed).
bool has_entry(const support::Dir& dir, std::string_view name);

// Creates the empty file `name` in `dir` unless a regular file is there
// already, and flushes the directory, so that the file is on disk before
// anything that its presence explains.
support::Result<void, support::IoError> create_marker(const support::Dir& dir, std::string_view name);

}  // namespace kyv_mgr
