/*
 * Implements the library's Error type and the Config object that owns one key group's kyv.toml
 * data. Each Error factory stores a Kind plus, by kind, a shared source error, a path, an index or
 * a text, and message(), debug() and description() switch on the Kind to render them. Config finds
 * the group directory with kyv_dir, loads and saves kyv.toml in it, and keeps data_.keys in step
 * with the encrypted key files written and removed through EncryptedKey. Adding a key writes its
 * file before the entry joins the list, and get_master_key tries file-key entries before token
 * entries.
 */
#include "kyv_cfg/lib.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "debug_format.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg {

// ---------------------------------------------------------------------------
// kyv_cfg::Error

namespace {

// Moves the source into a shared pointer to the const support::Error base, so copies of an Error
// share one source; T must derive from support::Error for the conversion to compile.
template <class T>
std::shared_ptr<const support::Error> share(T source) {
    return std::make_shared<const T>(std::move(source));
}

// The enum member's own spelling, used by debug() and description(); "?" is returned only for a
// value outside the listed kinds.
std::string_view member_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::CfgRead:
            return "CfgRead";
        case Error::Kind::CfgParse:
            return "CfgParse";
        case Error::Kind::CreatePath:
            return "CreatePath";
        case Error::Kind::Canonicalize:
            return "Canonicalize";
        case Error::Kind::CfgSave:
            return "CfgSave";
        case Error::Kind::EncryptedKeyError:
            return "EncryptedKeyError";
        case Error::Kind::MasterKeyError:
            return "MasterKeyError";
        case Error::Kind::MasterKeyDecoderError:
            return "MasterKeyDecoderError";
        case Error::Kind::FSKeyError:
            return "FSKeyError";
        case Error::Kind::UnknownKeyDecryptMode:
            return "UnknownKeyDecryptMode";
        case Error::Kind::UnknownKeyFormat:
            return "UnknownKeyFormat";
        case Error::Kind::MasterKeyNotFound:
            return "MasterKeyNotFound";
        case Error::Kind::WrongKeyIndex:
            return "WrongKeyIndex";
        case Error::Kind::DeleteLastKey:
            return "DeleteLastKey";
        case Error::Kind::MoveKeys:
            return "MoveKeys";
        case Error::Kind::Pkcs11KeyCreate:
            return "Pkcs11KeyCreate";
        case Error::Kind::Pkcs11KeyDecrypt:
            return "Pkcs11KeyDecrypt";
        case Error::Kind::AlreadyHasKeyForToken:
            return "AlreadyHasKeyForToken";
        case Error::Kind::NoFreeIndex:
            return "NoFreeIndex";
    }
    return "?";
}

}  // namespace

// The path is kept for message() and debug(), next to the I/O cause.
Error Error::cfg_read(std::filesystem::path path, support::IoError source) {
    return Error(Kind::CfgRead, share(std::move(source)), std::move(path));
}

Error Error::cfg_parse(TomlError source) {
    return Error(Kind::CfgParse, share(std::move(source)));
}

Error Error::create_path(std::filesystem::path path, support::IoError source) {
    return Error(Kind::CreatePath, share(std::move(source)), std::move(path));
}

Error Error::canonicalize(std::filesystem::path path, support::IoError source) {
    return Error(Kind::Canonicalize, share(std::move(source)), std::move(path));
}

Error Error::cfg_save(std::filesystem::path path, support::IoError source) {
    return Error(Kind::CfgSave, share(std::move(source)), std::move(path));
}

Error Error::encrypted_key_error(encrypted_key::Error source) {
    return Error(Kind::EncryptedKeyError, share(std::move(source)));
}

Error Error::master_key_error(kyv_cfg::MasterKeyError source) {
    return Error(Kind::MasterKeyError, share(std::move(source)));
}

// The key's index is kept beside the source, so message() can name the key that failed.
Error Error::master_key_decoder_error(std::uint32_t index, master_key_encryptor::Error source) {
    Error e(Kind::MasterKeyDecoderError);
    e.index_ = index;
    e.source_ = share(std::move(source));
    return e;
}

