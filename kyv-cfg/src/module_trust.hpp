// Where a PKCS#11 module may be loaded from. Loading a module runs its code
// (its constructors run inside dlopen) with the rights of the program, and
// the module path comes from kyv.toml, which the data directory's owner
// writes, while the programs are often run as root. So a module is loaded
// only from a place that nobody but root and the user running the program
// could have filled or can change.
#pragma once

#include <filesystem>

#include "kyv_cfg/pkcs11_binding.hpp"
#include "support/result.hpp"

namespace kyv_cfg::pkcs11 {

// `path` with every link resolved (a relative path, also a bare file name,
// taken from the current directory), once it is shown to be a regular file
// that, like every directory above it up to "/", is owned by root or by the
// effective user of this process and is not writable by group or others. A
// directory writable by group or others passes only when it has the sticky
// bit and root owns it (as /tmp): nobody else can then rename or remove the
// entries of the trusted owners in it.
//
// The walk goes down from "/" through descriptors, never following a link,
// and checks each directory before it opens the next name in it; as nobody
// else can change a directory that passed, nobody else can change what the
// returned path leads to after the check either.
//
// Else a LibraryLoading error whose text names the path at fault and why:
// "<path> is owned by uid N, not by root", "<path> is writable by group or
// others", "<path> is not a regular file", or the system's error.
support::Result<std::filesystem::path, BindingError> trusted_module_path(const std::filesystem::path& path);

}  // namespace kyv_cfg::pkcs11
