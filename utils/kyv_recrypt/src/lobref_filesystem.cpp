/*
 * Maps a lobref value's database oid and UUID to the path stem of its files, and lists the files
 * in a directory that carry that stem. value_place gets its result from
 * get_file_path_without_extension by passing an empty storage path, so the stem starts with "/".
 * relative_path then strips that "/", and the stem splits into its directory and its base name.
 */
#include "lobref_filesystem.hpp"

#include <algorithm>
#include <cstdio>

#include "error_util.hpp"
#include "support/text.hpp"

namespace kyv_recrypt::lobref_filesystem {

std::string get_file_path_without_extension(const std::filesystem::path& storage, std::uint32_t oid, const Uuid& uuid) {
    std::string stem = storage.native() + "/" + std::to_string(oid);
    const auto bytes = uuid.bytes();
    // The loop steps two bytes at a time, so 16 bytes give 8 levels; for example, the bytes 0x0a
    // and 0xff give "/0aff".
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Eight chars fit "/", four hex digits and the terminator, so snprintf never truncates the
        // level.
        char level[8];
        static_cast<void>(std::snprintf(level, sizeof level, "/%02x%02x", static_cast<unsigned>(bytes[i]),
                                        static_cast<unsigned>(bytes[i + 1])));
        stem += level;
    }
    return stem;
}

const MatchError::Members MatchError::kMembers = {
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

ValuePlace value_place(std::uint32_t oid, const Uuid& uuid) {
    // For example, oid 5 gives "/5/<7 levels>/<last level>"; the directory becomes "5/<7 levels>"
    // and the base becomes the last four digits.
    const std::filesystem::path stem = get_file_path_without_extension("", oid, uuid);
    return ValuePlace{stem.parent_path().relative_path(), stem.filename()};
}

support::Result<std::vector<std::string>, MatchError> find_files(const support::Dir& dir, const std::string& base) {
    auto names = dir.names();
    if (!names) {
        return support::unexpected(MatchError(dir.path(), std::move(names).error()));
    }
    // The added "." means a name that merely extends the base, such as base plus "x", does not
    // match. The sort gives the caller the files in name order.
    const std::string prefix = base + ".";
    std::erase_if(*names, [&](const std::string& name) { return !name.starts_with(prefix); });
    std::sort(names->begin(), names->end());
    return std::move(names).value();
}

}  // namespace kyv_recrypt::lobref_filesystem
