#include "recrypt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include "catalogs.hpp"
#include "error_util.hpp"
#include "in_flight.hpp"
#include "logger.hpp"
#include "support/number.hpp"

namespace kyv_recrypt {
namespace {

// What the operator does about a file that a run could not rewrite, so that
// the next run can finish: a file that cannot be read or has a wrong length
// is restored from a backup (or removed, when it does not belong to the
// cluster at all); a copy that cannot be written needs room on the disk.
std::string way_out(bool writing) { return tr(writing ? "write_way_out" : "file_way_out"); }

std::string lobref_file_error_text(const support::Error& cause) {
    std::string text = cause.message();
    if (const auto* file = dynamic_cast<const reencrypt_lobref::Error*>(&cause)) {
        using Kind = reencrypt_lobref::Error::Kind;
        if (file->kind() != Kind::LobrefSearchGet && file->kind() != Kind::Commit) {
            text += ". " + way_out(file->kind() == Kind::WriteFile);
        }
    }
    return text;
}

}  // namespace

namespace recrypt {
const Error::Members Error::kMembers = {
    {.name = "LoadConfig", .message = detail::catalog_message<"load_config">, .form = support::DebugForm::Tuple},
    {.name = "NoDatabases", .message = detail::catalog_message<"no_databases_err">},
    {.name = "ReadDir", .message = detail::catalog_message<"read_dir_err">, .form = support::DebugForm::Struct},
    {.name = "ReadDirEntry",
     .message = detail::catalog_message<"read_dir_entry_err">,
     .form = support::DebugForm::Tuple},
    {.name = "GetDbShutdown",
     .message = detail::catalog_message<"get_db_shutdown_err">,
     .form = support::DebugForm::Tuple},
    {.name = "DbNotShutdown", .message = detail::catalog_message<"db_not_shutdown_err">},
    {.name = "LoadKeys", .message = detail::catalog_message<"load_keys_err">, .form = support::DebugForm::Tuple},
    {.name = "KeyError", .form = support::DebugForm::Tuple},
    {.name = "DataFileError", .form = support::DebugForm::Tuple},
    {.name = "LobrefFileError",
     .message = [](const Error& e) { return lobref_file_error_text(*e.source()); },
     .form = support::DebugForm::Tuple},
    {.name = "NoLobrefStoragePath", .message = detail::catalog_message<"no_lobref_storage_path">},
    {.name = "ReadAnswer", .message = detail::catalog_message<"read_answer_error">, .form = support::DebugForm::Tuple},
    {.name = "FlushStdin", .message = detail::catalog_message<"flush_stdin_error">, .form = support::DebugForm::Tuple},
    {.name = "Journal", .form = support::DebugForm::Tuple},
    {.name = "Commit", .form = support::DebugForm::Tuple},
    {.name = "DataFilesFailed",
     .message =
         [](const Error& e) {
             return tr("data_files_failed", {{"count", e.count_}});
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"count", std::to_string(e.count_)}};
     }},
    {.name = "LockDataDir", .form = support::DebugForm::Tuple},
    {.name = "StaleRecord",
     .message = [](const Error& e) { return e.record_entry_text("stale_record_err"); },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) { return e.record_entry_fields(); }},
    {.name = "RecordOutside",
     .message = [](const Error& e) { return e.record_entry_text("record_outside_err"); },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) { return e.record_entry_fields(); }},
    {.name = "RecordBeforeLastRun",
     .message = detail::catalog_message<"record_before_last_run_err">,
     .form = support::DebugForm::Struct},
};

std::string Error::record_entry_text(std::string_view id) const {
    auto args = detail::path_args(*path());
    args.set("name", name_);
    args.set("oid", count_);
    return tr(id, args);
}

support::DebugFields Error::record_entry_fields() const {
    return {{"name", support::quoted(name_)}, {"oid", std::to_string(count_)}};
}

}  // namespace recrypt

// ------------------------------------------------------------------ data pass

namespace {

// An unsigned 32-bit decimal, optionally after a "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const auto value = support::parse_decimal<std::uint32_t>(text, {.plus = true});
    return value ? std::optional(*value) : std::nullopt;
}

// The names in the directory `dir` (known as `path`), read whole before any
// file in it is replaced.
support::Result<std::vector<std::string>, recrypt::Error> list_directory(const support::Dir& dir,
                                                                         const std::filesystem::path& path) {
    support::Dir::ListStep step{};
    auto names = dir.names(step);
    if (!names) {
        if (step == support::Dir::ListStep::Read) {
            return support::unexpected(recrypt::Error::read_dir_entry(std::move(names).error()));
        }
        return support::unexpected(recrypt::Error::read_dir(path, std::move(names).error()));
    }
    return std::move(names).value();
}

