// Every member of the key manager's error with its display text, debug form,
// description and cause: the texts that the program prints and that must not
// change when the error plumbing does.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "error.hpp"
#include "testing/error_forms.hpp"

namespace kyv_mgr {
namespace {

using Form = testing_support::ErrorForm;
using testing_support::box;

// A key store error without fields, so that the forms show the manager's part.
kyv_cfg::Error store() { return kyv_cfg::Error::delete_last_key(); }
// A path with a byte that is not UTF-8.
const std::filesystem::path kDir("/d\xff/kyv");

// Builds one ErrorForm per member: the boxed error, then its display text, its debug form, its
// description ("Error :: " and the member's name) and whether it carries a cause. The last field
// is false only for the rows built without a cause: NotShutdown, DataDirBusy, GroupExists,
// UseNewUnfinished and RecryptUnfinished. Members that wrap a key store error all take store(), so
// their debug forms end in (DeleteLastKey) and differ only in the member's name.
std::vector<Form> forms() {
    // The byte 0xff in kDir and in the file names comes out as the same three-byte sequence in
    // every display and debug text, so each expected path is spelled with that sequence. The
    // members holding an IoError show the errno in the debug form as its number and the system's
    // message, e.g. ENOSPC as code 28 with "No space left on device". These strings therefore
    // depend on the platform's errno values and message texts.
    return {
        {box(Error::open_config(store())), "Cannot open config", "OpenConfig(DeleteLastKey)", "Error :: OpenConfig",
         true},
        {box(Error::save_config(store())), "Cannot save config", "SaveConfig(DeleteLastKey)", "Error :: SaveConfig",
         true},
        {box(Error::add_key(store())), "Cannot add key", "AddKey(DeleteLastKey)", "Error :: AddKey", true},
        {box(Error::remove_key(store())), "Cannot remove key", "RemoveKey(DeleteLastKey)", "Error :: RemoveKey", true},
        {box(Error::read_previous_key(store())), "Cannot read previous key", "ReadPreviousKey(DeleteLastKey)",
         "Error :: ReadPreviousKey", true},
        {box(Error::backup_current_keys(store())), "Cannot backup current keys", "BackupCurrentKeys(DeleteLastKey)",
         "Error :: BackupCurrentKeys", true},
        {box(Error::make_new_current(store())), "Cannot make new keys to current", "MakeNewCurrent(DeleteLastKey)",
         "Error :: MakeNewCurrent", true},
        {box(Error::io(support::IoError(ENOENT))), "IO Error",
         "Io(Os { code: 2, message: \"No such file or directory\" })", "Error :: Io", true},
        {box(Error::check_shutdown(ovbx::pure::control_file::Error::wrong_control_file("/d/global/pg_control"))),
         "Could not check if the database is shut down",
         "CheckShutdown(WrongControlFile { path: \"/d/global/pg_control\" })", "Error :: CheckShutdown", true},
        {box(Error::not_shutdown()), "Database must be shutdown", "NotShutdown", "Error :: NotShutdown", false},
        {box(Error::init_phrasebook(phrasebook::PhrasebookError::parse("Parse error X in (0, 1)"))),
         "Unable to initialize phrasebook: Parse error X in (0, 1)",
         "InitPhrasebook(Parse { description: \"Parse error X in (0, 1)\" })", "Error :: InitPhrasebook", true},
        {box(Error::data_dir_busy("/d\xff")),
         "Data directory /d\357\277\275 is in use by another run of kyv_mgr or kyv_recrypt; try again when it has "
         "finished",
         "DataDirBusy(\"/d\357\277\275\")", "Error :: DataDirBusy", false},
        {box(Error::lock_data_dir("/d\xff", support::IoError(EROFS))), "Cannot lock data directory /d\357\277\275",
         "LockDataDir(\"/d\357\277\275\", Os { code: 30, message: \"Read-only file system\" })", "Error :: LockDataDir",
         true},
        // kyv_mgr -d "": the empty path is left out of the debug form.
        {box(Error::lock_data_dir("", support::IoError(ENOENT))), "Cannot lock data directory ",
         "LockDataDir(Os { code: 2, message: \"No such file or directory\" })", "Error :: LockDataDir", true},
        {box(Error::group_exists(kDir, "3\xff.key")),
         "Key group directory /d\357\277\275/kyv already holds a key group (3\357\277\275.key); init never replaces "
         "one: remove the group by hand first",
         "GroupExists(\"/d\357\277\275/kyv\", \"3\357\277\275.key\")", "Error :: GroupExists", false},
        {box(Error::use_new_unfinished(kDir)),
         "An interrupted use-new has not finished in /d\357\277\275/kyv; run use-new again first",
         "UseNewUnfinished(\"/d\357\277\275/kyv\")", "Error :: UseNewUnfinished", false},
        {box(Error::restore_current_keys(store())),
         "Cannot put the current keys back; run use-new again to finish the replacement",
         "RestoreCurrentKeys(DeleteLastKey)", "Error :: RestoreCurrentKeys", true},
        {box(Error::write_stdout(support::IoError(ENOSPC))), "Cannot write to standard output",
         "WriteStdout(Os { code: 28, message: \"No space left on device\" })", "Error :: WriteStdout", true},
        {box(Error::group_dir(kDir, support::IoError(EACCES))), "Cannot open key group directory /d\357\277\275/kyv",
         "GroupDir(\"/d\357\277\275/kyv\", Os { code: 13, message: \"Permission denied\" })", "Error :: GroupDir",
         true},
        {box(Error::write_file(kDir / ".kyv-init.pending", support::IoError(EACCES))),
         "Cannot write /d\357\277\275/kyv/.kyv-init.pending",
         "WriteFile(\"/d\357\277\275/kyv/.kyv-init.pending\", Os { code: 13, message: \"Permission denied\" })",
         "Error :: WriteFile", true},
        {box(Error::recrypt_unfinished(kDir / "kyv_recrypt.journal")),
         "The re-encryption recorded in /d\357\277\275/kyv/kyv_recrypt.journal has not finished; run kyv_recrypt "
         "recrypt again to finish it first (where it stops at a file it cannot rewrite, restore that file from a "
         "backup, or remove it if it does not belong to the cluster)",
         "RecryptUnfinished(\"/d\357\277\275/kyv/kyv_recrypt.journal\")", "Error :: RecryptUnfinished", false},
        {box(Error::read_journal(kDir / "kyv_recrypt.journal", support::IoError(EIO))),
         "Cannot read the re-encryption journal /d\357\277\275/kyv/kyv_recrypt.journal",
         "ReadJournal(\"/d\357\277\275/kyv/kyv_recrypt.journal\", Os { code: 5, message: \"Input/output error\" })",
         "Error :: ReadJournal", true},
    };
}

// The whole table is checked in one call to expect_error_forms. A member added to Error gets a row
// in forms() with its four texts and its cause flag.
TEST(KyvMgrErrorForms, EveryMemberKeepsItsTexts) { testing_support::expect_error_forms(forms()); }

}  // namespace
}  // namespace kyv_mgr