Error Error::fs_key_error(kyv_cfg::FSKeyError source) {
    return Error(Kind::FSKeyError, share(std::move(source)));
}

// The rejected text is kept verbatim: message() prints it bare, debug() quoted.
Error Error::unknown_key_decrypt_mode(std::string value) {
    Error e(Kind::UnknownKeyDecryptMode);
    e.text_ = std::move(value);
    return e;
}

Error Error::unknown_key_format(std::string value) {
    Error e(Kind::UnknownKeyFormat);
    e.text_ = std::move(value);
    return e;
}

Error Error::master_key_not_found() {
    return Error(Kind::MasterKeyNotFound);
}

Error Error::wrong_key_index(std::uint32_t index) {
    Error e(Kind::WrongKeyIndex);
    e.index_ = index;
    return e;
}

Error Error::delete_last_key() {
    return Error(Kind::DeleteLastKey);
}

Error Error::move_keys(file_mover::Error source) {
    return Error(Kind::MoveKeys, share(std::move(source)));
}

Error Error::pkcs11_key_create(pkcs11_key::Error source) {
    return Error(Kind::Pkcs11KeyCreate, share(std::move(source)));
}

Error Error::pkcs11_key_decrypt(pkcs11_key::Error source) {
    return Error(Kind::Pkcs11KeyDecrypt, share(std::move(source)));
}

Error Error::already_has_key_for_token(std::string token_serial_number) {
    Error e(Kind::AlreadyHasKeyForToken);
    e.text_ = std::move(token_serial_number);
    return e;
}

Error Error::no_free_index() {
    return Error(Kind::NoFreeIndex);
}

// True only when the whole chain holds: MasterKeyDecoderError, a master_key_encryptor::Error
// source, a wrapped pkcs11_key::Error, and kind TokenNotFoundBySerialNumber; any missing link
// gives false.
bool Error::is_token_not_found() const noexcept {
    if (kind_ != Kind::MasterKeyDecoderError) {
        return false;
    }
    const auto* encryptor = source_as<master_key_encryptor::Error>();
    const pkcs11_key::Error* token = encryptor != nullptr ? encryptor->pkcs11_key_error() : nullptr;
    return token != nullptr && token->kind() == pkcs11_key::Error::Kind::TokenNotFoundBySerialNumber;
}

std::string Error::message() const {
    // Both strings are built for every kind, though several kinds use neither.
    const std::string cause = detail::source_message(source_.get());
    const std::string path = support::lossy_path(path_);
    switch (kind_) {
        case Kind::CfgRead:
            return "Cannot open config \"" + path + "\": " + cause;
        case Kind::CfgParse:
            return "Cannot parse config: " + cause;
        case Kind::CreatePath:
            return "Cannot create " + path + ": " + cause;
        case Kind::Canonicalize:
            return "Failed to canonicalize path " + path + ": " + cause;
        case Kind::CfgSave:
            return "Can't save config to " + path + ": " + cause;
        case Kind::EncryptedKeyError:
        // These kinds show only the source's own message, with no prefix.
        case Kind::MasterKeyError:
        case Kind::FSKeyError:
            return cause;
        case Kind::MasterKeyDecoderError:
            return "Error for key with index " + std::to_string(index_) + ": " + cause;
        case Kind::UnknownKeyDecryptMode:
            return "Unknown mode " + text_;
        case Kind::UnknownKeyFormat:
            return "Unknown format " + text_;
        case Kind::MasterKeyNotFound:
            return "Master key not found";
        case Kind::WrongKeyIndex:
            return "Key with index " + std::to_string(index_) + " is not exists";
        case Kind::DeleteLastKey:
            return "Can't delete last key";
        case Kind::MoveKeys:
            return "Could not move current keys: " + cause;
        case Kind::Pkcs11KeyCreate:
            return "Could not create PKCS11 key helper: " + cause;
        case Kind::Pkcs11KeyDecrypt:
            return "Could not decrypt pkcs11 key: " + cause;
        case Kind::AlreadyHasKeyForToken:
            return "Already has key for token with serial number " + support::quoted(text_);
        case Kind::NoFreeIndex:
            // The message names 4294967295, the largest std::uint32_t, which next_index() cannot
            // go past.
            return "No free key index: the largest key index " +
                   std::to_string(std::numeric_limits<std::uint32_t>::max()) + " is in use";
    }
    // Reached only for a Kind value outside the switch.
    return {};
}

