// What the writing runs of kyv_mgr find in a key group directory before they
// change it: leftovers of killed runs, an unfinished use-new, and the files
// that make a directory hold a key group. Every function here is called with
// the data directory's exclusive lock held, so no other run is changing the
// directories at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_mgr {

// "<kyv>/.use-new.pending": while it exists, a use-new has begun to change the
// current group directory and must be run again to finish. It holds the
// kyv.toml text of the group that is becoming current.
std::filesystem::path use_new_marker(const std::filesystem::path& data_dir);

// "<group>/.kyv-init.pending": while it exists without a kyv.toml beside it,
// the key file 0.key in that directory was written by an init that did not
// finish, and a new init may replace it.
std::filesystem::path init_marker(const std::filesystem::path& kyv_dir);

// UseNewUnfinished while use_new_marker exists: the groups must not change
// before that run is finished.
support::Result<void, Error> refuse_while_use_new_unfinished(const std::filesystem::path& data_dir);

// Removes what killed runs left in a group directory and no live run can own:
// the temporary files of unfinished saves of kyv.toml and, when kyv.toml
// exists, an init marker. Best effort: a directory that cannot be read is
// reported by the steps that follow.
void tidy_group_dir(const std::filesystem::path& kyv_dir);

// The names in `kyv_dir` that make it hold a key group: "kyv.toml" first when
// present, then every key file "<digits>.key" (also those that kyv.toml does
// not list), sorted. Empty for a missing or empty directory.
support::Result<std::vector<std::string>, support::IoError> group_files_in(const std::filesystem::path& kyv_dir);

// Creates an empty file and flushes its directory, so that the file is on
// disk before anything that its presence explains.
support::Result<void, support::IoError> create_marker(const std::filesystem::path& path);

}  // namespace kyv_mgr
