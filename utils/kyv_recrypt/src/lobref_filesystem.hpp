// Where the files of a lobref value lie under the server's storage directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
    enum class Kind { Glob };

    MatchError(std::filesystem::path path, support::IoError source)
        : ModuleError(Kind::Glob, std::move(path), std::move(source)) {}

    // Named after the pattern library's own type, without a member; its
    // cause is the field `error`.
    std::string debug() const override;
    std::string description() const override { return "GlobError"; }

private:
    friend ModuleError;
    static const Member kMembers[];
};

// The files of a value: the entries of the stem's directory whose names are
// begin with the stem's base name and "." (any characters may follow). The stem is
// taken literally (none of its characters works as a pattern). A directory that does
// not exist holds none; one that cannot be looked up is an error.
support::Result<std::vector<std::filesystem::path>, MatchError> find_files(const std::string& stem);

}  // namespace kyv_recrypt::lobref_filesystem