std::string Error::debug() const {
    const std::string_view name = member_name(kind_);
    const std::string source = detail::debug_source(source_.get());
    switch (kind_) {
        case Kind::CfgRead:
        case Kind::CreatePath:
        case Kind::Canonicalize:
        case Kind::CfgSave:
            // Kinds that carry a path show it beside the source.
            return detail::debug_struct(name, {{"path", detail::debug_path(path_)}, {"source", source}});
        case Kind::CfgParse:
        case Kind::EncryptedKeyError:
        case Kind::MasterKeyError:
        case Kind::FSKeyError:
        case Kind::MoveKeys:
        case Kind::Pkcs11KeyCreate:
        case Kind::Pkcs11KeyDecrypt:
            return detail::debug_struct(name, {{"source", source}});
        case Kind::MasterKeyDecoderError:
            return detail::debug_struct(name, {{"index", std::to_string(index_)}, {"source", source}});
        case Kind::UnknownKeyDecryptMode:
        case Kind::UnknownKeyFormat:
            return detail::debug_struct(name, {{"value", support::quoted(text_)}});
        case Kind::WrongKeyIndex:
            return detail::debug_struct(name, {{"index", std::to_string(index_)}});
        case Kind::AlreadyHasKeyForToken:
            return detail::debug_struct(name, {{"token_serial_number", support::quoted(text_)}});
        case Kind::MasterKeyNotFound:
        case Kind::DeleteLastKey:
        case Kind::NoFreeIndex:
            // Kinds that carry no data print just the member name.
            return std::string(name);
    }
    return {};
}

std::string Error::description() const {
    // For example, NoFreeIndex gives "Error :: NoFreeIndex".
    return "Error :: " + std::string(member_name(kind_));
}

support::Result<KeyDecryptMode, Error> key_decrypt_mode_from_str(std::string_view text) {
    // When the text matches no mode, the whole input text becomes the error's value.
    if (const auto mode = key_decrypt_mode_from_text(text)) {
        return *mode;
    }
    return support::unexpected(Error::unknown_key_decrypt_mode(std::string(text)));
}

support::Result<KeyFormat, Error> key_format_from_str(std::string_view text) {
    if (const auto format = key_format_from_text(text)) {
        return *format;
    }
    return support::unexpected(Error::unknown_key_format(std::string(text)));
}

// ---------------------------------------------------------------------------
// Config

namespace {

// Used both for the config path and as the first name in group_file_names().
constexpr std::string_view kCfgFileName = "kyv.toml";

}  // namespace

// Touches no disk: the config starts with no keys and only the PKCS#11 module option, and nothing
// is written until save().
Config Config::create(const std::filesystem::path& data_dir, bool new_group,
                      std::optional<std::filesystem::path> pkcs11_module_path) {
    ConfigData data;
    data.options.pkcs11_module_path = std::move(pkcs11_module_path);
    return Config(std::move(data), kyv_dir(data_dir, new_group), new_group);
}

support::Result<Config, Error> Config::open_with_group(const std::filesystem::path& data_dir, bool new_group) {
    // new_group selects <data_dir>/kyv/new instead of <data_dir>/kyv.
    std::filesystem::path dir = kyv_dir(data_dir, new_group);
    const std::filesystem::path path = cfg_path(dir);
    // A read failure becomes CfgRead with the path; a parse failure becomes CfgParse, which
    // carries no path.
    auto text = support::read_text_file(path);
    if (!text) {
        return support::unexpected(Error::cfg_read(path, std::move(text).error()));
    }
    auto data = ConfigData::from_toml(*text);
    if (!data) {
        return support::unexpected(Error::cfg_parse(std::move(data).error()));
    }
    return Config(std::move(data).value(), std::move(dir), new_group);
}

