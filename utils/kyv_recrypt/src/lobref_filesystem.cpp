#include "lobref_filesystem.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "error_util.hpp"
#include "support/text.hpp"

namespace kyv_recrypt::lobref_filesystem {

std::string get_file_path_without_extension(const std::filesystem::path& storage, std::uint32_t oid, const Uuid& uuid) {
    std::string stem = storage.native() + "/" + std::to_string(oid);
    const auto bytes = uuid.bytes();
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char level[8];
        static_cast<void>(std::snprintf(level, sizeof level, "/%02x%02x", static_cast<unsigned>(bytes[i]),
                                        static_cast<unsigned>(bytes[i + 1])));
        stem += level;
    }
    return stem;
}

const MatchError::Member MatchError::kMembers[] = {
    {.name = "GlobError",
     .message =
         [](const MatchError& e) {
             return "attempting to read `" + support::lossy_path(*e.path()) +
                    "` resulted in an error: " + detail::cause_text(*e.source());
         }},
};

std::string MatchError::debug() const {
    return support::debug_struct("GlobError", {{"path", support::debug_path(*path())}, {"error", source()->debug()}});
}

support::Result<std::vector<std::filesystem::path>, MatchError> find_files(const std::string& stem) {
    const std::filesystem::path stem_path(stem);
    const std::filesystem::path dir = stem_path.parent_path();
    const std::string prefix = stem_path.filename().string() + ".";
    std::vector<std::filesystem::path> found;

    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0) {
        // Only a directory that is not there holds none of the files.
        if (errno == ENOENT || errno == ENOTDIR) {
            return found;
        }
        return support::unexpected(MatchError(dir, support::IoError::last()));
    }
    if (!S_ISDIR(status.st_mode)) {
        return found;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) {
        return support::unexpected(MatchError(dir, support::IoError::last()));
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return support::unexpected(MatchError(dir, support::IoError::last()));
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name.starts_with(prefix)) {
            found.push_back(dir / std::string(name));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace kyv_recrypt::lobref_filesystem
