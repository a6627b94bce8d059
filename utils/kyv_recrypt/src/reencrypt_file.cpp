#include "reencrypt_file.hpp"

#include "catalogs.hpp"
#include "error_util.hpp"

namespace kyv_recrypt {
namespace reencrypt_file {
namespace {

constexpr std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::ReadFile: return "ReadFile";
        case Error::Kind::WriteFile: return "WriteFile";
        case Error::Kind::WrongFileLen: return "WrongFileLen";
        case Error::Kind::Reencrypt: return "Reencrypt";
    }
    return "";
}

}  // namespace

Error Error::read_file(std::filesystem::path path, support::IoError source) {
    return Error(Kind::ReadFile, std::move(path), std::make_shared<support::IoError>(std::move(source)));
}

Error Error::write_file(std::filesystem::path path, support::IoError source) {
    return Error(Kind::WriteFile, std::move(path), std::make_shared<support::IoError>(std::move(source)));
}

Error Error::wrong_file_len(std::uint64_t len, std::filesystem::path path) {
    return Error(Kind::WrongFileLen, std::move(path), nullptr, len);
}

Error Error::reencrypt(std::filesystem::path path) { return Error(Kind::Reencrypt, std::move(path), nullptr); }

Error Error::from_failure(std::filesystem::path path, rewrite::Failure failure) {
    switch (failure.kind) {
        case rewrite::Failure::Kind::Read: return read_file(std::move(path), std::move(*failure.cause));
        case rewrite::Failure::Kind::Write: return write_file(std::move(path), std::move(*failure.cause));
        case rewrite::Failure::Kind::Transform: break;
    }
    return reencrypt(std::move(path));
}

std::string Error::message() const {
    auto args = detail::path_args(path_);
    switch (kind_) {
        case Kind::ReadFile: return detail::with_cause(tr("read_file_err", args), *source_);
        case Kind::WriteFile: return detail::with_cause(tr("write_file_err", args), *source_);
        case Kind::WrongFileLen: args.set("len", len_); return tr("wrong_file_len", args);
        case Kind::Reencrypt: return tr("reencrypt_err", args);
    }
    return {};
}

std::string Error::description() const { return "Error :: " + std::string(kind_name(kind_)); }

std::string Error::debug() const {
    switch (kind_) {
        case Kind::ReadFile:
        case Kind::WriteFile:
            return detail::debug_struct(kind_name(kind_),
                                        {{"path", detail::debug_path(path_)}, {"source", source_->debug()}});
        case Kind::WrongFileLen:
            return detail::debug_struct(kind_name(kind_),
                                        {{"len", std::to_string(len_)}, {"path", detail::debug_path(path_)}});
        case Kind::Reencrypt: break;
    }
    return detail::debug_struct(kind_name(kind_), {{"path", detail::debug_path(path_)}});
}

}  // namespace reencrypt_file

support::Result<std::optional<ReencryptFile>, reencrypt_file::Error> ReencryptFile::open(std::filesystem::path path,
                                                                                          std::uint32_t oid,
                                                                                          std::uint32_t segno) {
    using reencrypt_file::Error;
    auto source = rewrite::SourceFile::open(path);
    if (!source) return support::unexpected(Error::read_file(std::move(path), std::move(source).error()));
    const std::uint64_t len = source->size();
    if (len == 0) return std::optional<ReencryptFile>();
    if (len % 16 != 0) return support::unexpected(Error::wrong_file_len(len, std::move(path)));
    if (len % page_size != 0) return support::unexpected(Error::reencrypt(std::move(path)));
    return std::optional<ReencryptFile>(ReencryptFile(std::move(source).value(), std::move(path), oid, segno));
}

support::Result<rewrite::Replacement, reencrypt_file::Error> ReencryptFile::reencrypt(
    kyv_crypto_plugin::Reencryptor& reencryptor, rewrite::Copier& copier) const {
    const std::uint64_t first_block = std::uint64_t{segno_} * pages_per_segment;
    const std::uint32_t file = oid_;
    auto copy = rewrite::write_copy(
        path_, source_, page_size, [&](std::span<std::uint8_t> chunk, std::uint64_t offset) {
            const auto page = kyv_crypto_plugin::block_slice_to_array_mut(chunk);
            return page.has_value() && reencryptor.reencrypt_db_block(*page, file, first_block + offset / page_size);
        },
        copier);
    if (!copy) return support::unexpected(reencrypt_file::Error::from_failure(path_, std::move(copy).error()));
    return std::move(copy).value();
}

}  // namespace kyv_recrypt
