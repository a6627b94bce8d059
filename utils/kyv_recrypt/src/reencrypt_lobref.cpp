/*
 * Re-encrypts every file of a database's lobref values. LobrefPass opens each value's directory
 * through the journal, finds its files, and keeps copies in flight up to copier.window(). It takes
 * finished copies oldest first into the batch and commits the batch through the journal whenever
 * it is full. Errors of one file are wrapped so they read as the file error itself; search and
 * commit failures have their own members. Control runs value → start_files → start_file, with
 * finish_oldest retiring copies. The first failure goes through failing, which settles pending
 * copies and commits them before returning the error.
 */
#include "reencrypt_lobref.hpp"

#include <cerrno>
#include <optional>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "in_flight.hpp"

namespace kyv_recrypt {
namespace reencrypt_lobref {
namespace {

// Each file kind maps to the lobref kind of the same name; a value outside the four named ones
// also ends at the final Reencrypt.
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

// The four file members take their text from the wrapped file error; Commit sets no message or
// fields of its own.
const Error::Members Error::kMembers = {
    {.name = "ReadFile", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "WriteFile", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "WrongFileLen", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "Reencrypt", .message = [](const Error& e) { return e.file_->message(); }},
    {.name = "LobrefSearchGet",
     .message =
         [](const Error& e) {
             // The pattern is the value's stem plus ".*", and the MatchError source is appended as
             // the cause.
             return detail::with_cause(tr("lobref_search_get_error", {{"path", e.pattern_}}), *e.source());
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"pattern", support::quoted(e.pattern_)}};
     }},
    {.name = "Commit", .form = support::DebugForm::Tuple},
};

// Only the kind goes to the constructor; the file error is held in a shared pointer, so copies of
// this Error share it.
Error Error::file(reencrypt_file::Error source) {
    Error e(kind_of(source));
    e.file_ = std::make_shared<const reencrypt_file::Error>(std::move(source));
    return e;
}

support::Result<void, Error> commit(rewrite::Batch& batch, journal::Journal& journal) {
    std::optional<Error> first;
    // Returning false makes batch.commit drop the first copy that failed to flush and every copy
    // after it; only the copies kept before it are recorded and renamed.
    auto r = batch.commit(journal, [&](const std::filesystem::path& path, rewrite::Failure failure) {
        first = Error::file(reencrypt_file::Error::from_failure(path, std::move(failure)));
        return false;
    });
    // A journal or rename failure of the commit itself wins over the recorded file failure.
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
    const kyv_crypto_plugin::Reencryptor& reencryptor, const DbInfo& database, journal::Journal& journal) const {
    // A self-contained pass: its own copier, and a batch sized by copier.batch_files().
    rewrite::Copier copier;
    rewrite::Batch batch(copier.batch_files());
    auto r = reencrypt(reencryptor, database, journal, batch, copier);
    // On failure the batch is not committed here; the pass's failure paths have already committed
    // or emptied it.
    if (!r) {
        return r;
    }
    return reencrypt_lobref::commit(batch, journal);
}

namespace {

using reencrypt_lobref::Error;
using Result = support::Result<void, Error>;

// The lobref pass over one database: the files of its values are rewritten
// through the copier, several in flight at once, and dealt with in the order
// they were found (see InFlight). The first failure ends the pass, after the
// copies made before it are put in place.
class LobrefPass {
public:
    LobrefPass(const kyv_crypto_plugin::Reencryptor& reencryptor, journal::Journal& journal, rewrite::Batch& batch,
               rewrite::Copier& copier)
        : reencryptor_(reencryptor), journal_(journal), batch_(batch), copier_(copier), in_flight_(copier.window()) {}

    // The files of the value `uuid` of database `oid` below `storage`.
    Result value(const std::filesystem::path& storage, std::uint32_t oid, const Uuid& uuid);
    // Deals with every file in flight.
    Result finish();

private:
    Result start_files(const rewrite::DirectoryRef& dir, const journal::FileKey& dir_key,
                       const std::vector<std::string>& names, const Uuid& uuid);
    InFlight::Start start_file(const rewrite::DirectoryRef& dir, const std::string& name, const Uuid& uuid);
    Result finish_oldest();
    // Puts the copies made so far in place, then returns `error`.
    Result failing(Error error);

