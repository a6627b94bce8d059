/*
 * Checks one relation data file and hands it to the copier for a page-by-page re-encrypted copy,
 * and maps copy failures onto this module's error members. ReencryptFile::open opens the file
 * through rewrite::SourceFile and rejects lengths that are not whole pages before any copy exists.
 * reencrypt then moves the source, directory and name into copier.start, so it runs on an rvalue
 * and leaves the object spent. Each page the copier passes goes to reencrypt_db_block, numbered
 * from the segment's first block.
 */
#include "reencrypt_file.hpp"

#include "catalogs.hpp"
#include "error_util.hpp"

namespace kyv_recrypt {
namespace reencrypt_file {

const Error::Members Error::kMembers = {
    {.name = "ReadFile", .message = detail::catalog_message<"read_file_err">, .form = support::DebugForm::Struct},
    {.name = "WriteFile", .message = detail::catalog_message<"write_file_err">, .form = support::DebugForm::Struct},
    {.name = "WrongFileLen",
     .message =
         [](const Error& e) {
             // The path comes from len_path_ because wrong_file_len builds the error from its kind
             // alone, with no base path.
             auto args = detail::path_args(e.len_path_);
             args.set("len", e.len_);
             return tr("wrong_file_len", args);
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"len", std::to_string(e.len_)}, {"path", support::debug_path(e.len_path_)}};
     }},
    {.name = "Reencrypt", .message = detail::catalog_message<"reencrypt_err">, .form = support::DebugForm::Struct},
};

Error Error::from_failure(std::filesystem::path path, rewrite::Failure failure) {
    // Reads and writes carry their cause; a refused transform has none.
    if (failure.cause) {
        // A Read or Write failure without a cause falls through to Reencrypt, as every Transform
        // failure does.
        switch (failure.kind) {
            case rewrite::Failure::Kind::Read: return read_file(std::move(path), std::move(*failure.cause));
            case rewrite::Failure::Kind::Write: return write_file(std::move(path), std::move(*failure.cause));
            case rewrite::Failure::Kind::Transform: break;
        }
    }
    return reencrypt(std::move(path));
}

}  // namespace reencrypt_file

support::Result<std::optional<ReencryptFile>, reencrypt_file::Error> ReencryptFile::open(rewrite::DirectoryRef dir,
                                                                                         std::string name,
                                                                                         std::uint32_t oid,
                                                                                         std::uint32_t segno) {
    using reencrypt_file::Error;
    std::filesystem::path path = *dir / name;
    auto source = rewrite::SourceFile::open(*dir, name);
    if (!source) {
        return support::unexpected(Error::read_file(std::move(path), std::move(source).error()));
    }
    // Zero is tested before the remainders, so an empty file is skipped, not rejected. With
    // 8192-byte pages, a 100-byte file fails as WrongFileLen and a 4096-byte one as Reencrypt.
    const std::uint64_t len = source->size();
    if (len == 0) {
        return std::optional<ReencryptFile>();
    }
    if (len % 16 != 0) {
        return support::unexpected(Error::wrong_file_len(len, std::move(path)));
    }
    if (len % kPageSize != 0) {
        return support::unexpected(Error::reencrypt(std::move(path)));
    }
    return std::optional<ReencryptFile>(
        ReencryptFile(std::move(source).value(), std::move(dir), std::move(name), oid, segno));
}

rewrite::Copier::Pending ReencryptFile::reencrypt(const kyv_crypto_plugin::Reencryptor& reencryptor,
                                                  rewrite::Copier& copier) && {
    // Widened before the multiply: segno 40000 gives 40000 × 131072 = 5242880000, past 32 bits.
    // For segno 2, the first page is block 262144.
    const std::uint64_t first_block = std::uint64_t{segno_} * kPagesPerSegment;
    const std::uint32_t file = oid_;
    return copier.start(dir_, name_, std::move(source_), kPageSize,
                        [&reencryptor, file, first_block](std::span<std::uint8_t> chunk, std::uint64_t offset) {
                            // A chunk that is not exactly one page yields no array, so the
                            // transform returns false and write_copy reports a Transform failure.
                            const auto page = kyv_crypto_plugin::block_slice_to_array_mut(chunk);
                            // offset / kPageSize is the page index in this file, so offset 16384
                            // becomes block first_block + 2.
                            return page.has_value() &&
                                   reencryptor.reencrypt_db_block(*page, file, first_block + offset / kPageSize);
                        });
}

}  // namespace kyv_recrypt
