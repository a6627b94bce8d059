#include "recrypt.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "logger.hpp"

namespace kyv_recrypt {
namespace recrypt {
namespace {

constexpr std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::LoadConfig: return "LoadConfig";
        case Error::Kind::NoDatabases: return "NoDatabases";
        case Error::Kind::ReadDir: return "ReadDir";
        case Error::Kind::ReadDirEntry: return "ReadDirEntry";
        case Error::Kind::GetDbShutdown: return "GetDbShutdown";
        case Error::Kind::DbNotShutdown: return "DbNotShutdown";
        case Error::Kind::LoadKeys: return "LoadKeys";
        case Error::Kind::KeyError: return "KeyError";
        case Error::Kind::DataFileError: return "DataFileError";
        case Error::Kind::LobrefFileError: return "LobrefFileError";
        case Error::Kind::NoLobrefStoragePath: return "NoLobrefStoragePath";
        case Error::Kind::ReadAnswer: return "ReadAnswer";
        case Error::Kind::FlushStdin: return "FlushStdin";
        case Error::Kind::Journal: return "Journal";
        case Error::Kind::Commit: return "Commit";
        case Error::Kind::DataFilesFailed: return "DataFilesFailed";
        case Error::Kind::LockDataDir: return "LockDataDir";
    }
    return "";
}

template <class E>
std::shared_ptr<const support::Error> owned(E error) {
    return std::make_shared<E>(std::move(error));
}

}  // namespace

Error Error::load_config(config::Error source) { return Error(Kind::LoadConfig, owned(std::move(source))); }
Error Error::no_databases() { return Error(Kind::NoDatabases, nullptr); }
Error Error::read_dir(std::filesystem::path path, support::IoError source) {
    return Error(Kind::ReadDir, owned(std::move(source)), std::move(path));
}
Error Error::read_dir_entry(support::IoError source) { return Error(Kind::ReadDirEntry, owned(std::move(source))); }
Error Error::get_db_shutdown(ovbx::pure::control_file::Error source) {
    return Error(Kind::GetDbShutdown, owned(std::move(source)));
}
Error Error::db_not_shutdown() { return Error(Kind::DbNotShutdown, nullptr); }
Error Error::load_keys(keys::Error source) { return Error(Kind::LoadKeys, owned(std::move(source))); }
Error Error::key_error(keys::Error source) { return Error(Kind::KeyError, owned(std::move(source))); }
Error Error::data_file_error(reencrypt_file::Error source) {
    return Error(Kind::DataFileError, owned(std::move(source)));
}
Error Error::lobref_file_error(reencrypt_lobref::Error source) {
    return Error(Kind::LobrefFileError, owned(std::move(source)));
}
Error Error::no_lobref_storage_path() { return Error(Kind::NoLobrefStoragePath, nullptr); }
Error Error::read_answer(support::IoError source) { return Error(Kind::ReadAnswer, owned(std::move(source))); }
Error Error::flush_stdin(support::IoError source) { return Error(Kind::FlushStdin, owned(std::move(source))); }
Error Error::journal(journal::Error source) { return Error(Kind::Journal, owned(std::move(source))); }
Error Error::commit(rewrite::CommitError source) { return Error(Kind::Commit, owned(std::move(source))); }
Error Error::lock_data_dir(data_dir_lock::Error source) { return Error(Kind::LockDataDir, owned(std::move(source))); }
Error Error::data_files_failed(std::uint64_t count) {
    Error error(Kind::DataFilesFailed, nullptr);
    error.count_ = count;
    return error;
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::LoadConfig: return detail::with_cause(tr("load_config"), *source_);
        case Kind::NoDatabases: return tr("no_databases_err");
        case Kind::ReadDir: return detail::with_cause(tr("read_dir_err", detail::path_args(path_)), *source_);
        case Kind::ReadDirEntry: return detail::with_cause(tr("read_dir_entry_err"), *source_);
        case Kind::GetDbShutdown: return detail::with_cause(tr("get_db_shutdown_err"), *source_);
        case Kind::DbNotShutdown: return tr("db_not_shutdown_err");
        case Kind::LoadKeys: return detail::with_cause(tr("load_keys_err"), *source_);
        case Kind::NoLobrefStoragePath: return tr("no_lobref_storage_path");
        case Kind::ReadAnswer: return detail::with_cause(tr("read_answer_error"), *source_);
        case Kind::FlushStdin: return detail::with_cause(tr("flush_stdin_error"), *source_);
        case Kind::DataFilesFailed: return tr("data_files_failed", {{"count", count_}});
        case Kind::KeyError:
        case Kind::DataFileError:
        case Kind::LobrefFileError:
        case Kind::Journal:
        case Kind::Commit:
        case Kind::LockDataDir: break;
    }
    return source_->message();
}