    // Held by reference: the pass must not outlive the reencryptor, journal, batch or copier it
    // was built with.
    const kyv_crypto_plugin::Reencryptor& reencryptor_;
    journal::Journal& journal_;
    rewrite::Batch& batch_;
    rewrite::Copier& copier_;
    InFlight in_flight_;
};

Result LobrefPass::value(const std::filesystem::path& storage, std::uint32_t oid, const Uuid& uuid) {
    const std::string stem = lobref_filesystem::get_file_path_without_extension(storage, oid, uuid);
    const std::filesystem::path value_dir = std::filesystem::path(stem).parent_path();
    // Search failures go through failing, so copies started for earlier values are still put in
    // place.
    const auto search_failed = [&](support::IoError error) {
        return failing(
            Error::lobref_search_get(stem + ".*", lobref_filesystem::MatchError(value_dir, std::move(error))));
    };
    // The value's directory, reached below the storage directory without
    // following a link; only one that is not there holds none.
    const auto place = lobref_filesystem::value_place(oid, uuid);
    // Each file's journal key is derived from this directory key with child(name).
    const journal::FileKey dir_key{journal::Base::LobrefStorage, place.dir};
    auto opened = journal_.places().open_dir(dir_key);
    if (!opened) {
        // A missing directory, or a path component that is not a directory, means the value has no
        // files, so this is not an error.
        if (opened.error().code() == ENOENT || opened.error().code() == ENOTDIR) {
            return {};
        }
        return search_failed(std::move(opened).error());
    }
    // known_as gives the directory value_dir as its path, so paths built as *dir / name name the
    // file under it.
    const auto dir = std::make_shared<const support::Dir>(std::move(opened).value().known_as(value_dir));
    auto files = lobref_filesystem::find_files(*dir, place.base);
    if (!files) {
        return failing(Error::lobref_search_get(stem + ".*", std::move(files).error()));
    }
    return start_files(dir, dir_key, *files, uuid);
}

Result LobrefPass::start_files(const rewrite::DirectoryRef& dir, const journal::FileKey& dir_key,
                               const std::vector<std::string>& names, const Uuid& uuid) {
    for (const std::string& name : names) {
        journal::FileKey key = dir_key.child(name);
        // Skips files the journal records as done, files awaiting commit, and files already in
        // flight, so a repeated uuid starts no second copy.
        if (journal_.is_done(key) || batch_.holds(key) || in_flight_.holds(key)) {
            continue;
        }
        // make_room may retire the oldest copy to free a slot; a failure there ends the loop with
        // that error.
        if (auto r = in_flight_.make_room([this] { return finish_oldest(); }); !r) {
            return r;
        }
        // The start result, whether a copy, nothing for an empty file, or an error, is queued as
        // is; an error surfaces only when its turn comes in finish_oldest.
        in_flight_.push(std::move(key), *dir / name, start_file(dir, name, uuid));
    }
    return {};
}

InFlight::Start LobrefPass::start_file(const rewrite::DirectoryRef& dir, const std::string& name, const Uuid& uuid) {
    using FileError = reencrypt_file::Error;
    auto source = rewrite::SourceFile::open(*dir, name);
    if (!source) {
        return support::unexpected(FileError::read_file(*dir / name, std::move(source).error()));
    }
    const std::uint64_t len = source->size();
    // An empty file starts no copy; finish_oldest later sees the empty optional and adds nothing
    // to the batch.
    if (len == 0) {
        return std::optional<rewrite::Copier::Pending>();
    }
    // Unlike ReencryptFile::open, there is no page-multiple test here: lobref files need only be a
    // multiple of 16 bytes.
    if (len % 16 != 0) {
        return support::unexpected(FileError::wrong_file_len(len, *dir / name));
    }
    return std::optional<rewrite::Copier::Pending>(
        copier_.start(dir, name, std::move(source).value(), kyv_crypto_plugin::kPageSize,
                      [&reencryptor = reencryptor_, uuid](std::span<std::uint8_t> chunk, std::uint64_t offset) {
                          // uuid is captured by value and the reencryptor by reference; offset is
                          // the chunk's byte offset in the file, and a chunk may be shorter than
                          // kPageSize.
                          return reencryptor.reencrypt_lobref_block(chunk, uuid.bytes(), offset);
                      }));
}

Result LobrefPass::finish_oldest() {
    InFlight::Finished file = in_flight_.pop();
    // A file that failed to start or to copy cancels the files queued after it, then fails the
    // pass through failing.
    if (!file.outcome) {
        // The files after it are not rewritten.
        in_flight_.cancel();
        return failing(Error::file(std::move(file.outcome).error()));
    }
    std::optional<rewrite::Replacement>& copy = *file.outcome;
    if (!copy) {
        return {};
    }
    batch_.add(std::move(*copy), std::move(file.key));
    // A full batch is committed at once, so the next copies start an empty one.
    return batch_.full() ? reencrypt_lobref::commit(batch_, journal_) : Result();
}

Result LobrefPass::finish() {
    return in_flight_.drain([this] { return finish_oldest(); });
}

// finish() first retires what is still in flight, then the batch is committed; an error from
// either step is returned in place of `error`.
Result LobrefPass::failing(Error error) {
    // The files found before the failure come first.
    if (auto r = finish(); !r) {
        return r;
    }
    if (auto r = reencrypt_lobref::commit(batch_, journal_); !r) {
        return r;
    }
    return support::unexpected(std::move(error));
}

}  // namespace

support::Result<void, reencrypt_lobref::Error> ReencryptDatabaseLobrefs::reencrypt(
    const kyv_crypto_plugin::Reencryptor& reencryptor, const DbInfo& database, journal::Journal& journal,
    rewrite::Batch& batch, rewrite::Copier& copier) const {
    LobrefPass pass(reencryptor, journal, batch, copier);
    // The first value that fails ends the loop; values after it are not searched.
    for (const Uuid& uuid : database.lobrefs) {
        if (auto r = pass.value(storage_, oid_, uuid); !r) {
            return r;
        }
    }
    // Retires every copy still in flight; what finish_oldest leaves in the batch is committed by
    // the caller.
    return pass.finish();
}

}  // namespace kyv_recrypt
