#include "use_new.hpp"

#include <cerrno>
#include <optional>

#include "group_dir.hpp"
#include "kyv_cfg/config.hpp"

namespace kyv_mgr {
namespace {

// The switch's failure as the run's own; a failure that came first is
// written to standard error before it.
Error run_error(kyv_cfg::GroupSwitchError failure) {
    using Step = kyv_cfg::GroupSwitchError::Step;
    if (failure.earlier) {
        (void)write_err(error_chain_text(Error::make_new_current(std::move(*failure.earlier))));
    }
    switch (failure.step) {
        case Step::Open: return Error::open_config(std::move(failure.error));
        case Step::BackupCurrent: return Error::backup_current_keys(std::move(failure.error));
        case Step::MakeNewCurrent: break;
        case Step::RestoreCurrent: return Error::restore_current_keys(std::move(failure.error));
    }
    return Error::make_new_current(std::move(failure.error));
}

}  // namespace

support::Result<void, Error> UseNewOptions::run(const DataDir& data_dir) && {
    auto kyv_present = current_group_dir(data_dir);
    if (!kyv_present) {
        return support::unexpected(std::move(kyv_present).error());
    }
    const std::optional<support::Dir>& present = *kyv_present;
    if (!present.has_value()) {
        const std::filesystem::path config = kyv_cfg::Config::cfg_path(*data_dir / "kyv");
        return support::unexpected(Error::open_config(kyv_cfg::Error::cfg_read(config, support::IoError(ENOENT))));
    }
    const support::Dir& kyv = *present;
    // Before anything changes: the groups must not switch while the data is
    // partly under each master key.
    if (auto finished = refuse_while_recrypt_unfinished(kyv); !finished) {
        return finished;
    }
    if (auto tidied = tidy_group_dir(kyv); !tidied) {
        return tidied;
    }
    // A directory that cannot be opened is reported by the switch.
    for (const char* group : {"new", "old"}) {
        if (auto dir = kyv_cfg::open_group_subdir(kyv, group)) {
            if (auto tidied = tidy_group_dir(*dir); !tidied) {
                return tidied;
            }
        }
    }
    return kyv_cfg::Config::make_new_group_current(data_dir).transform_error(run_error);
}

}  // namespace kyv_mgr
