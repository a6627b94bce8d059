// The program's own message catalogs, "en" and "ru": one message per line.
//
// The English question recrypt_continue_question ends with a blank; Fluent
// drops blanks at the end of a pattern, so it stands there as {" "}.
#include "catalogs.hpp"

namespace kyv_recrypt::catalogs {

// The English catalog in Fluent syntax, kept in a raw string delimited by ftl so that its quotes
// and braces pass unchanged. Each line is one message, "id = text". A {$name} placeholder is
// filled from the FluentArgs passed to tr, so callers must pass every name a message uses. For
// example, read_config_error with path "/srv/data/kyv/kyv_recrypt.toml" reads: Could not read
// config from "/srv/data/kyv/kyv_recrypt.toml". The ids are what tr and detail::catalog_message
// look up; config.cpp's Error members use four of them. Renaming an id means renaming it in both
// catalogs and at every caller.
const std::string_view kEnglish =
    R"ftl(connection_error = Could not connect to {$addr}
connection_error_thread = Could not connect to database in thread
load_config = Load config
save_config = Save config
read_config_error = Could not read config from "{$path}"
parse_config_error = Could not parse config from "{$path}"
save_config_to_string_error = Could not save config to string
save_config_to_string = Could not save config to "{$path}"
current_user_not_found = Environment variable "User" is not set
add_database = Add database
recrypt_database = Reencrypt database
get_database_name = Could not get database name
get_database_oid = Could not get database OID
get_kyv_tables = Could not get list of encrypted tables
get_kyv_indexes = Could not get list of encrypted indexes
get_kyv_lobrefs = Could not get list of encrypted LOBREFs
get_kyv_lobref_storage_path = Could not get LOBREF storage path
no_lobref_storage_path = Config parameter 'lobref.filesystem_storage_path' is not set
lobref_search_start_error = Could not start search of LOBREF files by glob "{$path}"
lobref_search_get_error = Could not get next entry for search of LOBREF files by glob "{$path}"
timeout_zero = Timeout is set to 0, if you want to disable timeout, use flag --no-timeout instead
database_added = Database {$oid} "{$name}" added
read_file_err = Could not read file {$path}
map_file_err = Could not map file: {$path}
write_file_err = Could not write file {$path} to the disk
wrong_file_len = File {$path} has size {$len} that is not divisible by 16
reencrypting = Reencrypting file {$path}
reencrypt_err = Could not reencrypt file {$path}
load_old_config_err = Could not load old config
load_new_config_err = Could not load new config
get_old_master_key_err = Could not get old master key
get_new_master_key_err = Could not get new master key
create_reencryptor_err = Could not create reencryptor
no_databases_err = No databases were added
read_dir_err = Could not read directory {$path}
read_dir_entry_err = Could not read next directory entry
read_control_file_err = Could not read control file for database in {$path}
get_db_active_err = Could not check if the database is active
get_db_shutdown_err = Could not check if the database is shut down
db_not_active_err = Database must be running
db_not_shutdown_err = Database must be shutdown
load_keys_err = Could not load master keys
recrypt_start_warning = Please do not start the DBMS server while the utility is running, it will cause irreparable data corruption
recrypt_continue_question = Enter Y to continue or N to exit{" "}
read_answer_error = Could not read answer
flush_stdin_error = Could not flush stdin
journal_read_err = Could not read journal "{$path}"
journal_write_err = Could not write journal "{$path}"
journal_other_keys_err = Journal "{$path}" belongs to an unfinished reencryption with other master keys, finish it with those keys
journal_complete_err = Database was already reencrypted from the current master key (journal "{$path}")
journal_resume = Resuming interrupted reencryption (journal "{$path}")
data_files_failed = Could not reencrypt data files: {$count}. Each is named above with what to do about it; then run "kyv_recrypt recrypt" again. Do not start the server before a run ends without errors
journal_earlier_version_err = Journal "{$path}" belongs to an unfinished reencryption of an earlier kyv_recrypt version, finish it with that version
journal_undecidable_err = Cannot tell whether file {$path} was reencrypted: the journal records its reencrypted copy, which is neither in its place nor beside it; restore the data from a backup
data_dir_locked_err = Data directory "{$path}" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends
lock_data_dir_err = Could not lock data directory "{$path}"
journal_complete_write_err = Every file was reencrypted, but journal "{$path}" could not record that the reencryption is complete
stale_record_err = Relation {$oid} of database "{$name}" has no file {$path}: the server rewrote or dropped it after "kyv_recrypt add" recorded it. Start the server, run "kyv_recrypt add" for database "{$name}" again, stop the server and run "kyv_recrypt recrypt" again
record_outside_err = Relation {$oid} of database "{$name}" is recorded with file {$path}, which is not a relation file of the data directory or of its tablespaces
stale_record_warn = Relation {$oid} of database "{$name}" has no file {$path} any more; it is passed over
file_way_out = Restore the file from a backup, or remove it if it does not belong to the cluster; then run "kyv_recrypt recrypt" again
write_way_out = Make room on the disk or mend its fault; then run "kyv_recrypt recrypt" again
record_before_last_run_err = Record "{$path}" was made before the last reencryption of this data directory finished and may lack relations made since: start the server, run "kyv_recrypt add" for each database again, stop the server and run "kyv_recrypt recrypt" again
get_system_identifier = Could not get the system identifier of the server
other_cluster_err = The server at {$addr} belongs to the cluster with system identifier {$server}, not to the cluster of data directory "{$path}" with system identifier {$data_dir}; connect to the server that runs on this data directory
)ftl";