support::Result<void, Error> Config::save() const {
    // The directory is created before writing, and its error is returned as is.
    if (auto r = create_kyv_dir_if_needed(kyv_dir_); !r) {
        return r;
    }
    const std::filesystem::path path = cfg_path(kyv_dir_);
    auto text = data_.to_toml();
    if (!text) {
        return support::unexpected(Error::cfg_save(path, std::move(text).error()));
    }
    // Both a failed serialisation and a failed write are reported as CfgSave with the path.
    if (auto r = support::replace_file(path, *text); !r) {
        return support::unexpected(Error::cfg_save(path, std::move(r).error()));
    }
    return {};
}

// Returns one past the largest index, not the lowest free one: keys {0, 5} give 6, and no keys
// give 0. If the largest is 4294967295 this fails with NoFreeIndex even when smaller indexes are
// free.
support::Result<std::uint32_t, Error> Config::next_index() const {
    if (data_.keys.empty()) {
        return 0U;
    }
    const auto largest =
        std::max_element(data_.keys.begin(), data_.keys.end(), [](const ConfigKey& a, const ConfigKey& b) {
            return a.index < b.index;
        })->index;
    if (largest == std::numeric_limits<std::uint32_t>::max()) {
        return support::unexpected(Error::no_free_index());
    }
    return largest + 1;
}

support::Result<std::uint32_t, Error> Config::add_key(MasterKey master_key, ConfigKey entry) {
    // The key is wrapped and its file saved before the entry is appended, so on either failure
    // data_.keys is unchanged. Only memory changes here; save() writes kyv.toml.
    auto wrapped = MasterKeyEncryptor::encrypt_key(std::move(master_key), entry, *this);
    if (!wrapped) {
        return support::unexpected(Error::master_key_decoder_error(entry.index, std::move(wrapped).error()));
    }
    if (auto r = wrapped->save_key(kyv_dir_, entry.index, entry.mode); !r) {
        return support::unexpected(Error::encrypted_key_error(std::move(r).error()));
    }
    // The index is copied before `entry` is moved into the list.
    const std::uint32_t index = entry.index;
    data_.keys.push_back(std::move(entry));
    return index;
}

support::Result<std::uint32_t, Error> Config::add_key_fs(MasterKey master_key, const std::filesystem::path& key_path,
                                                         KeyFormat key_format) {
    // The directory is made first, so it can remain even when the later steps fail.
    if (auto r = create_kyv_dir_if_needed(kyv_dir_); !r) {
        return support::unexpected(std::move(r).error());
    }
    auto index = next_index();
    if (!index) {
        return support::unexpected(std::move(index).error());
    }
    std::error_code ec;
    // canonical() needs key_path to exist. The stored path is absolute with links resolved, and a
    // missing file fails as Canonicalize under the path as given.
    std::filesystem::path canonical = std::filesystem::canonical(key_path, ec);
    if (ec) {
        // Only the error code from std::error_code is carried into the IoError.
        return support::unexpected(Error::canonicalize(key_path, support::IoError(ec.value())));
    }
    ConfigKey entry;
    entry.index = *index;
    entry.mode = KeyDecryptMode::FS;
    entry.fs_part = ConfigKeyFS{std::move(canonical), key_format};
    return add_key(std::move(master_key), std::move(entry));
}

support::Result<std::uint32_t, Error> Config::add_key_pkcs11(MasterKey master_key,
                                                             const std::string& token_serial_number,
                                                             const std::string& key_id) {
    if (auto r = create_kyv_dir_if_needed(kyv_dir_); !r) {
        return support::unexpected(std::move(r).error());
    }
    // Allows one token entry per serial number, compared exactly; only PKCS11 entries that have a
    // pkcs11_part count.
    const bool taken = std::any_of(data_.keys.begin(), data_.keys.end(), [&](const ConfigKey& key) {
        return key.mode == KeyDecryptMode::PKCS11 && key.pkcs11_part &&
               key.pkcs11_part->token_serial_number == token_serial_number;
    });
    if (taken) {
        return support::unexpected(Error::already_has_key_for_token(token_serial_number));
    }
    auto index = next_index();
    if (!index) {
        return support::unexpected(std::move(index).error());
    }
    ConfigKey entry;
    entry.index = *index;
    entry.mode = KeyDecryptMode::PKCS11;
    entry.pkcs11_part = ConfigKeyPKCS11{token_serial_number, key_id};
    return add_key(std::move(master_key), std::move(entry));
}