std::string Error::description() const { return "Error :: " + std::string(kind_name(kind_)); }

std::string Error::debug() const {
    switch (kind_) {
        case Kind::NoDatabases:
        case Kind::DbNotShutdown:
        case Kind::NoLobrefStoragePath: return std::string(kind_name(kind_));
        case Kind::ReadDir:
            return detail::debug_struct("ReadDir", {{"path", detail::debug_path(path_)}, {"source", source_->debug()}});
        case Kind::DataFilesFailed: return detail::debug_struct("DataFilesFailed", {{"count", std::to_string(count_)}});
        default: break;
    }
    return std::string(kind_name(kind_)) + "(" + source_->debug() + ")";
}

}  // namespace recrypt

// ------------------------------------------------------------------ data pass

namespace {

// An unsigned 32-bit decimal, optionally after a "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The names in a directory, read whole before any file in it is replaced.
support::Result<std::vector<std::string>, recrypt::Error> list_directory(const std::filesystem::path& dir) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) return support::unexpected(recrypt::Error::read_dir(dir, support::IoError::last()));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return support::unexpected(recrypt::Error::read_dir_entry(support::IoError::last()));
            return names;
        }
        names.emplace_back(entry->d_name);
    }
}

void log_file_failure(const std::filesystem::path& path, const reencrypt_file::Error& error) {
    if (!log::enabled(log::Level::Error)) return;
    log::error(tr("reencrypt_err", detail::path_args(path)) + ": " + error.message());
}

// Puts the data files of `batch` in place; a copy that cannot be flushed is
// logged and counted like any file that could not be rewritten.
support::Result<void, recrypt::Error> commit_data_files(rewrite::Batch& batch, journal::Journal& journal,
                                                        std::uint64_t& failed) {
    auto r = batch.commit(journal, [&](const std::filesystem::path& path, rewrite::Failure failure) {
        log_file_failure(path, reencrypt_file::Error::from_failure(path, std::move(failure)));
        ++failed;
        return true;
    });
    if (!r) return support::unexpected(recrypt::Error::commit(std::move(r).error()));
    return {};
}

// Rewrites the matching files of one scan into `batch`, putting it in place
// whenever it is full; counts the files that failed.
support::Result<void, recrypt::Error> scan_directory(kyv_crypto_plugin::Reencryptor& reencryptor,
                                                     const ScanGroup& group, journal::Journal& journal,
                                                     rewrite::Batch& batch, rewrite::Copier& copier,
                                                     std::uint64_t& failed) {
    auto names = list_directory(group.dir);
    if (!names) return support::unexpected(std::move(names).error());
    // How the journal names the directory's files.
    auto dir = journal.places().key(group.dir);
    if (!dir) return support::unexpected(recrypt::Error::read_dir(group.dir, std::move(dir).error()));
    for (const std::string& name : *names) {
        const auto matched = match_data_file_name(name);
        if (!matched || !group.nodes.contains(matched->node)) continue;
        const journal::FileKey key = dir->child(name);
        if (journal.is_done(key) || batch.holds(key)) continue;
        const std::filesystem::path path = group.dir / name;
        if (log::enabled(log::Level::Debug)) log::debug(tr("reencrypting", detail::path_args(path)));

        auto file = ReencryptFile::open(path, matched->node, matched->segno);
        if (!file) {
            log_file_failure(path, file.error());
            ++failed;
            continue;
        }
        if (!file->has_value()) continue;
        auto copy = (*file)->reencrypt(reencryptor, copier);
        if (!copy) {
            log_file_failure(path, copy.error());
            ++failed;
            continue;
        }
        batch.add(std::move(copy).value(), key);
        if (batch.full()) {
            if (auto r = commit_data_files(batch, journal, failed); !r) return r;
        }
    }
    return {};
}

