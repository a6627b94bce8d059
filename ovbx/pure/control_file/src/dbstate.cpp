/*
 * Maps each DBState value to a fixed display name and to a phrasebook message id, one switch per
 * form. A value_ outside the listed enumerators falls through the switch and gets the Unknown
 * forms.
 */
#include "ovbx/pure/control_file/dbstate.hpp"

namespace ovbx::pure::control_file {

std::string_view DBState::name() const noexcept {
    switch (value_) {
        case Startup: return "Startup";
        case Shutdowned: return "Shutdowned";
        case ShutdownedInRecovery: return "ShutdownedInRecovery";
        case Shutdowning: return "Shutdowning";
        case InCrashRecovery: return "InCrashRecovery";
        case InArchiveRecovery: return "InArchiveRecovery";
        case InProduction: return "InProduction";
        case Unknown: return "Unknown";
    }
    // Reached only when value_ holds a number matching no case label, for example one made by a
    // cast; it reports it the same way as Unknown.
    return "Unknown";
}

std::string_view DBState::message_id() const noexcept {
    switch (value_) {
        case Startup: return "control_file__on_startup";
        case Shutdowned: return "control_file__shutdowned";
        case ShutdownedInRecovery: return "control_file__shutdowned_in_recovery";
        case Shutdowning: return "control_file__shutdowning";
        case InCrashRecovery: return "control_file__in_crash_recovery";
        case InArchiveRecovery: return "control_file__in_archive_recovery";
        case InProduction: return "control_file__in_production";
        case Unknown: return "control_file__unknown_db_state";
    }
    // As in name(), a value matching no case gets the Unknown message id, so every value has a
    // catalog entry.
    return "control_file__unknown_db_state";
}

}  // namespace ovbx::pure::control_file
