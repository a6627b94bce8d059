#include "error.hpp"

#include <cstdio>

namespace kyv_mgr {
namespace {

template <class Cause>
std::shared_ptr<const support::Error> own(Cause cause) {
    return std::make_shared<const Cause>(std::move(cause));
}

void write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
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
    }
    return {};
}

std::string Error::debug() const {
    std::string out(kind_name(kind_));
    if (cause_) out.append("(").append(cause_->debug()).append(")");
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

void KeyChange::print() const { write_out("kyv_mgr: " + text() + "\n"); }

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

void write_out(std::string_view text) { write_all(stdout, text); }
void write_err(std::string_view text) { write_all(stderr, text); }

}  // namespace kyv_mgr