support::Result<MasterKey, Error> Config::read_master_key(std::uint32_t index) const {
    // Duplicates of an index are ignored after the first entry that has it.
    const auto entry =
        std::find_if(data_.keys.begin(), data_.keys.end(), [&](const ConfigKey& key) { return key.index == index; });
    if (entry == data_.keys.end()) {
        return support::unexpected(Error::wrong_key_index(index));
    }
    // The key file is looked up by index and the entry's mode, then decrypted with the entry and
    // this config.
    auto encrypted = EncryptedKey::read_key(kyv_dir_, index, entry->mode);
    if (!encrypted) {
        return support::unexpected(Error::encrypted_key_error(std::move(encrypted).error()));
    }
    auto master_key = MasterKeyEncryptor::decrypt_key(std::move(encrypted).value(), *entry, *this);
    if (!master_key) {
        return support::unexpected(Error::master_key_decoder_error(index, std::move(master_key).error()));
    }
    return std::move(master_key).value();
}

support::Result<std::pair<std::uint32_t, MasterKey>, Error> Config::get_master_key() const {
    // The file-key copies first; a copy that fails is passed over silently.
    for (const std::uint32_t index : key_indexes_for_mode(KeyDecryptMode::FS)) {
        // The error of a failed copy is dropped, and the next FS index, in data_.keys order, is
        // tried.
        if (auto master_key = read_master_key(index)) {
            return std::pair<std::uint32_t, MasterKey>(index, std::move(master_key).value());
        }
    }
    // The token copies: for each index of a token entry, the first entry that
    // has that index.
    std::vector<const ConfigKey*> token_keys;
    for (const std::uint32_t index : key_indexes_for_mode(KeyDecryptMode::PKCS11)) {
        // The search always finds an entry, since each index came from data_.keys, so the
        // dereference below has a target.
        const auto entry = std::find_if(data_.keys.begin(), data_.keys.end(),
                                        [&](const ConfigKey& key) { return key.index == index; });
        token_keys.push_back(&*entry);
    }
    // With no token entries, failed file-key copies end here as MasterKeyNotFound, and their own
    // errors are lost.
    if (token_keys.empty()) {
        return support::unexpected(Error::master_key_not_found());
    }
    const auto& module_path = data_.options.pkcs11_module_path;
    // Token entries without a module path fail before any token is contacted.
    if (!module_path) {
        return support::unexpected(Error::pkcs11_key_create(pkcs11_key::Error::no_pkcs11_module_path()));
    }
    auto found = Pkcs11Key::decrypt_any(*module_path, kyv_dir_, token_keys);
    if (!found) {
        return support::unexpected(Error::pkcs11_key_decrypt(std::move(found).error()));
    }
    // A successful call that yields no key is also MasterKeyNotFound.
    if (!*found) {
        return support::unexpected(Error::master_key_not_found());
    }
    return std::move(**found);
}

support::Result<MasterKey, Error> Config::read_master_key_from(KeyFormat format,
                                                               const std::optional<std::filesystem::path>& path) const {
    // Reads through MasterKey::read_from using only the format and the optional path, not this
    // config's keys.
    auto master_key = MasterKey::read_from(format, path);
    if (!master_key) {
        return support::unexpected(Error::master_key_error(std::move(master_key).error()));
    }
    return std::move(master_key).value();
}

