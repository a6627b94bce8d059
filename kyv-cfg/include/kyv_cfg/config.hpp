// The key store of one key group of a data directory (kyv_cfg::Config) and the
// error of all its operations (kyv_cfg::Error).
//
// Key files "<index>.key" are written and removed at once by the add and
// delete operations; kyv.toml is written by save() and, before a key file
// goes, by delete_key(). The switch of the current group for the new one
// (make_new_group_current) is here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_cfg/config_data.hpp"
#include "kyv_cfg/encrypted_key.hpp"
#include "kyv_cfg/file_mover.hpp"
#include "kyv_cfg/fs_key.hpp"
#include "kyv_cfg/master_key.hpp"
#include "kyv_cfg/master_key_encryptor.hpp"
#include "kyv_cfg/pkcs11_key.hpp"
#include "support/dir.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"

namespace kyv_cfg {

// kyv_cfg::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        CfgRead,                // path, source: I/O error
        CfgParse,               // source: TomlError
        CreatePath,             // path, source: I/O error
        Canonicalize,           // path, source: I/O error
        CfgSave,                // path, source: I/O error
        EncryptedKeyError,      // source: encrypted_key::Error (its message alone)
        MasterKeyError,         // source: MasterKeyError (its message alone)
        MasterKeyDecoderError,  // index, source: master_key_encryptor::Error
        FSKeyError,             // source: FSKeyError (its message alone)
        UnknownKeyDecryptMode,  // value
        UnknownKeyFormat,       // value
        MasterKeyNotFound,      // no fields
        WrongKeyIndex,          // index
        DeleteLastKey,          // no fields
        MoveKeys,               // source: file_mover::Error
        Pkcs11KeyCreate,        // source: pkcs11_key::Error
        Pkcs11KeyDecrypt,       // source: pkcs11_key::Error
        AlreadyHasKeyForToken,  // token_serial_number
        NoFreeIndex,            // no fields: the largest key index is already in use
    };

    static Error cfg_read(std::filesystem::path path, support::IoError source) {
        return Error(Kind::CfgRead, std::move(path), std::move(source));
    }
    static Error cfg_parse(support::TomlError source) { return Error(Kind::CfgParse, std::move(source)); }
    static Error create_path(std::filesystem::path path, support::IoError source) {
        return Error(Kind::CreatePath, std::move(path), std::move(source));
    }
    static Error canonicalize(std::filesystem::path path, support::IoError source) {
        return Error(Kind::Canonicalize, std::move(path), std::move(source));
    }
    static Error cfg_save(std::filesystem::path path, support::IoError source) {
        return Error(Kind::CfgSave, std::move(path), std::move(source));
    }
    static Error encrypted_key_error(encrypted_key::Error source) {
        return Error(Kind::EncryptedKeyError, std::move(source));
    }
    static Error master_key_error(kyv_cfg::MasterKeyError source) {
        return Error(Kind::MasterKeyError, std::move(source));
    }
    static Error master_key_decoder_error(std::uint32_t index, master_key_encryptor::Error source) {
        Error e(Kind::MasterKeyDecoderError, std::move(source));
        e.index_ = index;
        return e;
    }
    static Error fs_key_error(kyv_cfg::FSKeyError source) { return Error(Kind::FSKeyError, std::move(source)); }
    static Error unknown_key_decrypt_mode(std::string value) {
        Error e(Kind::UnknownKeyDecryptMode);
        e.value_ = std::move(value);
        return e;
    }
    static Error unknown_key_format(std::string value) {
        Error e(Kind::UnknownKeyFormat);
        e.value_ = std::move(value);
        return e;
    }
    static Error master_key_not_found() { return Error(Kind::MasterKeyNotFound); }
    static Error wrong_key_index(std::uint32_t index) {
        Error e(Kind::WrongKeyIndex);
        e.index_ = index;
        return e;
    }
    static Error delete_last_key() { return Error(Kind::DeleteLastKey); }
    static Error move_keys(file_mover::Error source) { return Error(Kind::MoveKeys, std::move(source)); }
    static Error pkcs11_key_create(pkcs11_key::Error source) { return Error(Kind::Pkcs11KeyCreate, std::move(source)); }
    static Error pkcs11_key_decrypt(pkcs11_key::Error source) {
        return Error(Kind::Pkcs11KeyDecrypt, std::move(source));
    }
    static Error already_has_key_for_token(std::string token_serial_number) {
        Error e(Kind::AlreadyHasKeyForToken);
        e.token_serial_number_ = std::move(token_serial_number);
        return e;
    }
    static Error no_free_index() { return Error(Kind::NoFreeIndex); }

    // (CfgRead, CreatePath, Canonicalize, CfgSave: path().)
    // MasterKeyDecoderError, WrongKeyIndex.
    std::uint32_t index() const noexcept { return index_; }
    // UnknownKeyDecryptMode, UnknownKeyFormat: the text that was not understood.
    const std::string& value() const noexcept { return value_; }
    // AlreadyHasKeyForToken.
    const std::string& token_serial_number() const noexcept { return token_serial_number_; }

    // True exactly when this is MasterKeyDecoderError carrying the encryptor's
    // Pkcs11KeyErr with TokenNotFoundBySerialNumber: the token is not connected.
    bool is_token_not_found() const noexcept;

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    std::uint32_t index_ = 0;
    std::string value_;
    std::string token_serial_number_;
};

