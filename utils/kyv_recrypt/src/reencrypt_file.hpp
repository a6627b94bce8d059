// Re-encryption of one relation data file, page by page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_crypto/kyv_crypto_plugin.hpp"
#include "rewrite.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

namespace reencrypt_file {

// The failures of rewriting one file; the lobref files share them.
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        ReadFile,      // path, source: I/O error
        WriteFile,     // path, source: I/O error
        WrongFileLen,  // len, path
        Reencrypt,     // path
    };

    static Error read_file(std::filesystem::path path, support::IoError source) {
        return Error(Kind::ReadFile, std::move(path), std::move(source));
    }
    static Error write_file(std::filesystem::path path, support::IoError source) {
        return Error(Kind::WriteFile, std::move(path), std::move(source));
    }
    static Error wrong_file_len(std::uint64_t len, std::filesystem::path path) {
        Error e(Kind::WrongFileLen);
        e.len_ = len;
        e.len_path_ = std::move(path);
        return e;
    }
    static Error reencrypt(std::filesystem::path path) { return Error(Kind::Reencrypt, std::move(path)); }
    // The error of a copy that could not be made.
    static Error from_failure(std::filesystem::path path, rewrite::Failure failure);

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    // WrongFileLen shows its length before the path, so it keeps the path
    // among its own fields.
    std::uint64_t len_ = 0;
    std::filesystem::path len_path_;
};

}  // namespace reencrypt_file

inline constexpr std::uint64_t kPageSize = kyv_crypto_plugin::kPageSize;
// Pages of one 1 GiB segment file.
inline constexpr std::uint64_t kPagesPerSegment = 131072;

// One data file being rewritten.
class ReencryptFile {
public:
    // Opens the file `name` of `dir`: nothing for an empty file; WrongFileLen
    // for a length that is not a multiple of 16, Reencrypt for one that is
    // not a multiple of 8192; ReadFile when it cannot be opened for reading
    // and writing or is no regular file.
    static support::Result<std::optional<ReencryptFile>, reencrypt_file::Error> open(rewrite::DirectoryRef dir,
                                                                                     std::string name,
                                                                                     std::uint32_t oid,
                                                                                     std::uint32_t segno);

    // Starts the re-encrypted copy (every page through reencrypt_db_block
    // with the file node and its block number, segno × 131072 for the first)
    // through `copier`, which takes the file over. Should the copy fail, the
    // file is unchanged and no copy is left; Error::from_failure words why.
    rewrite::Copier::Pending reencrypt(const kyv_crypto_plugin::Reencryptor& reencryptor, rewrite::Copier& copier) &&;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint32_t oid() const noexcept { return oid_; }
    std::uint32_t segno() const noexcept { return segno_; }

private:
    ReencryptFile(rewrite::SourceFile source, rewrite::DirectoryRef dir, std::string name, std::uint32_t oid,
                  std::uint32_t segno)
        : source_(std::move(source)),
          dir_(std::move(dir)),
          name_(std::move(name)),
          path_(*dir_ / name_),
          oid_(oid),
          segno_(segno) {}

    rewrite::SourceFile source_;
    rewrite::DirectoryRef dir_;
    std::string name_;
    std::filesystem::path path_;
    std::uint32_t oid_;
    std::uint32_t segno_;
};

}  // namespace kyv_recrypt
