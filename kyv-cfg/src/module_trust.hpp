// Where a PKCS#11 module may be loaded from. Loading a module runs its code
// (its constructors run inside dlopen) with the rights of the program, and
// the module path comes from kyv.toml, which the data directory's owner
// writes, while the programs are often run as root. So a module is loaded
// only from a place that nobody but root and the user running the program
// could have filled or can change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyv_cfg/pkcs11_binding.hpp"
#include "support/result.hpp"

namespace kyv_cfg::pkcs11 {

// Where a module named by a bare file name is looked for: where the dynamic
// loader looks for a library of that name, as far as a module goes.
struct LibrarySearch {
    // The loader's configuration file, whose directories and `include` lines
    // ldconfig reads to build the loader's cache.
    std::filesystem::path config;
    // LD_LIBRARY_PATH, where the run takes it; searched first.
    std::optional<std::string> library_path;
    // The loader's built-in directories, searched last.
    std::vector<std::filesystem::path> system_directories;
};

// This system's: /etc/ld.so.conf; LD_LIBRARY_PATH only in a run that is not
// root's and not set-id (the loader ignores it in a set-id run, and a root
// run takes its modules from the system's directories alone); and
// /lib/<triplet>, /usr/lib/<triplet>, /lib, /usr/lib, where <triplet> is the
// multiarch name of the compiler's target, as CMake found it at build time
// (none where the compiler has none).
LibrarySearch system_library_search();

// The directories searched for a bare name, in order, each once: the
// absolute entries of library_path (an empty or relative entry, which would
// be the current directory, is left out); the absolute directories that the
// configuration file lists, with every file its `include` lines name (glob
// patterns, taken from the directory of the file that includes them when
// relative; matches in sorted order) read in place of the line; then the
// system directories. The reading is bounded: 8 levels of includes, 128
// files of at most 64 KiB each; a file that cannot be read is skipped, as
// ldconfig skips it.
std::vector<std::filesystem::path> library_directories(const LibrarySearch& search);

// The module file that `path` names. A path with a slash is that path as
// given (a relative one taken from the current directory), and so is an
// empty one. A bare file name is looked for in library_directories(search),
// never in the current directory: the first of them that holds an entry of
// that name (links followed) that is not a directory gives the file, else a
// LibraryLoading error "<name> is in none of the loader's library
// directories; give the module's absolute path". What is found still has to
// pass trusted_module_path.
support::Result<std::filesystem::path, BindingError> module_file(const std::filesystem::path& path,
                                                                 const LibrarySearch& search);
// The same with system_library_search(), which is only looked at for a bare
// file name.
support::Result<std::filesystem::path, BindingError> module_file(const std::filesystem::path& path);

// `path` (module_file's) with every link resolved (a relative path taken
// from the current directory), once it is shown to be a regular file that,
// like every directory above it up to "/", is owned by root or by the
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
