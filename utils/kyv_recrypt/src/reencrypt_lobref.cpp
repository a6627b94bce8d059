#include "reencrypt_lobref.hpp"

#include <optional>

#include "catalogs.hpp"
#include "error_util.hpp"

namespace kyv_recrypt {
namespace reencrypt_lobref {
namespace {

constexpr std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::ReadFile: return "ReadFile";
        case Error::Kind::WriteFile: return "WriteFile";
        case Error::Kind::WrongFileLen: return "WrongFileLen";
        case Error::Kind::Reencrypt: return "Reencrypt";
        case Error::Kind::LobrefSearchGet: return "LobrefSearchGet";
        case Error::Kind::Commit: return "Commit";
    }
    return "";
}

Error::Kind kind_of(const reencrypt_file::Error& error) {
    switch (error.kind()) {
        case reencrypt_file::Error::Kind::ReadFile: return Error::Kind::ReadFile;
        case reencrypt_file::Error::Kind::WriteFile: return Error::Kind::WriteFile;
        case reencrypt_file::Error::Kind::WrongFileLen: return Error::Kind::WrongFileLen;
        case reencrypt_file::Error::Kind::Reencrypt: break;
    }
    return Error::Kind::Reencrypt;
}

}  // namespace

Error Error::file(reencrypt_file::Error source) {
    const Kind kind = kind_of(source);
    return Error(kind, std::make_shared<reencrypt_file::Error>(std::move(source)));
}

Error Error::lobref_search_get(std::string pattern, lobref_filesystem::MatchError source) {
    return Error(Kind::LobrefSearchGet, std::make_shared<lobref_filesystem::MatchError>(std::move(source)),
                 std::move(pattern));
}

Error Error::commit(rewrite::CommitError source) {
    return Error(Kind::Commit, std::make_shared<rewrite::CommitError>(std::move(source)));
}

std::string Error::message() const {
    if (kind_ == Kind::LobrefSearchGet) {
        return detail::with_cause(tr("lobref_search_get_error", {{"path", pattern_}}), *inner_);
    }
    return inner_->message();
}

const support::Error* Error::source() const {
    if (kind_ == Kind::LobrefSearchGet || kind_ == Kind::Commit) return inner_.get();
    return inner_->source();
}

std::string Error::description() const { return "Error :: " + std::string(kind_name(kind_)); }

std::string Error::debug() const {
    if (kind_ == Kind::LobrefSearchGet) {
        return detail::debug_struct("LobrefSearchGet",
                                    {{"pattern", support::quoted(pattern_)}, {"source", inner_->debug()}});
    }
    if (kind_ == Kind::Commit) return "Commit(" + inner_->debug() + ")";
    return inner_->debug();
}

support::Result<void, Error> commit(rewrite::Batch& batch, journal::Journal& journal) {
    std::optional<Error> first;
    auto r = batch.commit(journal, [&](const std::filesystem::path& path, rewrite::Failure failure) {
        first = Error::file(reencrypt_file::Error::from_failure(path, std::move(failure)));
        return false;
    });
    if (!r) return support::unexpected(Error::commit(std::move(r).error()));
    if (first) return support::unexpected(std::move(*first));
    return {};
}

}  // namespace reencrypt_lobref

support::Result<void, reencrypt_lobref::Error> ReencryptDatabaseLobrefs::reencrypt(
    kyv_crypto_plugin::Reencryptor& reencryptor, const DbInfo& database, journal::Journal& journal) const {
    rewrite::Batch batch;
    rewrite::Copier copier;
    auto r = reencrypt(reencryptor, database, journal, batch, copier);
    if (!r) return r;
    return reencrypt_lobref::commit(batch, journal);
}

support::Result<void, reencrypt_lobref::Error> ReencryptDatabaseLobrefs::reencrypt(
    kyv_crypto_plugin::Reencryptor& reencryptor, const DbInfo& database, journal::Journal& journal,
    rewrite::Batch& batch, rewrite::Copier& copier) const {
    using reencrypt_lobref::Error;
    // The copies made so far go in place before a failure ends the pass.
    const auto failing = [&](Error error) -> support::Result<void, Error> {
        if (auto r = reencrypt_lobref::commit(batch, journal); !r) return r;
        return support::unexpected(std::move(error));
    };
    using FileError = reencrypt_file::Error;
    for (const Uuid& uuid : database.lobrefs) {
        const std::string stem = lobref_filesystem::get_file_path_without_extension(storage_, oid_, uuid);
        auto files = lobref_filesystem::find_files(stem);
        if (!files) return failing(Error::lobref_search_get(stem + ".*", std::move(files).error()));
        if (files->empty()) continue;

        // How the journal names the value's files.
        auto dir = journal.places().key(files->front().parent_path());
        if (!dir) {
            return failing(Error::lobref_search_get(
                stem + ".*", lobref_filesystem::MatchError(files->front().parent_path(), std::move(dir).error())));
        }
        for (const std::filesystem::path& path : *files) {
            const journal::FileKey key = dir->child(path.filename().native());
            if (journal.is_done(key) || batch.holds(key)) continue;
            auto source = rewrite::SourceFile::open(path);
            if (!source) return failing(Error::file(FileError::read_file(path, std::move(source).error())));
            const std::uint64_t len = source->size();
            if (len == 0) continue;
            if (len % 16 != 0) return failing(Error::file(FileError::wrong_file_len(len, path)));
            auto copy = rewrite::write_copy(path, *source, kyv_crypto_plugin::kPageSize,
                                            [&](std::span<std::uint8_t> chunk, std::uint64_t offset) {
                                                return reencryptor.reencrypt_lobref_block(chunk, uuid.bytes(), offset);
                                            },
                                            copier);
            if (!copy) return failing(Error::file(FileError::from_failure(path, std::move(copy).error())));
            batch.add(std::move(copy).value(), key);
            if (batch.full()) {
                if (auto r = reencrypt_lobref::commit(batch, journal); !r) return r;
            }
        }
    }
    return {};
}

}  // namespace kyv_recrypt