// The Russian catalog has the same ids as the English one, in the same order, and each message
// uses the same placeholder names. Any message added to or changed in kEnglish needs its
// counterpart here with identical ids and placeholders, because a lookup uses one id for whichever
// language the process selects. The raw string ends with a newline before its delimiter, as in
// kEnglish, so the last message is a complete line.
const std::string_view kRussian =
    R"ftl(connection_error = Ошибка подключения к {$addr}
connection_error_thread = Ошибка подключения к базе данных в потоке
load_config = Чтение конфига
save_config = Сохранение конфига
read_config_error = Ошибка чтения конфига из "{$path}"
parse_config_error = Ошибка разбора конфига из "{$path}"
save_config_to_string_error = Ошибка сохранения конфига как строку
save_config_to_string = Ошибка сохранения конфига в "{$path}"
current_user_not_found = Переменная среды "User" не установлена
add_database = Добавление базы данных
recrypt_database = Перешифрование базы данных
get_database_name = Ошибка получения названия базы данных
get_database_oid = Ошибка получения OID базы данных
get_kyv_tables = Ошибка получения списка защифрованных таблиц
get_kyv_indexes = Ошибка получения списка защифрованных индексов
get_kyv_lobrefs = Ошибка получения списка защифрованных данных типа LOBREF
get_kyv_lobref_storage_path = Ошибка получения пути хранения для LOBREF
no_lobref_storage_path = Параметр конфигурации OVB 'lobref.filesystem_storage_path' не установлен
lobref_search_start_error = Не удалось начать поиск по шаблону "{$path}"
lobref_search_get_error = Не удалось получить следующий элемент поиска по шаблону "{$path}"
timeout_zero = Время ожидания подключения установлено на 0, если вы хотите отключить время ожидания подключения, используйте флаг --no-timeout
database_added = База данных {$oid} "{$name}" добавлена
read_file_err = Невозможно прочесть файл {$path}
map_file_err = Невозможно разметить файл: {$path}
write_file_err = Невозможно записать файл {$path} на диск
wrong_file_len = Длина файла {$path} равна {$len} и не делится на 16
reencrypting = Перешифровка файла {$path}
reencrypt_err = Ошибка перешифровки файл {$path}
load_old_config_err = Ошибка чтения старого конфига
load_new_config_err = Ошибка чтения нового конфига
get_old_master_key_err = Ошибка получения старого мастер-ключа
get_new_master_key_err = Ошибка получения нового мастер-ключа
create_reencryptor_err = Ошибка создания перешифровщика
no_databases_err = Не были добавлены базы данных
read_dir_err = Ошибка чтения директории {$path}
read_dir_entry_err = Ошибка чтения следующего элемента директории
read_control_file_err = Невозможно прочесть управляющий файл базы данных, находящейся по пути {$path}
get_db_active_err = Ошибка проверки активности базы данных
get_db_shutdown_err = Ошибка проверки выключенности базы данных
db_not_active_err = База данных должна быть запущена
db_not_shutdown_err = База данных должна быть остановлена
load_keys_err = Ошибка чтения мастер-ключей
recrypt_start_warning = Пожалуйста, не запускайте сервер СУБД во время работы утилиты, это приведёт к непоправимому повреждению данных
recrypt_continue_question = Введите Y для продолжения или N для выхода
read_answer_error = Ошибка чтения ответа
flush_stdin_error = Ошибка сброса буфера в поток стандартного вывода
journal_read_err = Ошибка чтения журнала "{$path}"
journal_write_err = Ошибка записи журнала "{$path}"
journal_other_keys_err = Журнал "{$path}" принадлежит незавершённому перешифрованию с другими мастер-ключами, завершите его с теми ключами
journal_complete_err = База данных уже перешифрована с текущего мастер-ключа (журнал "{$path}")
journal_resume = Продолжение прерванного перешифрования (журнал "{$path}")
data_files_failed = Не удалось перешифровать файлов данных: {$count}. Каждый из них назван выше вместе с тем, что с ним сделать; затем снова выполните "kyv_recrypt recrypt". Не запускайте сервер, пока запуск не завершится без ошибок
journal_earlier_version_err = Журнал "{$path}" принадлежит незавершённому перешифрованию более ранней версии kyv_recrypt, завершите его той версией
journal_undecidable_err = Невозможно определить, перешифрован ли файл {$path}: журнал содержит его перешифрованную копию, которой нет ни на его месте, ни рядом с ним; восстановите данные из резервной копии
data_dir_locked_err = Директория данных "{$path}" занята другим запуском kyv_recrypt или kyv_mgr; дождитесь его завершения
lock_data_dir_err = Ошибка блокировки директории данных "{$path}"
journal_complete_write_err = Все файлы перешифрованы, но в журнал "{$path}" не удалось записать, что перешифрование завершено
stale_record_err = У отношения {$oid} базы данных "{$name}" нет файла {$path}: сервер перезаписал или удалил его после того, как "kyv_recrypt add" его записал. Запустите сервер, снова выполните "kyv_recrypt add" для базы данных "{$name}", остановите сервер и снова выполните "kyv_recrypt recrypt"
record_outside_err = Отношение {$oid} базы данных "{$name}" записано с файлом {$path}, который не является файлом отношения директории данных или её табличных пространств
stale_record_warn = У отношения {$oid} базы данных "{$name}" больше нет файла {$path}; оно пропущено
file_way_out = Восстановите файл из резервной копии или удалите его, если он не принадлежит кластеру; затем снова выполните "kyv_recrypt recrypt"
write_way_out = Освободите место на диске или устраните его неисправность; затем снова выполните "kyv_recrypt recrypt"
record_before_last_run_err = Запись "{$path}" сделана до завершения последнего перешифрования этой директории данных, и в ней может не быть отношений, созданных после него: запустите сервер, снова выполните "kyv_recrypt add" для каждой базы данных, остановите сервер и снова выполните "kyv_recrypt recrypt"
get_system_identifier = Ошибка получения системного идентификатора сервера
other_cluster_err = Сервер {$addr} принадлежит кластеру с системным идентификатором {$server}, а не кластеру директории данных "{$path}" с системным идентификатором {$data_dir}; подключитесь к серверу, работающему с этой директорией данных
)ftl";

}  // namespace kyv_recrypt::catalogs

namespace kyv_recrypt::catalogs {

// Adds both embedded catalogs to the process-wide Phrasebook store under the language tags "en"
// and "ru". This must run before tr or a catalog_message is used, because messages are looked up
// in that store. The result is empty on success, or else the first PhrasebookError that
// add_resource returned.
support::Result<void, phrasebook::PhrasebookError> register_catalogs() {
    // If the English resource is refused, for example because kEnglish does not parse as Fluent,
    // its error is returned and the Russian catalog is never added.
    if (auto r = phrasebook::Phrasebook::add_resource("en", kEnglish); !r) {
        return r;
    }
    // This step is reached only once "en" has been added. Its outcome is the function's result,
    // and a failure here does not take "en" back.
    return phrasebook::Phrasebook::add_resource("ru", kRussian);
}

}  // namespace kyv_recrypt::catalogs
