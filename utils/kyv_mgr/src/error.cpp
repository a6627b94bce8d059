#include "error.hpp"

#include <cerrno>
#include <cstdio>

#include "support/text.hpp"

namespace kyv_mgr {
namespace {

template <class Cause>
std::shared_ptr<const support::Error> own(Cause cause) {
    return std::make_shared<const Cause>(std::move(cause));
}

support::Result<void, support::IoError> write_all(std::FILE* stream, std::string_view text) {
    errno = 0;
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed) return {};
    const int code = errno != 0 ? errno : EIO;
    // Later writes report their own failure.
    std::clearerr(stream);
    return support::unexpected(support::IoError(code));
}

}  // namespace

Error Error::open_config(kyv_cfg::Error cause) { return Error(Kind::OpenConfig, own(std::move(cause))); }
Error Error::save_config(kyv_cfg::Error cause) { return Error(Kind::SaveConfig, own(std::move(cause))); }
Error Error::add_key(kyv_cfg::Error cause) { return Error(Kind::AddKey, own(std::move(cause))); }
Error Error::remove_key(kyv_cfg::Error cause) { return Error(Kind::RemoveKey, own(std::move(cause))); }
Error Error::read_previous_key(kyv_cfg::Error cause) { return Error(Kind::ReadPreviousKey, own(std::move(cause))); }
Error Error::backup_current_keys(kyv_cfg::Error cause) {
    return Error(Kind::BackupCurrentKeys, own(std::move(cause)));
}
Error Error::make_new_current(kyv_cfg::Error cause) { return Error(Kind::MakeNewCurrent, own(std::move(cause))); }
Error Error::io(support::IoError cause) { return Error(Kind::Io, own(std::move(cause))); }
Error Error::check_shutdown(ovbx::pure::control_file::Error cause) {
    return Error(Kind::CheckShutdown, own(std::move(cause)));
}
Error Error::not_shutdown() { return Error(Kind::NotShutdown, nullptr); }
Error Error::init_phrasebook(phrasebook::PhrasebookError cause) {
    return Error(Kind::InitPhrasebook, own(std::move(cause)));
}
Error Error::data_dir_busy(std::filesystem::path data_dir) {
    return Error(Kind::DataDirBusy, nullptr, std::move(data_dir));
}
Error Error::lock_data_dir(std::filesystem::path data_dir, support::IoError cause) {
    return Error(Kind::LockDataDir, own(std::move(cause)), std::move(data_dir));
}
Error Error::group_exists(std::filesystem::path dir, std::string file) {
    return Error(Kind::GroupExists, nullptr, std::move(dir), std::move(file));
}
Error Error::use_new_unfinished(std::filesystem::path kyv_dir) {
    return Error(Kind::UseNewUnfinished, nullptr, std::move(kyv_dir));
}
Error Error::restore_current_keys(kyv_cfg::Error cause) {
    return Error(Kind::RestoreCurrentKeys, own(std::move(cause)));
}
Error Error::write_stdout(support::IoError cause) { return Error(Kind::WriteStdout, own(std::move(cause))); }

