#include "use_new.hpp"

#include <vector>

#include "kyv_cfg/lib.hpp"

namespace kyv_mgr {
namespace {

// True when a failed move stopped while deleting its sources: by then every
// file had been copied to the destination.
bool failed_while_deleting(const kyv_cfg::Error& error) {
    const auto* move = error.source_as<kyv_cfg::file_mover::Error>();
    return move != nullptr && move->kind() == kyv_cfg::file_mover::Error::Kind::Delete;
}

// Puts the backed-up current group from kyv/old back into kyv. Best effort:
// the caller reports the failure that made this necessary.
void restore_backup(const std::filesystem::path& kyv_dir, std::vector<std::filesystem::path> names) {
    const kyv_cfg::FileMover back{kyv_dir / "old", kyv_dir, std::move(names)};
    (void)back.move_files();
}

}  // namespace

support::Result<void, Error> UseNewOptions::run(const std::filesystem::path& data_dir) && {
    auto current = kyv_cfg::Config::open_with_group(data_dir, false);
    if (!current) return support::unexpected(Error::open_config(std::move(current).error()));
    // The new group must be readable before the current one is moved away.
    auto prepared = kyv_cfg::Config::open_with_group(data_dir, true);
    if (!prepared) return support::unexpected(Error::open_config(std::move(prepared).error()));

    const std::filesystem::path kyv_dir = current->kyv_dir();
    auto backed_up_files = current->group_file_names();

    if (auto backup = std::move(current).value().move_files(); !backup) {
        // Every file reached kyv/old but some are gone from kyv: put them back.
        if (failed_while_deleting(backup.error())) restore_backup(kyv_dir, std::move(backed_up_files));
        return support::unexpected(Error::backup_current_keys(std::move(backup).error()));
    }
    if (auto replace = std::move(prepared).value().move_files(); !replace) {
        // After a failed copy kyv lacks a complete group: bring the backup
        // back. A failure while deleting the sources in kyv/new left the new
        // group complete in kyv, and it stays there.
        if (!failed_while_deleting(replace.error())) restore_backup(kyv_dir, std::move(backed_up_files));
        return support::unexpected(Error::make_new_current(std::move(replace).error()));
    }
    return {};
}

}  // namespace kyv_mgr