// The file of a key group that lists its copies, in the group's directory.
inline constexpr std::string_view kCfgFileName = "kyv.toml";

// "<kyv>/.use-new.pending": while it exists, a switch of key groups
// (Config::make_new_group_current) has begun to change the current group
// directory and must be run again to finish. It holds the kyv.toml text of
// the group that is becoming current.
inline constexpr std::string_view kGroupSwitchMarker = ".use-new.pending";

// The group directory `name` beneath `parent`: "kyv" beneath the data
// directory, "new" or "old" beneath "kyv" (one name, never a path). An
// administrator may keep it elsewhere through a symbolic link, which is
// followed where support::Links::FollowSafe allows: root made it, or its
// owner owns the directory it leads to; in a root run that directory must
// then be the data directory owner's or root's. A failure to follow a link
// names it, so that the operator can tell the link from the directory.
support::Result<support::Dir, support::IoError> open_group_subdir(const support::Dir& parent, std::string_view name);

// The same, making the directory first (support::Dir::make_dir) when nothing
// stands at `name`. A link there is never replaced: it is followed as above,
// and one that leads nowhere is an error.
support::Result<support::Dir, support::IoError> make_group_subdir(const support::Dir& parent, std::string_view name);

// Why Config::make_new_group_current stopped: the step that failed, and the
// key store's error.
struct GroupSwitchError {
    enum class Step : std::uint8_t {
        // A group could not be opened (CfgRead, CfgParse): nothing changed.
        Open,
        // The current group could not be copied into kyv/old (MoveKeys):
        // kyv and kyv/new are as they were.
        BackupCurrent,
        // The new group could not be made current (MoveKeys, or CfgRead and
        // CfgParse of the marker): the previous group is current again, or,
        // while the marker stays, the next run goes on with the new group.
        MakeNewCurrent,
        // Nor could the previous group be put back (MoveKeys): the marker
        // stays, and the next run goes on with the new group.
        RestoreCurrent,
    };

    Step step;
    Error error;
    // The failure to make the new group current that came first, when a
    // step after it failed too (RestoreCurrent, or the marker's removal):
    // to be reported before `error`.
    std::optional<Error> earlier;
};

// Text forms to enumerations (exact, case-sensitive): UnknownKeyDecryptMode
// ("Unknown mode {value}") and UnknownKeyFormat ("Unknown format {value}").
support::Result<KeyDecryptMode, Error> key_decrypt_mode_from_str(std::string_view text);
support::Result<KeyFormat, Error> key_format_from_str(std::string_view text);

// A copy of the master key wrapped for a group, with its entry, whose key
// file is not written yet (Config::add_wrapped does that).
struct WrappedCopy {
    ConfigKey entry;
    EncryptedKey key;
};

// The key store of one key group: the content of its kyv.toml and its
// directory. Owned by one caller and used from one thread.
//
// Every file of the group is reached beneath the data directory, one name at
// a time: a symbolic link at "kyv" or "kyv/new" is followed only as
// open_group_subdir allows, one at a file of the group never; only regular
// files are read, and files are written by renaming a flushed temporary over
// their name. What a root run creates gets the data directory's owner
// (support::Dir).
class Config {
public:
    // An empty key group in memory; nothing on disk is read or created.
    static Config create(const std::filesystem::path& data_dir, bool new_group,
                         std::optional<std::filesystem::path> pkcs11_module_path);
    // The same in a data directory that the caller holds open: all work of
    // the Config is done beneath that open directory, wherever its path leads.
    static Config create(std::shared_ptr<const support::Dir> data_dir, bool new_group,
                         std::optional<std::filesystem::path> pkcs11_module_path);