// The directory of a scan, open below the data directory (see
// journal::Places::open_dir), and how the journal names it.
support::Result<std::pair<rewrite::DirectoryRef, journal::FileKey>, recrypt::Error> open_scan_directory(
    const journal::Places& places, const std::filesystem::path& dir) {
    auto key = places.key(dir);
    if (!key) {
        return support::unexpected(recrypt::Error::read_dir(dir, std::move(key).error()));
    }
    auto opened = places.open_dir(*key);
    if (!opened) {
        return support::unexpected(recrypt::Error::read_dir(dir, std::move(opened).error()));
    }
    return std::pair{std::make_shared<const support::Dir>(std::move(opened).value().known_as(dir)),
                     std::move(key).value()};
}

void log_file_failure(const std::filesystem::path& path, const reencrypt_file::Error& error) {
    if (!log::enabled(log::Level::Error)) {
        return;
    }
    log::error(tr("reencrypt_err", detail::path_args(path)) + ": " + error.message() + ". " +
               way_out(error.kind() == reencrypt_file::Error::Kind::WriteFile));
}

// The data pass: the matching files of each scan are rewritten through the
// copier, several in flight at once, and dealt with in the order they were
// found (see InFlight): each is logged, counted when it failed, or added to
// the batch, which is put in place whenever it is full.
class DataPass {
public:
    DataPass(const kyv_crypto_plugin::Reencryptor& reencryptor, journal::Journal& journal, rewrite::Copier& copier)
        : reencryptor_(reencryptor),
          journal_(journal),
          copier_(copier),
          batch_(copier.batch_files()),
          in_flight_(copier.window()) {}

    // Rewrites the matching files of one scan. Before a failure is returned,
    // the files found before it have been dealt with.
    support::Result<void, recrypt::Error> scan(const ScanGroup& group);
    // Deals with every file in flight and puts the last batch in place.
    support::Result<void, recrypt::Error> finish();
    // The files that could not be rewritten.
    std::uint64_t failed() const noexcept { return failed_; }

private:
    // The files of a scan in `dir`, known as `dir_key`.
    support::Result<void, recrypt::Error> start_files(const rewrite::DirectoryRef& dir, const journal::FileKey& dir_key,
                                                      const std::vector<std::string>& names, const ScanGroup& group);
    InFlight::Start start_file(const rewrite::DirectoryRef& dir, const std::string& name, const DataFileName& matched);
    // Deals with the oldest file in flight.
    support::Result<void, recrypt::Error> finish_oldest();
    // Deals with every file in flight, then returns `error`.
    support::Result<void, recrypt::Error> fail_after_files(recrypt::Error error);
    // Puts the batch in place; a copy that cannot be flushed is logged and
    // counted like any file that could not be rewritten.
    support::Result<void, recrypt::Error> commit();

    const kyv_crypto_plugin::Reencryptor& reencryptor_;
    journal::Journal& journal_;
    rewrite::Copier& copier_;
    // Declared after the batch, so that the copies in flight are cancelled
    // before the batch's copies are removed.
    rewrite::Batch batch_;
    InFlight in_flight_;
    std::uint64_t failed_ = 0;
};

support::Result<void, recrypt::Error> DataPass::scan(const ScanGroup& group) {
    auto opened_dir = open_scan_directory(journal_.places(), group.dir);
    if (!opened_dir) {
        return fail_after_files(std::move(opened_dir).error());
    }
    const auto& [dir, dir_key] = *opened_dir;
    auto names = list_directory(*dir, group.dir);
    if (!names) {
        return fail_after_files(std::move(names).error());
    }
    return start_files(dir, dir_key, *names, group);
}

support::Result<void, recrypt::Error> DataPass::start_files(const rewrite::DirectoryRef& dir,
                                                            const journal::FileKey& dir_key,
                                                            const std::vector<std::string>& names,
                                                            const ScanGroup& group) {
    for (const std::string& name : names) {
        const auto matched = match_data_file_name(name);
        if (!matched || !group.nodes.contains(matched->node)) {
            continue;
        }
        journal::FileKey key = dir_key.child(name);
        if (journal_.is_done(key) || batch_.holds(key) || in_flight_.holds(key)) {
            continue;
        }
        if (auto r = in_flight_.make_room([this] { return finish_oldest(); }); !r) {
            return r;
        }
        in_flight_.push(std::move(key), group.dir / name, start_file(dir, name, *matched));
    }
    return {};
}

