#include "reencrypt_lobref.hpp"

#include <cerrno>
#include <optional>

#include "catalogs.hpp"
#include "error_util.hpp"

namespace kyv_recrypt {
namespace reencrypt_lobref {
namespace {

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

const Error::Members Error::kMembers = {
    {.name = "ReadFile", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "WriteFile", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "WrongFileLen", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "Reencrypt", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "LobrefSearchGet",
     .message =
         [](const Error& e) {
             return detail::with_cause(tr("lobref_search_get_error", {{"path", e.pattern_}}), *e.source());
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"pattern", support::quoted(e.pattern_)}};
     }},
    {.name = "Commit", .form = support::DebugForm::Tuple},
};

Error Error::file(reencrypt_file::Error source) {
    Error e(kind_of(source));
    e.file_ = std::make_shared<const reencrypt_file::Error>(std::move(source));
    return e;
}

support::Result<void, Error> commit(rewrite::Batch& batch, journal::Journal& journal) {
    std::optional<Error> first;
    auto r = batch.commit(journal, [&](const std::filesystem::path& path, rewrite::Failure failure) {
        first = Error::file(reencrypt_file::Error::from_failure(path, std::move(failure)));
        return false;
    });
    if (!r) {
        return support::unexpected(Error::commit(std::move(r).error()));
    }
    if (first) {
        return support::unexpected(std::move(*first));
    }
    return {};
}

}  // namespace reencrypt_lobref

support::Result<void, reencrypt_lobref::Error> ReencryptDatabaseLobrefs::reencrypt(
    kyv_crypto_plugin::Reencryptor& reencryptor, const DbInfo& database, journal::Journal& journal) const {
    rewrite::Copier copier;
    rewrite::Batch batch(copier.batch_files());
    auto r = reencrypt(reencryptor, database, journal, batch, copier);
    if (!r) {
        return r;
    }
    return reencrypt_lobref::commit(batch, journal);
}

support::Result<void, reencrypt_lobref::Error> ReencryptDatabaseLobrefs::reencrypt(
    kyv_crypto_plugin::Reencryptor& reencryptor, const DbInfo& database, journal::Journal& journal,
    rewrite::Batch& batch, rewrite::Copier& copier) const {
    using reencrypt_lobref::Error;
    // The copies made so far go in place before a failure ends the pass.
    const auto failing = [&](Error error) -> support::Result<void, Error> {
        if (auto r = reencrypt_lobref::commit(batch, journal); !r) {
            return r;
        }
        return support::unexpected(std::move(error));
    };
    using FileError = reencrypt_file::Error;
    for (const Uuid& uuid : database.lobrefs) {
        const std::string stem = lobref_filesystem::get_file_path_without_extension(storage_, oid_, uuid);
        const std::filesystem::path value_dir = std::filesystem::path(stem).parent_path();
        const auto search_failed = [&](support::IoError error) {
            return failing(
                Error::lobref_search_get(stem + ".*", lobref_filesystem::MatchError(value_dir, std::move(error))));
        };
        // The value's directory, reached below the storage directory
        // without following a link; only one that is not there holds none.
        const auto place = lobref_filesystem::value_place(oid_, uuid);
        const journal::FileKey dir_key{journal::Base::LobrefStorage, place.dir};
        auto opened = journal.places().open_dir(dir_key);
        if (!opened) {
            if (opened.error().code() == ENOENT || opened.error().code() == ENOTDIR) {
                continue;
            }
            return search_failed(std::move(opened).error());
        }
        const auto dir = std::make_shared<const support::Dir>(std::move(opened).value().known_as(value_dir));
        auto files = lobref_filesystem::find_files(*dir, place.base);
        if (!files) {
            return failing(Error::lobref_search_get(stem + ".*", std::move(files).error()));
        }
        for (const std::string& name : *files) {
            const journal::FileKey key = dir_key.child(name);
            if (journal.is_done(key) || batch.holds(key)) {
                continue;
            }
            const std::filesystem::path path = value_dir / name;
            auto source = rewrite::SourceFile::open(*dir, name);
            if (!source) {
                return failing(Error::file(FileError::read_file(path, std::move(source).error())));
            }
            const std::uint64_t len = source->size();
            if (len == 0) {
                continue;
            }
            if (len % 16 != 0) {
                return failing(Error::file(FileError::wrong_file_len(len, path)));
            }
            auto copy = rewrite::write_copy(
                dir, name, *source, kyv_crypto_plugin::kPageSize,
                [&](std::span<std::uint8_t> chunk, std::uint64_t offset) {
                    return reencryptor.reencrypt_lobref_block(chunk, uuid.bytes(), offset);
                },
                copier);
            if (!copy) {
                return failing(Error::file(FileError::from_failure(path, std::move(copy).error())));
            }
            batch.add(std::move(copy).value(), key);
            if (batch.full()) {
                if (auto r = reencrypt_lobref::commit(batch, journal); !r) {
                    return r;
                }
            }
        }
    }
    return {};
}

}  // namespace kyv_recrypt