    // Reads the group's kyv.toml: CfgRead or CfgParse.
    static support::Result<Config, Error> open_with_group(const std::filesystem::path& data_dir, bool new_group);
    static support::Result<Config, Error> open_with_group(std::shared_ptr<const support::Dir> data_dir, bool new_group);

    // Writes kyv.toml (creating the group directory when missing) through a
    // temporary file that is flushed and renamed over it; an existing kyv.toml
    // keeps its permission bits. CreatePath or CfgSave.
    support::Result<void, Error> save() const;

    // Wraps the master key (consumed) under the file key at `key_path` into a
    // new copy with the next index, writes its key file and appends its entry.
    // Returns the new index.
    support::Result<std::uint32_t, Error> add_key_fs(MasterKey master_key, const std::filesystem::path& key_path,
                                                     KeyFormat key_format);
    // The same with a token's secret key; a second copy on the same token is
    // refused (AlreadyHasKeyForToken).
    support::Result<std::uint32_t, Error> add_key_pkcs11(MasterKey master_key, const std::string& token_serial_number,
                                                         const std::string& key_id);

    // The two halves of the add operations for a caller that has something
    // to do between them: wrap_key_* computes the index and wraps the copy
    // (the errors of add_key_* before the key file, nothing written, no
    // directory created); add_wrapped creates the group directory when
    // missing (CreatePath), writes the key file (EncryptedKeyError) and
    // appends the entry, returning its index.
    support::Result<WrappedCopy, Error> wrap_key_fs(MasterKey master_key, const std::filesystem::path& key_path,
                                                    KeyFormat key_format) const;
    support::Result<WrappedCopy, Error> wrap_key_pkcs11(MasterKey master_key, const std::string& token_serial_number,
                                                        const std::string& key_id) const;
    support::Result<std::uint32_t, Error> add_wrapped(WrappedCopy copy);

    // Unwraps the copy with `index` (the first entry with that index).
    support::Result<MasterKey, Error> read_master_key(std::uint32_t index) const;

    // The group's master key, from whichever copy yields it, and that copy's
    // index: the file-key copies first, in the order of the entries, the first
    // that unwraps (a failing one is passed over without a message); then the
    // token copies, through the connected token that holds one (its PIN asked
    // through the PIN pad). MasterKeyNotFound when no file-key copy unwraps and
    // no token holding a copy is connected; Pkcs11KeyCreate when the group has
    // token copies but no module path; Pkcs11KeyDecrypt for a token failure.
    support::Result<std::pair<std::uint32_t, MasterKey>, Error> get_master_key() const;

    // Reads a master key in `format` from the file at `path`, or from standard
    // input when `path` is absent. The key group is not consulted.
    support::Result<MasterKey, Error> read_master_key_from(KeyFormat format,
                                                           const std::optional<std::filesystem::path>& path) const;

    // Removes the entry with `index` (the first with it), saves kyv.toml
    // without it and only then deletes its key file, so that no kyv.toml on
    // disk ever lists a key file that is gone. WrongKeyIndex or DeleteLastKey
    // (the last entry is never removed) and CreatePath or CfgSave change
    // nothing, in memory or on disk. EncryptedKeyError comes after the save:
    // the entry is gone from the list and from kyv.toml, and its key file,
    // which nothing lists any more, stays. A key file that is gone already
    // counts as deleted.
    support::Result<void, Error> delete_key(std::uint32_t index);

    // The indexes of the entries of `mode`, in the order of the entries.
    std::vector<std::uint32_t> key_indexes_for_mode(KeyDecryptMode mode) const;

    // The files of this key group, relative to its directory: kyv.toml, then
    // the key file of every entry in order, each named once.
    std::vector<std::filesystem::path> group_file_names() const;
    // The same for the group that `data` describes.
    static std::vector<std::filesystem::path> group_file_names(const ConfigData& data);

    // Moves kyv.toml and the listed key files (group_file_names()) with a
    // FileMover beneath the data directory: the current group into
    // "<kyv>/old" (made when missing), the new group into its parent (the
    // current group's directory). kyv.toml is written as this Config read it.
    // A move that was stopped at any point is finished by making it again.
    // MoveKeys; the Config is consumed: call as std::move(config).move_files().
    support::Result<void, Error> move_files() &&;