InFlight::Start DataPass::start_file(const rewrite::DirectoryRef& dir, const std::string& name,
                                     const DataFileName& matched) {
    auto opened = ReencryptFile::open(dir, name, matched.node, matched.segno);
    if (!opened) {
        return support::unexpected(std::move(opened).error());
    }
    auto& file = *opened;
    if (!file) {
        return std::optional<rewrite::Copier::Pending>();
    }
    return std::optional<rewrite::Copier::Pending>(std::move(*file).reencrypt(reencryptor_, copier_));
}

support::Result<void, recrypt::Error> DataPass::finish_oldest() {
    InFlight::Finished file = in_flight_.pop();
    if (log::enabled(log::Level::Debug)) {
        log::debug(tr("reencrypting", detail::path_args(file.path)));
    }
    if (!file.outcome) {
        log_file_failure(file.path, file.outcome.error());
        ++failed_;
        return {};
    }
    std::optional<rewrite::Replacement>& copy = *file.outcome;
    if (!copy) {
        return {};
    }
    batch_.add(std::move(*copy), std::move(file.key));
    return batch_.full() ? commit() : support::Result<void, recrypt::Error>();
}

support::Result<void, recrypt::Error> DataPass::fail_after_files(recrypt::Error error) {
    if (auto r = in_flight_.drain([this] { return finish_oldest(); }); !r) {
        return r;
    }
    return support::unexpected(std::move(error));
}

support::Result<void, recrypt::Error> DataPass::finish() {
    if (auto r = in_flight_.drain([this] { return finish_oldest(); }); !r) {
        return r;
    }
    return commit();
}

support::Result<void, recrypt::Error> DataPass::commit() {
    return batch_
        .commit(journal_,
                [&](const std::filesystem::path& path, rewrite::Failure failure) {
                    log_file_failure(path, reencrypt_file::Error::from_failure(path, std::move(failure)));
                    ++failed_;
                    return true;
                })
        .transform_error(recrypt::Error::commit);
}

bool any_lobrefs(const std::vector<DbInfo>& databases) {
    for (const DbInfo& info : databases) {
        if (!info.lobrefs.empty()) {
            return true;
        }
    }
    return false;
}

void warn_stale_record(const std::string& database, std::uint32_t oid, const std::filesystem::path& path) {
    if (!log::enabled(log::Level::Warn)) {
        return;
    }
    auto args = detail::path_args(path);
    args.set("name", database);
    args.set("oid", oid);
    log::warn(tr("stale_record_warn", args));
}

// In a root run, before anything is written: every file of every recorded
// lobref value must be one the run may rewrite (a regular file of the data
// directory's owner with one link, below directories of that owner), so
// that a storage directory holding someone else's files stops the run
// before the data pass rather than after it.
support::Result<void, recrypt::Error> check_lobref_files(const std::vector<DbInfo>& databases,
                                                         const std::filesystem::path& storage,
                                                         const journal::Places& places) {
    for (const DbInfo& info : databases) {
        for (const Uuid& uuid : info.lobrefs) {
            // Found and refused as the lobref pass finds and refuses them.
            const auto place = lobref_filesystem::value_place(info.oid, uuid);
            const std::filesystem::path value_dir = storage / place.dir;
            const auto search_failed = [&](lobref_filesystem::MatchError error) {
                const std::string stem = lobref_filesystem::get_file_path_without_extension(storage, info.oid, uuid);
                return support::unexpected(recrypt::Error::lobref_file_error(
                    reencrypt_lobref::Error::lobref_search_get(stem + ".*", std::move(error))));
            };
            auto dir = places.open_dir(journal::FileKey{journal::Base::LobrefStorage, place.dir});
            if (!dir) {
                // A value without a directory has no files.
                if (dir.error().code() == ENOENT || dir.error().code() == ENOTDIR) {
                    continue;
                }
                return search_failed(lobref_filesystem::MatchError(value_dir, std::move(dir).error()));
            }
            const support::Dir value = std::move(dir).value().known_as(value_dir);
            auto files = lobref_filesystem::find_files(value, place.base);
            if (!files) {
                return search_failed(std::move(files).error());
            }
            for (const std::string& name : *files) {
                if (auto file = value.open_regular(name); !file) {
                    return support::unexpected(recrypt::Error::lobref_file_error(reencrypt_lobref::Error::file(
                        reencrypt_file::Error::read_file(value_dir / name, std::move(file).error()))));
                }
            }
        }
    }
    return {};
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
    if (!node) {
        return std::nullopt;
    }
    std::uint32_t segno = 0;
    if (dot != std::string_view::npos) {
        const auto parsed = parse_u32(name.substr(dot + 1));
        if (!parsed) {
            return std::nullopt;
        }
        segno = *parsed;
    }
    return DataFileName{*node, segno};
}