support::Result<void, Error> Config::delete_key(std::uint32_t index) {
    const auto entry =
        std::find_if(data_.keys.begin(), data_.keys.end(), [&](const ConfigKey& key) { return key.index == index; });
    if (entry == data_.keys.end()) {
        return support::unexpected(Error::wrong_key_index(index));
    }
    // The list keeps the entry on every failure, so that a kyv.toml saved
    // afterwards still matches the key files on disk.
    if (data_.keys.size() == 1) {
        // The only key is never removed, so the group always keeps at least one.
        return support::unexpected(Error::delete_last_key());
    }
    // The file is removed on disk right away, while kyv.toml changes only when save() runs.
    if (auto r = EncryptedKey::delete_key(kyv_dir_, index); !r) {
        return support::unexpected(Error::encrypted_key_error(std::move(r).error()));
    }
    data_.keys.erase(entry);
    return {};
}

// Like delete_key() but only drops the entry and leaves the key file on disk; the same last-key
// rule applies.
support::Result<void, Error> Config::forget_key(std::uint32_t index) {
    const auto entry =
        std::find_if(data_.keys.begin(), data_.keys.end(), [&](const ConfigKey& key) { return key.index == index; });
    if (entry == data_.keys.end()) {
        return support::unexpected(Error::wrong_key_index(index));
    }
    if (data_.keys.size() == 1) {
        return support::unexpected(Error::delete_last_key());
    }
    data_.keys.erase(entry);
    return {};
}

// Removes only the file and leaves data_.keys alone; a file that is already gone (ENOENT) counts
// as success, so repeating the call succeeds.
support::Result<void, Error> Config::delete_key_file(std::uint32_t index) const {
    if (auto r = EncryptedKey::delete_key(kyv_dir_, index); !r) {
        // Only an IoError source with code ENOENT is tolerated; any other source or code is
        // returned.
        const auto* io = dynamic_cast<const support::IoError*>(r.error().source());
        if (io == nullptr || io->code() != ENOENT) {
            return support::unexpected(Error::encrypted_key_error(std::move(r).error()));
        }
    }
    return {};
}

// Indexes come in data_.keys order, with duplicates kept.
std::vector<std::uint32_t> Config::key_indexes_for_mode(KeyDecryptMode mode) const {
    std::vector<std::uint32_t> indexes;
    for (const ConfigKey& key : data_.keys) {
        if (key.mode == mode) {
            indexes.push_back(key.index);
        }
    }
    return indexes;
}

std::vector<std::filesystem::path> Config::group_file_names() const {
    // kyv.toml comes first, then each distinct key file, found by a linear search.
    std::vector<std::filesystem::path> names{kCfgFileName};
    for (const ConfigKey& key : data_.keys) {
        // Two entries with one index (a hand-edited file) share one key file,
        // which is listed once.
        std::filesystem::path name = EncryptedKey::file_name(key.index);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

support::Result<void, Error> Config::move_files() && {
    // The rvalue qualifier and this move leave the caller's Config moved-from whether or not the
    // move of files succeeds.
    const Config consumed = std::move(*this);
    FileMover mover;
    mover.from_dir = consumed.kyv_dir_;
    // A new group moves up from kyv/new into kyv, while the current group moves into kyv/old:
    // data/kyv/new goes to data/kyv, data/kyv goes to data/kyv/old.
    mover.to_dir = consumed.new_group_ ? consumed.kyv_dir_.parent_path() : consumed.kyv_dir_ / "old";
    mover.file_names = consumed.group_file_names();
    if (auto r = mover.move_files(); !r) {
        return support::unexpected(Error::move_keys(std::move(r).error()));
    }
    return {};
}

std::filesystem::path Config::kyv_dir(const std::filesystem::path& data_dir, bool new_group) {
    std::filesystem::path dir = data_dir / "kyv";
    if (new_group) {
        dir /= "new";
    }
    return dir;
}

std::filesystem::path Config::cfg_path(const std::filesystem::path& kyv_dir) {
    return kyv_dir / kCfgFileName;
}

support::Result<void, Error> Config::create_kyv_dir_if_needed(const std::filesystem::path& dir) {
    // Any path that stat() succeeds on counts as present, even one that is not a directory;
    // create_directories runs only when stat fails.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // Only the error code is kept, with the directory as the error's path.
        return support::unexpected(Error::create_path(dir, support::IoError(ec.value())));
    }
    return {};
}

}  // namespace kyv_cfg
