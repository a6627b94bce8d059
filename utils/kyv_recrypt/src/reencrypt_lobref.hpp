// Re-encryption of the files of a database's lobref values, chunk by chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db_info.hpp"
#include "journal.hpp"
#include "kyv_crypto/kyv_crypto_plugin.hpp"
#include "lobref_filesystem.hpp"
#include "reencrypt_file.hpp"
#include "rewrite.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_recrypt {

namespace reencrypt_lobref {

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        ReadFile,         // the file error (path, source)
        WriteFile,        // the file error (path, source)
        WrongFileLen,     // the file error (path, len)
        Reencrypt,        // the file error (path)
        LobrefSearchGet,  // pattern, source: lobref_filesystem::MatchError
        Commit,           // source: rewrite::CommitError (its text alone)
    };

    static Error file(reencrypt_file::Error source);
    static Error lobref_search_get(std::string pattern, lobref_filesystem::MatchError source) {
        Error e(Kind::LobrefSearchGet, std::move(source));
        e.pattern_ = std::move(pattern);
        return e;
    }
    static Error commit(rewrite::CommitError source) { return Error(Kind::Commit, std::move(source)); }

    // The file members show the file error as their own: its text, its
    // debug form and its cause.
    const support::Error* source() const override { return file_ ? file_->source() : ModuleError::source(); }
    std::string debug() const override { return file_ ? file_->debug() : ModuleError::debug(); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::string pattern_;
    std::shared_ptr<const reencrypt_file::Error> file_;
};

// Puts the lobref files of `batch` in place. A copy that cannot be flushed
// fails like a file that could not be rewritten, after the copies before it
// are in place.
support::Result<void, Error> commit(rewrite::Batch& batch, journal::Journal& journal);

}  // namespace reencrypt_lobref

// The lobref values of one database under one storage directory.
class ReencryptDatabaseLobrefs {
public:
    ReencryptDatabaseLobrefs(std::filesystem::path storage, std::uint32_t oid)
        : storage_(std::move(storage)), oid_(oid) {}

    // Rewrites every file of every value of `database.lobrefs`, in chunks of
    // up to 8192 bytes through reencrypt_lobref_block at their byte offsets.
    // Files recorded as done in the journal are passed over. The first
    // failure ends the pass.
    support::Result<void, reencrypt_lobref::Error> reencrypt(const kyv_crypto_plugin::Reencryptor& reencryptor,
                                                             const DbInfo& database, journal::Journal& journal) const;
    // The same, with the copies made through `copier` and put in place
    // through `batch` whenever it is full; the caller commits what is left
    // in it. Before a failure is returned, the copies made before it are put
    // in place.
    support::Result<void, reencrypt_lobref::Error> reencrypt(const kyv_crypto_plugin::Reencryptor& reencryptor,
                                                             const DbInfo& database, journal::Journal& journal,
                                                             rewrite::Batch& batch, rewrite::Copier& copier) const;

private:
    std::filesystem::path storage_;
    std::uint32_t oid_;
};

}  // namespace kyv_recrypt
