// Where the files of a lobref value lie under the server's storage directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/dir.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "uuid.hpp"

namespace kyv_recrypt::lobref_filesystem {

// "<storage>/<database oid>/" and the UUID's 16 bytes in pairs as 8 path
// levels of 4 lower-case hexadecimal digits; the last level is the files' base name.
std::string get_file_path_without_extension(const std::filesystem::path& storage, std::uint32_t oid, const Uuid& uuid);

// A directory of the search that could not be read: "attempting to read
// `<path>` resulted in an error: " and the system error.
class MatchError final : public support::ModuleError<MatchError> {
public:
    static constexpr std::string_view kTypeName = "GlobError";
    enum class Kind { GlobError };

    MatchError(std::filesystem::path path, support::IoError source)
        : ModuleError(Kind::GlobError, std::move(path), std::move(source)) {}

    // Named after the pattern library's own type, without a member; its
    // cause is the field `error`.
    std::string debug() const override;
    std::string description() const override { return "GlobError"; }

private:
    friend ModuleError;
    static const Members kMembers;
};

// Where a value's files lie below the storage directory: the directory
// "<database oid>/" and the first 7 levels, and the last level, the files'
// base name.
struct ValuePlace {
    std::filesystem::path dir;
    std::string base;
};
ValuePlace value_place(std::uint32_t oid, const Uuid& uuid);

// The files of a value in its directory `dir` (named by its path in errors):
// the entries whose names begin with `base` and "." (any characters may
// follow), in order. The base is taken literally (none of its characters
// works as a pattern).
support::Result<std::vector<std::string>, MatchError> find_files(const support::Dir& dir, const std::string& base);

}  // namespace kyv_recrypt::lobref_filesystem