    // Makes the new key group of the data directory current and keeps the
    // current group in "kyv/old", so that a run stopped at any system call
    // (or by a failure) is finished by running it again, and the data
    // directory always has a whole current group:
    //
    // 1. Both groups are opened, and every file of the new group read,
    //    before anything is written. Unless kyv holds the new group already
    //    (an earlier run got past its copies), the current group is copied
    //    into kyv/old, its files staying in kyv (the first half of its
    //    move_files). Then the marker (kGroupSwitchMarker) is written.
    // 2. From the marker on, kyv/old holds the previous group whole, and the
    //    marker the new group's kyv.toml. The new group is moved into kyv
    //    (move_files); the previous group's key files that it does not list
    //    leave kyv (their copies are in kyv/old); then the marker goes. When
    //    the new group cannot be put in place, the previous group is put back
    //    from kyv/old and the marker goes: a run again starts over.
    //
    // A run that finds the marker goes on with step 2.
    static support::Result<void, GroupSwitchError> make_new_group_current(
        const std::shared_ptr<const support::Dir>& data_dir);

    // The key group directory of a data directory: "<data_dir>/kyv" or "<data_dir>/kyv/new".
    static std::filesystem::path kyv_dir(const std::filesystem::path& data_dir, bool new_group);
    // "<kyv_dir>/kyv.toml".
    static std::filesystem::path cfg_path(const std::filesystem::path& kyv_dir);
    // Creates `dir` with its parents unless something is already there. (The
    // Config's own operations create its group directory beneath the data
    // directory instead, following a link only as open_group_subdir allows.)
    static support::Result<void, Error> create_kyv_dir_if_needed(const std::filesystem::path& dir);

    // The group directory, opened beneath the data directory with
    // open_group_subdir at "kyv" and "new"; with `create`, missing
    // directories are made first (create_group_dir).
    support::Result<support::Dir, support::IoError> open_group_dir(bool create) const;
    // Makes the group directory (and "kyv", and a data directory named by its
    // path) when nothing stands at its name; what stands there (a link
    // included) is left alone for the next step to use or refuse. Made
    // directories get the data directory's owner in a root run.
    support::Result<void, support::IoError> create_group_dir() const;

    const ConfigData& data() const noexcept { return data_; }
    const std::filesystem::path& kyv_dir() const noexcept { return kyv_dir_; }
    bool new_group() const noexcept { return new_group_; }
    KeyGroup key_group() const noexcept { return new_group_ ? KeyGroup::New : KeyGroup::Current; }

private:
    Config(ConfigData data, std::filesystem::path data_dir_path, std::shared_ptr<const support::Dir> data_dir,
           bool new_group)
        : data_(std::move(data)),
          kyv_dir_(kyv_dir(data_dir_path, new_group)),
          data_dir_path_(std::move(data_dir_path)),
          data_dir_(std::move(data_dir)),
          new_group_(new_group) {}

    // The halves of delete_key: the entry out of the list, and its key file
    // off the disk (one that is gone already counts as deleted).
    support::Result<void, Error> forget_key(std::uint32_t index);
    support::Result<void, Error> delete_key_file(std::uint32_t index) const;

    // Where move_files puts the group's files.
    std::filesystem::path destination_dir() const;
    // The mover of move_files, and its two directories, opened (the
    // destination made when missing).
    FileMover mover() const;
    support::Result<std::pair<support::Dir, support::Dir>, file_mover::Error> open_move_dirs() const;
    // move_files, with the mover's error.
    support::Result<void, file_mover::Error> move_group() const;
    // Step 2 of make_new_group_current, in the current group directory `kyv`.
    static support::Result<void, GroupSwitchError> finish_switch(const std::shared_ptr<const support::Dir>& data_dir,
                                                                 const support::Dir& kyv);

    support::Result<std::uint32_t, Error> next_index() const;
    support::Result<WrappedCopy, Error> wrap(MasterKey master_key, ConfigKey entry) const;
    // The data directory: the one held open, else opened by its path now
    // (and with `create` made first when missing).
    support::Result<std::shared_ptr<const support::Dir>, support::IoError> data_dir(bool create) const;

    ConfigData data_;
    std::filesystem::path kyv_dir_;
    std::filesystem::path data_dir_path_;
    // Null for a Config that create() made from a path: the directory is
    // opened by its path for each operation.
    std::shared_ptr<const support::Dir> data_dir_;
    bool new_group_;
    // The kyv.toml text that `data_` was read from, while `data_` is
    // unchanged; none for a group made by create() or changed since.
    std::optional<std::string> text_;
};

}  // namespace kyv_cfg