std::string_view kind_name(Error::Kind kind) noexcept {
    switch (kind) {
        case Error::Kind::OpenConfig: return "OpenConfig";
        case Error::Kind::SaveConfig: return "SaveConfig";
        case Error::Kind::AddKey: return "AddKey";
        case Error::Kind::RemoveKey: return "RemoveKey";
        case Error::Kind::ReadPreviousKey: return "ReadPreviousKey";
        case Error::Kind::BackupCurrentKeys: return "BackupCurrentKeys";
        case Error::Kind::MakeNewCurrent: return "MakeNewCurrent";
        case Error::Kind::Io: return "Io";
        case Error::Kind::CheckShutdown: return "CheckShutdown";
        case Error::Kind::NotShutdown: return "NotShutdown";
        case Error::Kind::InitPhrasebook: return "InitPhrasebook";
        case Error::Kind::DataDirBusy: return "DataDirBusy";
        case Error::Kind::LockDataDir: return "LockDataDir";
        case Error::Kind::GroupExists: return "GroupExists";
        case Error::Kind::UseNewUnfinished: return "UseNewUnfinished";
        case Error::Kind::RestoreCurrentKeys: return "RestoreCurrentKeys";
        case Error::Kind::WriteStdout: return "WriteStdout";
    }
    return "Unknown";
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::OpenConfig: return "Cannot open config";
        case Kind::SaveConfig: return "Cannot save config";
        case Kind::AddKey: return "Cannot add key";
        case Kind::RemoveKey: return "Cannot remove key";
        case Kind::ReadPreviousKey: return "Cannot read previous key";
        case Kind::BackupCurrentKeys: return "Cannot backup current keys";
        case Kind::MakeNewCurrent: return "Cannot make new keys to current";
        case Kind::Io: return "IO Error";
        case Kind::CheckShutdown: return "Could not check if the database is shut down";
        case Kind::NotShutdown: return "Database must be shutdown";
        case Kind::InitPhrasebook:
            return "Unable to initialize phrasebook: " + (cause_ ? cause_->message() : std::string());
        case Kind::DataDirBusy:
            return "Data directory " + support::lossy_path(path_) +
                   " is in use by another run of kyv_mgr or kyv_recrypt; try again when it has finished";
        case Kind::LockDataDir: return "Cannot lock data directory " + support::lossy_path(path_);
        case Kind::GroupExists:
            return "Key group directory " + support::lossy_path(path_) + " already holds a key group (" +
                   support::lossy_utf8(file_) + "); init never replaces one: remove the group by hand first";
        case Kind::UseNewUnfinished:
            return "An interrupted use-new has not finished in " + support::lossy_path(path_) +
                   "; run use-new again first";
        case Kind::RestoreCurrentKeys:
            return "Cannot put the current keys back; run use-new again to finish the replacement";
        case Kind::WriteStdout: return "Cannot write to standard output";
    }
    return {};
}

std::string Error::debug() const {
    std::string out(kind_name(kind_));
    std::string fields;
    if (!path_.empty()) fields = support::quoted(support::lossy_path(path_));
    if (!file_.empty()) fields += ", " + support::quoted(support::lossy_utf8(file_));
    if (cause_) fields += (fields.empty() ? "" : ", ") + cause_->debug();
    if (!fields.empty()) out.append("(").append(fields).append(")");
    return out;
}

std::string Error::description() const { return "Error :: " + std::string(kind_name(kind_)); }

std::string KeyChange::text() const {
    const std::string number = std::to_string(index);
    switch (kind) {
        case Kind::Initialized:
            return new_group ? "Initialized new group with key #" + number : "Initialized with key #" + number;
        case Kind::Added: return new_group ? "Added new key #" + number + " to new group" : "Added key #" + number;
        case Kind::Deleted: return new_group ? "Deleted key #" + number + " from new group" : "Deleted key #" + number;
    }
    return {};
}

support::Result<void, Error> KeyChange::print() const { return print_out("kyv_mgr: " + text() + "\n"); }

std::string error_chain_text(const support::Error& error) {
    std::string out = error.message();
    bool first = true;
    for (const support::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
        out += first ? "\nCaused by:\n" : "\n";
        out += "  -> " + cause->message();
        first = false;
    }
    out += "\n";
    return out;
}

support::Result<void, support::IoError> write_out(std::string_view text) { return write_all(stdout, text); }
support::Result<void, support::IoError> write_err(std::string_view text) { return write_all(stderr, text); }

support::Result<void, Error> print_out(std::string_view text) {
    if (auto written = write_out(text); !written) {
        return support::unexpected(Error::write_stdout(std::move(written).error()));
    }
    return {};
}

}  // namespace kyv_mgr
