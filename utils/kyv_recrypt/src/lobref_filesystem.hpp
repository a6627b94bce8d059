// Where the files of a lobref value lie under the server's storage directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/result.hpp"
#include "uuid.hpp"

namespace kyv_recrypt::lobref_filesystem {

// "<storage>/<database oid>/" and the UUID's 16 bytes in pairs as 8 path
// levels of 4 lower-case hexadecimal digits; the last level is the files' base name.
std::string get_file_path_without_extension(const std::filesystem::path& storage, std::uint32_t oid,
                                            const Uuid& uuid);

// A directory of the search that could not be read.
class MatchError final : public support::Error {
public:
    MatchError(std::filesystem::path path, support::IoError source) : path_(std::move(path)), source_(std::move(source)) {}

    // "attempting to read `<path>` resulted in an error: " and the system error.
    std::string message() const override;
    const support::Error* source() const override { return &source_; }
    std::string debug() const override;
    std::string description() const override { return "GlobError"; }

private:
    std::filesystem::path path_;
    support::IoError source_;
};

// The files of a value: the entries of the stem's directory whose names are
// begin with the stem's base name and "." (any characters may follow). The stem is
// taken literally (none of its characters works as a pattern). A directory that does
// not exist holds none; one that cannot be looked up is an error.
support::Result<std::vector<std::filesystem::path>, MatchError> find_files(const std::string& stem);

}  // namespace kyv_recrypt::lobref_filesystem
