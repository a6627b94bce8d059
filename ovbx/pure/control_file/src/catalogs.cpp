// The control-file reader's message catalogs, one message per line.
#include "ovbx/pure/control_file/locale.hpp"

namespace ovbx::pure::control_file::locale {

// Each line maps a message id to its text. {$path} is filled from the error's path by localized in
// control_file.cpp, and the state lines are the ids that DBState::message_id returns.
const std::string_view kEnglishCatalog =
    R"(control_file__write_file_err = Could not write file {$path} to the disk
control_file__read_control_file_err = Could not read control file from {$path}
control_file__wrong_control_file = Wrong Control File: {$path}
control_file__map_file_err = Could not map file: {$path}

control_file__on_startup = starting up
control_file__shutdowned = shutdown
control_file__shutdowned_in_recovery = shutdown in recovery
control_file__shutdowning = shutdowning
control_file__in_crash_recovery = in crash recovery
control_file__in_archive_recovery = in archive recovery
control_file__in_production = in production
control_file__unknown_db_state = unrecognized database state
)";

// This catalog carries the same ids as the English one, so any id looked up by the reader resolves
// in either language. setup_phrasebook registers English first and then this one.
const std::string_view kRussianCatalog =
    R"(control_file__write_file_err = Невозможно записать файл {$path} на диск
control_file__read_control_file_err = Невозможно прочесть управляющий файл по пути {$path}
control_file__wrong_control_file = Неверный управляющий файл: {$path}
control_file__map_file_err = Невозможно разметить файл: {$path}

control_file__on_startup = запуск
control_file__shutdowned = выключен
control_file__shutdowned_in_recovery = выключен в восстановлении
control_file__shutdowning = выключение
control_file__in_crash_recovery = восстановление после сбоя
control_file__in_archive_recovery = восстановление из архива
control_file__in_production = в работе
control_file__unknown_db_state = нераспознанное состояние
)";

}  // namespace ovbx::pure::control_file::locale