namespace {

// The number of a recorded relation's files: the one its recorded path ends
// in, or the recorded OID when the path does not end in one.
std::uint32_t node_of(const DbFile& file) {
    // The server gives a relation a new file node when it rewrites it; the
    // recorded path ends in the current one.
    const auto name = match_data_file_name(file.path.filename().native());
    return name ? name->node : file.oid;
}

bool all_digits(const std::filesystem::path& name) {
    const std::string& text = name.native();
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// True for a directory of relation files as the server names them:
// "global", "base/<database>" or "pg_tblspc/<tablespace>/<version>/<database>"
// below the data directory.
bool relation_directory(const journal::FileKey& dir) {
    if (dir.base != journal::Base::DataDir) {
        return false;
    }
    std::vector<std::filesystem::path> parts;
    for (const auto& part : dir.path) {
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    switch (parts.size()) {
        case 1: return parts[0] == "global";
        case 2: return parts[0] == "base" && all_digits(parts[1]);
        case 4: return parts[0] == "pg_tblspc" && all_digits(parts[1]) && parts[2] != ".." && all_digits(parts[3]);
        default: return false;
    }
}

}  // namespace

std::vector<ScanGroup> group_data_files(const std::vector<DbInfo>& databases) {
    std::vector<ScanGroup> groups;
    for (const DbInfo& info : databases) {
        for (const DbFile& file : info.files()) {
            const std::filesystem::path dir = file.path.parent_path();
            if (dir.empty()) {
                continue;
            }
            const std::uint32_t node = node_of(file);
            if (groups.empty() || groups.back().dir != dir) {
                groups.push_back(ScanGroup{dir, {}});
            }
            groups.back().nodes.insert(node);
        }
    }
    return groups;
}

journal::Recorded recorded_files(const std::vector<DbInfo>& databases) {
    // The lobref values' places: each value's directory and its files' base name.
    std::set<std::pair<std::filesystem::path, std::string>> values;
    for (const DbInfo& info : databases) {
        for (const Uuid& uuid : info.lobrefs) {
            auto place = lobref_filesystem::value_place(info.oid, uuid);
            values.emplace(std::move(place.dir), std::move(place.base));
        }
    }
    // The directories of the data pass as the journal names them, found
    // once, with the file nodes rewritten in each.
    struct Scans {
        bool found = false;
        std::map<journal::FileKey, std::set<std::uint32_t>> nodes;
    };
    return [groups = group_data_files(databases), values = std::move(values), scans = std::make_shared<Scans>()](
               const journal::Places& places, const journal::FileKey& file) {
        const std::string name = file.path.filename().native();
        const std::filesystem::path dir = file.path.parent_path();
        if (file.base == journal::Base::LobrefStorage) {
            const std::size_t dot = name.find('.');
            return dot != std::string::npos && values.contains({dir, name.substr(0, dot)});
        }
        if (file.base != journal::Base::DataDir) {
            return false;
        }
        if (!scans->found) {
            for (const ScanGroup& group : groups) {
                if (auto key = places.key(group.dir); key && relation_directory(*key)) {
                    scans->nodes[*key].insert(group.nodes.begin(), group.nodes.end());
                }
            }
            scans->found = true;
        }
        const auto scan = scans->nodes.find(journal::FileKey{file.base, dir});
        const auto matched = match_data_file_name(name);
        return scan != scans->nodes.end() && matched && scan->second.contains(matched->node);
    };
}

support::Result<void, recrypt::Error> check_before_writing(const std::vector<DbInfo>& databases,
                                                           const std::optional<std::filesystem::path>& storage,
                                                           const journal::Journal& journal) {
    const journal::Places& places = journal.places();
    // The record is written by the data directory's owner: it may name
    // nothing but relation files of the data directory.
    for (const DbInfo& info : databases) {
        for (const DbFile& file : info.files()) {
            const std::filesystem::path dir = file.path.parent_path();
            if (dir.empty()) {
                continue;
            }
            if (const auto key = places.key(dir); !key || !relation_directory(*key)) {
                return support::unexpected(recrypt::Error::record_outside(info.name, file.oid, file.path));
            }
        }
    }
    // The file nodes present in each directory of the data pass.
    std::map<std::filesystem::path, std::set<std::uint32_t>> present;
    for (const ScanGroup& group : group_data_files(databases)) {
        if (present.contains(group.dir)) {
            continue;
        }
        auto dir = open_scan_directory(places, group.dir);
        if (!dir) {
            return support::unexpected(std::move(dir).error());
        }
        auto names = list_directory(*dir->first, group.dir);
        if (!names) {
            return support::unexpected(std::move(names).error());
        }
        std::set<std::uint32_t>& nodes = present[group.dir];
        for (const std::string& name : *names) {
            if (const auto matched = match_data_file_name(name)) {
                nodes.insert(matched->node);
            }
        }
    }
    for (const DbInfo& info : databases) {
        for (const DbFile& file : info.files()) {
            const std::filesystem::path dir = file.path.parent_path();
            if (dir.empty() || present.at(dir).contains(node_of(file))) {
                continue;
            }
            // Rewritten already by the run that this one continues.
            const auto key = places.key(dir);
            if (key && journal.is_done(key->child(file.path.filename().native()))) {
                continue;
            }
            // The run that this one continues found it; it has gone since
            // (an operator removed a file that did not belong to the
            // cluster, say). Stopping now would leave the data half under
            // each key, so the run goes on without it.
            if (journal.resumed()) {
                warn_stale_record(info.name, file.oid, file.path);
                continue;
            }
            return support::unexpected(recrypt::Error::stale_record(info.name, file.oid, file.path));
        }
    }
    if (!any_lobrefs(databases)) {
        return {};
    }
    if (!storage) {
        return support::unexpected(recrypt::Error::no_lobref_storage_path());
    }
    if (auto dir = places.open_dir(journal::FileKey{journal::Base::LobrefStorage, {}}); !dir) {
        return support::unexpected(recrypt::Error::read_dir(*storage, std::move(dir).error()));
    }
    if (::geteuid() == 0) {
        return check_lobref_files(databases, *storage, places);
    }
    return {};
}

namespace {

// recrypt_databases once its checks have passed.
support::Result<void, recrypt::Error> rewrite_databases(const kyv_crypto_plugin::Reencryptor& reencryptor,
                                                        const std::vector<DbInfo>& databases,
                                                        const std::optional<std::filesystem::path>& storage,
                                                        journal::Journal& journal, std::size_t cipher_threads) {
    // Reads, re-encrypts and writes the files on threads of its own.
    rewrite::Copier copier(cipher_threads);
    std::uint64_t failed = 0;
    {
        DataPass pass(reencryptor, journal, copier);
        for (const ScanGroup& group : group_data_files(databases)) {
            if (auto r = pass.scan(group); !r) {
                return r;
            }
        }
        if (auto r = pass.finish(); !r) {
            return r;
        }
        failed = pass.failed();
    }
    if (storage) {
        constexpr auto kLobrefError = &recrypt::Error::lobref_file_error;
        // Copies are put in place in batches, so that the flushes of a
        // batch's files, directories and journal lines are shared.
        rewrite::Batch batch(copier.batch_files());
        for (const DbInfo& info : databases) {
            if (info.lobrefs.empty()) {
                continue;
            }
            const ReencryptDatabaseLobrefs lobrefs(*storage, info.oid);
            if (auto r = lobrefs.reencrypt(reencryptor, info, journal, batch, copier).transform_error(kLobrefError);
                !r) {
                return r;
            }
        }
        if (auto r = reencrypt_lobref::commit(batch, journal).transform_error(kLobrefError); !r) {
            return r;
        }
    }
    if (failed > 0) {
        return support::unexpected(recrypt::Error::data_files_failed(failed));
    }
    return {};
}

}  // namespace

support::Result<void, recrypt::Error> recrypt_databases(const kyv_crypto_plugin::Reencryptor& reencryptor,
                                                        const std::vector<DbInfo>& databases,
                                                        const std::optional<std::filesystem::path>& storage,
                                                        journal::Journal& journal, std::size_t cipher_threads) {
    if (auto r = check_before_writing(databases, storage, journal); !r) {
        return r;
    }
    return rewrite_databases(reencryptor, databases, storage, journal, cipher_threads);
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
            if (std::ferror(in) != 0) {
                return support::unexpected(recrypt::Error::read_answer(support::IoError(errno)));
            }
            // Without an answer the run must not go on, nor ask for ever.
            return support::unexpected(recrypt::Error::read_answer(support::IoError(0, "end of input")));
        }
        std::string_view answer(line.data, static_cast<std::size_t>(n));
        while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front())) != 0) {
            answer.remove_prefix(1);
        }
        while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())) != 0) {
            answer.remove_suffix(1);
        }
        if (answer == "y" || answer == "Y") {
            return true;
        }
        if (answer == "n" || answer == "N") {
            return false;
        }
    }
}