bool any_lobrefs(const std::vector<DbInfo>& databases) {
    for (const DbInfo& info : databases) {
        if (!info.lobrefs.empty()) return true;
    }
    return false;
}

}  // namespace

std::optional<DataFileName> match_data_file_name(std::string_view name) {
    const std::size_t dot = name.find('.');
    std::string_view stem = name.substr(0, dot);
    if (stem.ends_with("_vm")) {
        stem.remove_suffix(3);
    } else if (stem.ends_with("_fsm")) {
        stem.remove_suffix(4);
    }
    const auto node = parse_u32(stem);
    if (!node) return std::nullopt;
    std::uint32_t segno = 0;
    if (dot != std::string_view::npos) {
        const auto parsed = parse_u32(name.substr(dot + 1));
        if (!parsed) return std::nullopt;
        segno = *parsed;
    }
    return DataFileName{*node, segno};
}

std::vector<ScanGroup> group_data_files(const std::vector<DbInfo>& databases) {
    std::vector<ScanGroup> groups;
    for (const DbInfo& info : databases) {
        for (const DbFile& file : info.files()) {
            const std::filesystem::path dir = file.path.parent_path();
            if (dir.empty()) continue;
            // The server gives a relation a new file node when it rewrites
            // it; the recorded path ends in the current one.
            const auto name = match_data_file_name(file.path.filename().native());
            const std::uint32_t node = name ? name->node : file.oid;
            if (groups.empty() || groups.back().dir != dir) groups.push_back(ScanGroup{dir, {}});
            groups.back().nodes.insert(node);
        }
    }
    return groups;
}

support::Result<void, recrypt::Error> check_before_writing(const std::vector<DbInfo>& databases,
                                                           const std::optional<std::filesystem::path>& storage) {
    for (const ScanGroup& group : group_data_files(databases)) {
        if (auto names = list_directory(group.dir); !names) return support::unexpected(std::move(names).error());
    }
    if (!any_lobrefs(databases)) return {};
    if (!storage) return support::unexpected(recrypt::Error::no_lobref_storage_path());
    struct stat status {};
    if (::stat(storage->c_str(), &status) != 0) {
        return support::unexpected(recrypt::Error::read_dir(*storage, support::IoError::last()));
    }
    if (!S_ISDIR(status.st_mode)) return support::unexpected(recrypt::Error::read_dir(*storage, support::IoError(ENOTDIR)));
    return {};
}

support::Result<void, recrypt::Error> recrypt_databases(kyv_crypto_plugin::Reencryptor& reencryptor,
                                                        const std::vector<DbInfo>& databases,
                                                        const std::optional<std::filesystem::path>& storage,
                                                        journal::Journal& journal) {
    if (auto r = check_before_writing(databases, storage); !r) return r;

    std::uint64_t failed = 0;
    // Copies are put in place in batches, so that the flushes of a batch's
    // files, directories and journal lines are shared.
    rewrite::Batch batch;
    // Reads and writes the files while their parts are re-encrypted.
    rewrite::Copier copier;
    for (const ScanGroup& group : group_data_files(databases)) {
        if (auto r = scan_directory(reencryptor, group, journal, batch, copier, failed); !r) return r;
    }
    if (auto r = commit_data_files(batch, journal, failed); !r) return r;
    if (storage) {
        for (const DbInfo& info : databases) {
            if (info.lobrefs.empty()) continue;
            const ReencryptDatabaseLobrefs lobrefs(*storage, info.oid);
            if (auto r = lobrefs.reencrypt(reencryptor, info, journal, batch, copier); !r) {
                return support::unexpected(recrypt::Error::lobref_file_error(std::move(r).error()));
            }
        }
        if (auto r = reencrypt_lobref::commit(batch, journal); !r) {
            return support::unexpected(recrypt::Error::lobref_file_error(std::move(r).error()));
        }
    }
    if (failed > 0) return support::unexpected(recrypt::Error::data_files_failed(failed));
    return {};
}

