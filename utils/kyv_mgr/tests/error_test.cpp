// The key manager's error texts, the cause chain, the success lines and the
// verify report lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "error.hpp"
#include "verify.hpp"

namespace kyv_mgr {
namespace {

// A member built without a cause gives only its display text and one trailing newline, with no
// "Caused by:" header.
TEST(KyvMgrErrorChain, WithoutCauseIsOneLine) {
    EXPECT_EQ(error_chain_text(Error::not_shutdown()), "Database must be shutdown\n");
}

TEST(KyvMgrErrorChain, EveryCauseOnItsOwnLine) {
    // AddKey, the key store error and its cause: four lines.
    const auto error = Error::add_key(kyv_cfg::Error::cfg_save("/d/kyv/kyv.toml", support::IoError(ENOSPC)));
    // error_chain_text writes the display text, then "Caused by:" once, then each cause down the
    // source chain on its own line after "  -> ". Here the key store error comes first, and its
    // own cause, the IoError, is the last line.
    EXPECT_EQ(error_chain_text(error),
              "Cannot add key\nCaused by:\n  -> Can't save config to /d/kyv/kyv.toml: No space left on device\n"
              "  -> No space left on device\n");
}

// InitPhrasebook's display text already embeds the parse message, and the chain still lists the
// phrasebook error as the cause. The message therefore appears twice, and the chain stops after
// one arrow.
TEST(KyvMgrErrorChain, PhrasebookFailureShowsItsCauseTwice) {
    const auto error = Error::init_phrasebook(phrasebook::PhrasebookError::parse("Parse error X in (0, 1)"));
    EXPECT_EQ(error_chain_text(error),
              "Unable to initialize phrasebook: Parse error X in (0, 1)\nCaused by:\n  -> Parse error X in (0, 1)\n");
}

TEST(KyvMgrError, MessagesAndDescriptions) {
    const kyv_cfg::Error cause = kyv_cfg::Error::delete_last_key();
    const std::vector<std::tuple<Error, std::string, std::string>> cases{
        {Error::open_config(cause), "Cannot open config", "OpenConfig"},
        {Error::save_config(cause), "Cannot save config", "SaveConfig"},
        {Error::add_key(cause), "Cannot add key", "AddKey"},
        {Error::remove_key(cause), "Cannot remove key", "RemoveKey"},
        {Error::read_previous_key(cause), "Cannot read previous key", "ReadPreviousKey"},
        {Error::backup_current_keys(cause), "Cannot backup current keys", "BackupCurrentKeys"},
        {Error::make_new_current(cause), "Cannot make new keys to current", "MakeNewCurrent"},
        {Error::io(support::IoError(ENOENT)), "IO Error", "Io"},
        {Error::not_shutdown(), "Database must be shutdown", "NotShutdown"},
        {Error::data_dir_busy("/d"),
         "Data directory /d is in use by another run of kyv_mgr or kyv_recrypt; try again when it has finished",
         "DataDirBusy"},
        {Error::lock_data_dir("/d", support::IoError(EROFS)), "Cannot lock data directory /d", "LockDataDir"},
        {Error::group_exists("/d/kyv", "3.key"),
         "Key group directory /d/kyv already holds a key group (3.key); init never replaces one: remove the group "
         "by hand first",
         "GroupExists"},
        {Error::use_new_unfinished("/d/kyv"),
         "An interrupted use-new has not finished in /d/kyv; run use-new again first", "UseNewUnfinished"},
        {Error::restore_current_keys(cause),
         "Cannot put the current keys back; run use-new again to finish the replacement", "RestoreCurrentKeys"},
        {Error::write_stdout(support::IoError(ENOSPC)), "Cannot write to standard output", "WriteStdout"},
    };
    // The members whose source() must be null; every other case must have a cause.
    const std::vector<std::string> without_cause{"NotShutdown", "DataDirBusy", "GroupExists", "UseNewUnfinished"};
    for (const auto& [error, message, member] : cases) {
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.description(), "Error :: " + member);
        // rfind at position 0 matches only at the start, so this checks that the debug form begins
        // with the member's name, as "AddKey(DeleteLastKey)" begins with "AddKey".
        EXPECT_EQ(error.debug().rfind(member, 0), 0U);
        EXPECT_EQ(error.source() == nullptr,
                  std::find(without_cause.begin(), without_cause.end(), member) != without_cause.end())
            << member;
    }
    // The cause is the key store error passed in, shown with the key store's own message.
    EXPECT_EQ(Error::open_config(cause).source()->message(), "Can't delete last key");
}

TEST(KyvMgrKeyChange, Texts) {
    using Kind = KeyChange::Kind;
    // Each KeyChange is a kind, whether it concerns the new group, and the key index. The
    // new-group flag changes the wording of each kind. The largest 32-bit index, 4294967295, is
    // printed in full.
    const std::vector<std::tuple<KeyChange, std::string>> cases{
        {{Kind::Initialized, false, 0}, "Initialized with key #0"},
        {{Kind::Initialized, true, 0}, "Initialized new group with key #0"},
        {{Kind::Added, false, 6}, "Added key #6"},
        {{Kind::Added, true, 3}, "Added new key #3 to new group"},
        {{Kind::Deleted, false, 4294967295U}, "Deleted key #4294967295"},
        {{Kind::Deleted, true, 3}, "Deleted key #3 from new group"},
    };
    for (const auto& [change, text] : cases) {
        EXPECT_EQ(change.text(), text);
    }
}

// Builds a MasterKey of 32 bytes, all set to fill. EXPECT_TRUE stands here instead of ASSERT_TRUE
// because ASSERT_* works only in a function returning void.
kyv_cfg::MasterKey key_of(std::uint8_t fill) {
    auto key = kyv_cfg::MasterKey::create(std::vector<std::uint8_t>(32, fill));
    EXPECT_TRUE(key.has_value());
    return std::move(key).value();
}

// result_text pads the label to 40 columns ("Key 0" has 5 characters, plus 35 spaces), then adds
// the status. A failure prints FAIL and the error's message on the next line, indented four
// spaces, and leaves reference empty. The first key that loads becomes reference and passes; later
// keys pass if they equal it and show DIFF otherwise.
TEST(KyvMgrVerifyReport, FirstGoodKeyIsTheReference) {
    std::optional<kyv_cfg::MasterKey> reference;
    const std::string pad(35, ' ');
    EXPECT_EQ(VerifyOptions::result_text("Key 0", reference, support::unexpected(kyv_cfg::Error::wrong_key_index(0))),
              "Key 0" + pad + "FAIL\n    Key with index 0 is not exists\n");
    EXPECT_FALSE(reference);
    EXPECT_EQ(VerifyOptions::result_text("Key 1", reference, key_of(1)), "Key 1" + pad + "PASS\n");
    ASSERT_TRUE(reference);
    // reference now holds the first good key, filled with 1.
    EXPECT_EQ(reference->bytes()[31], 1);
    EXPECT_EQ(VerifyOptions::result_text("Key 2", reference, key_of(1)), "Key 2" + pad + "PASS\n");
    EXPECT_EQ(VerifyOptions::result_text("Key 3", reference, key_of(2)), "Key 3" + pad + "DIFF\n");
    // The reference stays the first key.
    EXPECT_EQ(reference->bytes()[0], 1);
}

// The two keys match in bytes 0 to 30 and differ only in byte 31, yet still give DIFF, so the
// comparison reaches the last byte.
TEST(KyvMgrVerifyReport, KeysDifferingInOneByteAreDiff) {
    std::optional<kyv_cfg::MasterKey> reference = key_of(7);
    std::vector<std::uint8_t> bytes(32, 7);
    bytes[31] = 6;
    auto last_byte_differs = kyv_cfg::MasterKey::create(std::move(bytes));
    ASSERT_TRUE(last_byte_differs.has_value());
    EXPECT_EQ(VerifyOptions::result_text("Key 9", reference, std::move(last_byte_differs).value()),
              "Key 9" + std::string(35, ' ') + "DIFF\n");
}

// A token not found by its serial number, wrapped in the encryptor and decoder errors for index 4,
// is reported as NOT INSERTED with no detail line.
TEST(KyvMgrVerifyReport, TokenNotConnectedIsNotInsertedWithoutDetail) {
    std::optional<kyv_cfg::MasterKey> reference;
    auto absent = kyv_cfg::Error::master_key_decoder_error(
        4, kyv_cfg::master_key_encryptor::Error::pkcs11_key_err(
               kyv_cfg::pkcs11_key::Error::token_not_found_by_serial_number("S-1")));
    EXPECT_EQ(VerifyOptions::result_text("Key 4", reference, support::unexpected(std::move(absent))),
              "Key 4" + std::string(35, ' ') + "NOT INSERTED\n");
}

// A 45-character label is wider than the 40-column field, so it is neither cut nor padded, and the
// status follows it directly.
TEST(KyvMgrVerifyReport, LongLabelIsPrintedWhole) {
    std::optional<kyv_cfg::MasterKey> reference;
    const std::string label(45, 'L');
    EXPECT_EQ(VerifyOptions::result_text(label, reference, key_of(3)), label + "PASS\n");
}

}  // namespace
}  // namespace kyv_mgr