namespace {

bool not_after(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// What a run works from, all read before it writes anything.
struct Prepared {
    Keys keys;
    config::Config record;
    journal::Journal journal;
};

// Reads, beneath the data directory `data`, the cluster state, both master
// keys, the record and the journal, and checks everything that can stop the
// run before a file (or the journal) is touched.
support::Result<Prepared, recrypt::Error> prepare(const std::shared_ptr<const support::Dir>& data) {
    using recrypt::Error;
    auto state = ovbx::pure::control_file::database_state(*data);
    if (!state) {
        return support::unexpected(Error::get_db_shutdown(std::move(state).error()));
    }
    if (!state->is_shutdown()) {
        return support::unexpected(Error::db_not_shutdown());
    }
    auto keys = Keys::load(data);
    if (!keys) {
        return support::unexpected(Error::load_keys(std::move(keys).error()));
    }
    auto record = config::Config::load_or_new(data);
    if (!record) {
        return support::unexpected(Error::load_config(std::move(record).error()));
    }
    if (record->database.empty()) {
        return support::unexpected(Error::no_databases());
    }
    // What the journal holds, read without writing anything.
    auto journal = journal::Journal::read(*data, record->lobref_storage_path,
                                          journal::KeyCheck::of(keys->old_key(), keys->new_key()),
                                          recorded_files(record->database));
    if (!journal) {
        return support::unexpected(Error::journal(std::move(journal).error()));
    }
    // A record older than the end of the last re-encryption was made for
    // that one: what the server created or rewrote since is not in it.
    const std::optional<struct timespec>& finished = journal->finished_at();
    const std::optional<struct timespec>& recorded = record->modified;
    if (finished.has_value() && recorded.has_value() && not_after(*recorded, *finished)) {
        return support::unexpected(Error::record_before_last_run(config::Config::file_path(data->path())));
    }
    if (auto r = check_before_writing(record->database, record->lobref_storage_path, *journal); !r) {
        return support::unexpected(std::move(r).error());
    }
    return Prepared{std::move(keys).value(), std::move(record).value(), std::move(journal).value()};
}

}  // namespace

support::Result<void, recrypt::Error> RecryptOptions::run(const std::filesystem::path& data_dir) const {
    using recrypt::Error;
    const std::string warning = tr("recrypt_start_warning") + "\n";
    // The question that may follow checks its own write.
    static_cast<void>(std::fwrite(warning.data(), 1, warning.size(), stdout));
    static_cast<void>(std::fflush(stdout));
    // A batch holds a descriptor or two for each of its files.
    rewrite::raise_open_file_limit();
    // Held to the end of the run: a second run stops here and touches
    // nothing. Everything below is reached beneath this open directory.
    auto held = data_dir_lock::hold(data_dir);
    if (!held) {
        return support::unexpected(Error::lock_data_dir(std::move(held).error()));
    }
    if (!assume_yes) {
        auto go_on = ask_continue(stdin, stdout);
        if (!go_on) {
            return support::unexpected(std::move(go_on).error());
        }
        if (!*go_on) {
            return {};
        }
    }
    auto prepared = prepare(held->dir);
    if (!prepared) {
        return support::unexpected(std::move(prepared).error());
    }
    auto& [keys, record, journal] = *prepared;

    auto reencryptor = keys.create_reencryptor();
    if (!reencryptor) {
        return support::unexpected(Error::key_error(std::move(reencryptor).error()));
    }
    if (auto r = journal.start(); !r) {
        return support::unexpected(Error::journal(std::move(r).error()));
    }
    if (journal.resumed() && log::enabled(log::Level::Info)) {
        log::info(tr("journal_resume", detail::path_args(journal.path())));
    }
    if (auto r = rewrite_databases(*reencryptor, record.database, record.lobref_storage_path, journal,
                                   rewrite::default_cipher_threads());
        !r) {
        return r;
    }
    return journal.complete().transform_error(Error::journal);
}

}  // namespace kyv_recrypt