// ------------------------------------------------------------------ the run

support::Result<bool, recrypt::Error> RecryptOptions::ask_continue(std::FILE* in, std::FILE* out) const {
    const std::string question = tr("recrypt_continue_question") + "\n";
    // getline's buffer, grown by it and freed at the end.
    struct LineBuffer {
        char* data = nullptr;
        std::size_t capacity = 0;
        ~LineBuffer() { std::free(data); }
    } line;
    for (;;) {
        if (std::fwrite(question.data(), 1, question.size(), out) != question.size() || std::fflush(out) != 0) {
            return support::unexpected(recrypt::Error::flush_stdin(support::IoError::last()));
        }
        errno = 0;
        const ssize_t n = ::getline(&line.data, &line.capacity, in);
        if (n < 0) {
            if (std::ferror(in) != 0) return support::unexpected(recrypt::Error::read_answer(support::IoError(errno)));
            // Without an answer the run must not go on, nor ask for ever.
            return support::unexpected(recrypt::Error::read_answer(support::IoError(0, "end of input")));
        }
        std::string_view answer(line.data, static_cast<std::size_t>(n));
        while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front())) != 0) answer.remove_prefix(1);
        while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())) != 0) answer.remove_suffix(1);
        if (answer == "y" || answer == "Y") return true;
        if (answer == "n" || answer == "N") return false;
    }
}

support::Result<void, recrypt::Error> RecryptOptions::run(const std::filesystem::path& data_dir) const {
    using recrypt::Error;
    const std::string warning = tr("recrypt_start_warning") + "\n";
    std::fwrite(warning.data(), 1, warning.size(), stdout);
    std::fflush(stdout);
    // Held to the end of the run: a second run stops here and touches nothing.
    auto lock = data_dir_lock::lock_exclusive(data_dir);
    if (!lock) return support::unexpected(Error::lock_data_dir(std::move(lock).error()));
    if (!assume_yes) {
        auto go_on = ask_continue(stdin, stdout);
        if (!go_on) return support::unexpected(std::move(go_on).error());
        if (!*go_on) return {};
    }

    auto state = ovbx::pure::control_file::database_state(data_dir);
    if (!state) return support::unexpected(Error::get_db_shutdown(std::move(state).error()));
    if (!state->is_shutdown()) return support::unexpected(Error::db_not_shutdown());

    auto keys = Keys::load(data_dir);
    if (!keys) return support::unexpected(Error::load_keys(std::move(keys).error()));
    auto record = config::Config::load_or_new(data_dir);
    if (!record) return support::unexpected(Error::load_config(std::move(record).error()));
    if (record->database.empty()) return support::unexpected(Error::no_databases());
    // Whatever can be found wrong in the record stops the run before a file is touched.
    if (auto r = check_before_writing(record->database, record->lobref_storage_path); !r) return r;

    auto reencryptor = keys->create_reencryptor();
    if (!reencryptor) return support::unexpected(Error::key_error(std::move(reencryptor).error()));
    auto journal = journal::Journal::open(data_dir, record->lobref_storage_path,
                                          journal::KeyCheck::of(keys->old_key(), keys->new_key()));
    if (!journal) return support::unexpected(Error::journal(std::move(journal).error()));
    if (journal->resumed() && log::enabled(log::Level::Info)) {
        log::info(tr("journal_resume", detail::path_args(journal->path())));
    }

    if (auto r = recrypt_databases(*reencryptor, record->database, record->lobref_storage_path, *journal); !r) {
        return r;
    }
    if (auto r = journal->complete(); !r) return support::unexpected(Error::journal(std::move(r).error()));
    return {};
}

}  // namespace kyv_recrypt
