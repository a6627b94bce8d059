/*
 * Loads, saves and edits a key group's config: the error texts of kyv_cfg::Error, the parsing of
 * mode and format names, the opening and making of the group directory beneath the data directory,
 * and Config's key operations. A group lives in "kyv" under the data directory, or in "kyv/new"
 * for a new group, and every file step goes through a support::Dir opened beneath the data
 * directory. Config holds the parsed data in data_, the text it was read from in text_ (cleared on
 * any in-memory change), and the data directory either as a held handle or as a path opened on
 * each use. Adding a copy wraps the master key, writes its key file, then appends the entry; the
 * config file itself is written only by save().
 */
#include "kyv_cfg/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "support/debug.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/toml_read.hpp"

namespace kyv_cfg {

// ---------------------------------------------------------------------------
// kyv_cfg::Error

namespace {

// The quoted offending text, shared by UnknownKeyDecryptMode and UnknownKeyFormat.
support::DebugFields value_field(const Error& e) { return {{"value", support::quoted(e.value())}}; }

}  // namespace

// Each entry gives a member's name and either a fixed text or a message built from the error's
// fields, plus its debug form and any extra debug fields.
const Error::Members Error::kMembers = {
    {.name = "CfgRead",
     .message =
         [](const Error& e) {
             // The path is dereferenced without a check, so a CfgRead error must always carry a
             // path, as cfg_read is given one.
             return "Cannot open config \"" + support::lossy_path(*e.path()) + "\": " + e.cause_message();
         },
     .form = support::DebugForm::Struct},
    {.name = "CfgParse", .text = "Cannot parse config", .form = support::DebugForm::Struct},
    {.name = "CreatePath", .text = "Cannot create", .form = support::DebugForm::Struct, .text_shows_path = true},
    {.name = "Canonicalize",
     .text = "Failed to canonicalize path",
     .form = support::DebugForm::Struct,
     .text_shows_path = true},
    {.name = "CfgSave", .text = "Can't save config to", .form = support::DebugForm::Struct, .text_shows_path = true},
    {.name = "EncryptedKeyError", .form = support::DebugForm::Struct},
    {.name = "MasterKeyError", .form = support::DebugForm::Struct},
    {.name = "MasterKeyDecoderError",
     .message =
         [](const Error& e) {
             // Keeps the copy's index in front of the cause, e.g. "Error for key with index 2: "
             // and the encryptor's message.
             return "Error for key with index " + std::to_string(e.index_) + ": " + e.cause_message();
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"index", std::to_string(e.index_)}};
     }},
    {.name = "FSKeyError", .form = support::DebugForm::Struct},
    {.name = "UnknownKeyDecryptMode",
     .message = [](const Error& e) { return "Unknown mode " + e.value_; },
     .form = support::DebugForm::Struct,
     .fields = value_field},
    {.name = "UnknownKeyFormat",
     .message = [](const Error& e) { return "Unknown format " + e.value_; },
     .form = support::DebugForm::Struct,
     .fields = value_field},
    {.name = "MasterKeyNotFound", .text = "Master key not found"},
    {.name = "WrongKeyIndex",
     .message = [](const Error& e) { return "Key with index " + std::to_string(e.index_) + " is not exists"; },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"index", std::to_string(e.index_)}};
     }},
    {.name = "DeleteLastKey", .text = "Can't delete last key"},
    {.name = "MoveKeys", .text = "Could not move current keys", .form = support::DebugForm::Struct},
    {.name = "Pkcs11KeyCreate", .text = "Could not create PKCS11 key helper", .form = support::DebugForm::Struct},
    {.name = "Pkcs11KeyDecrypt", .text = "Could not decrypt pkcs11 key", .form = support::DebugForm::Struct},
    {.name = "AlreadyHasKeyForToken",
     .message =
         [](const Error& e) {
             // The serial number is quoted, so an empty or space-padded one stays visible in the
             // text.
             return "Already has key for token with serial number " + support::quoted(e.token_serial_number_);
         },
     .form = support::DebugForm::Struct,
     .fields = [](const Error& e) -> support::DebugFields {
         return {{"token_serial_number", support::quoted(e.token_serial_number_)}};
     }},
    {.name = "NoFreeIndex",
     .message =
         [](const Error&) {
             // The text names 4294967295, the same limit at which next_index gives up.
             return "No free key index: the largest key index " +
                    std::to_string(std::numeric_limits<std::uint32_t>::max()) + " is in use";
         }},
};

// True only for a MasterKeyDecoderError whose source is a master_key_encryptor::Error carrying a
// pkcs11_key error of kind TokenNotFoundBySerialNumber; every other chain, or a missing link in
// it, gives false. Errors from get_master_key's token path are Pkcs11KeyDecrypt, so this sees only
// read_master_key and wrap failures.
bool Error::is_token_not_found() const noexcept {
    if (kind() != Kind::MasterKeyDecoderError) {
        return false;
    }
    const auto* encryptor = source_as<master_key_encryptor::Error>();
    const pkcs11_key::Error* token = encryptor != nullptr ? encryptor->pkcs11_key_error() : nullptr;
    return token != nullptr && token->kind() == pkcs11_key::Error::Kind::TokenNotFoundBySerialNumber;
}

// Matches the exact, case-sensitive text of each mode's to_string; anything else is kept whole in
// the UnknownKeyDecryptMode error.
support::Result<KeyDecryptMode, Error> key_decrypt_mode_from_str(std::string_view text) {
    for (const KeyDecryptMode mode : {KeyDecryptMode::FS, KeyDecryptMode::PKCS11}) {
        if (to_string(mode) == text) {
            return mode;
        }
    }
    return support::unexpected(Error::unknown_key_decrypt_mode(std::string(text)));
}

// The same exact match over the three formats, failing with UnknownKeyFormat.
support::Result<KeyFormat, Error> key_format_from_str(std::string_view text) {
    for (const KeyFormat format : {KeyFormat::bin, KeyFormat::base64, KeyFormat::armored}) {
        if (to_string(format) == text) {
            return format;
        }
    }
    return support::unexpected(Error::unknown_key_format(std::string(text)));
}

// ---------------------------------------------------------------------------
// Group directories

namespace {

// True when the entry `name` of `parent` is a symbolic link itself.
bool is_link(const support::Dir& parent, std::string_view name) {
    // A failed stat and a missing entry both count as not a link, so the caller keeps the original
    // error unchanged.
    auto entry = parent.stat(name);
    if (!entry) {
        return false;
    }
    const std::optional<struct stat>& found = *entry;
    return found.has_value() && S_ISLNK(found->st_mode);
}

}  // namespace

// Opens `name` beneath `parent` following links only as Links::FollowSafe allows; a success, or a
// failure where the name is not a link, is returned as it is. Example: "kyv" linking to another
// user's directory fails, and "Permission denied" becomes "<data>/kyv: Permission denied".
support::Result<support::Dir, support::IoError> open_group_subdir(const support::Dir& parent, std::string_view name) {
    auto opened = parent.open_beneath(std::filesystem::path(name), support::Links::FollowSafe);
    if (opened || !is_link(parent, name)) {
        return opened;
    }
    // What failed lies behind the link, and the error may not say which link
    // (a link of the owner's to another's directory, one that leads nowhere):
    // it is named, unless the text begins with it already.
    support::IoError error = std::move(opened).error();
    const std::string link = support::lossy_path(parent / name);
    // Prefixing a text that already begins with the link's path would show it twice.
    if (error.message().starts_with(link)) {
        return support::unexpected(std::move(error));
    }
    return support::unexpected(support::IoError(error.code(), link + ": " + error.message()));
}

// A stat failure is returned; an existing entry is opened by the link rules above; only an absent
// name is made fresh.
support::Result<support::Dir, support::IoError> make_group_subdir(const support::Dir& parent, std::string_view name) {
    auto entry = parent.stat(name);
    if (!entry) {
        return support::unexpected(std::move(entry).error());
    }
    if (entry->has_value()) {
        return open_group_subdir(parent, name);
    }
    // Nothing is made where a name stands, a link included: one planted
    // meanwhile is refused, not followed.
    return parent.make_dir(name);
}

// ---------------------------------------------------------------------------
// Config

namespace {

// The first entry of `keys` with `index`, or the end of `keys`.
template <class Keys>
auto first_entry(Keys& keys, std::uint32_t index) {
    // With two entries of one index, only the first is ever found, read or erased.
    return std::find_if(keys.begin(), keys.end(), [&](const ConfigKey& key) { return key.index == index; });
}

}  // namespace

// With a path, no directory is held; data_dir() opens it on each use.
Config Config::create(const std::filesystem::path& data_dir, bool new_group,
                      std::optional<std::filesystem::path> pkcs11_module_path) {
    ConfigData data;
    data.options.pkcs11_module_path = std::move(pkcs11_module_path);
    return Config(std::move(data), data_dir, nullptr, new_group);
}

// The held directory is used for every file step; its path serves only for names in messages.
Config Config::create(std::shared_ptr<const support::Dir> data_dir, bool new_group,
                      std::optional<std::filesystem::path> pkcs11_module_path) {
    ConfigData data;
    data.options.pkcs11_module_path = std::move(pkcs11_module_path);
    std::filesystem::path path = data_dir->path();
    return Config(std::move(data), std::move(path), std::move(data_dir), new_group);
}

// Failing to open the data directory is reported as CfgRead of the config file it would have read,
// e.g. "<data>/kyv/new/" and the file name for a new group.
support::Result<Config, Error> Config::open_with_group(const std::filesystem::path& data_dir, bool new_group) {
    // Held open from here on, as if the caller had opened it.
    return support::Dir::open(data_dir)
        .transform_error(
            [&](support::IoError e) { return Error::cfg_read(cfg_path(kyv_dir(data_dir, new_group)), std::move(e)); })
        .and_then([&](support::Dir dir) {
            return open_with_group(std::make_shared<const support::Dir>(std::move(dir)), new_group);
        });
}

// Starts from an empty config and replaces its data with the parsed file, so the module path comes
// only from the file. The group directory is opened without creating it, the read is capped at the
// TOML size limit, and text that is not valid UTF-8 fails as a read error, not a parse error.
// text_ is kept only once parsing succeeds.
support::Result<Config, Error> Config::open_with_group(std::shared_ptr<const support::Dir> data_dir, bool new_group) {
    Config config = create(std::move(data_dir), new_group, std::nullopt);
    const std::filesystem::path path = cfg_path(config.kyv_dir_);
    auto read = [&]() -> support::Result<std::string, support::IoError> {
        auto dir = config.open_group_dir(false);
        if (!dir) {
            return support::unexpected(std::move(dir).error());
        }
        auto text = dir->read_regular(kCfgFileName, support::TomlLimits{}.max_size);
        if (text && !support::is_valid_utf8(*text)) {
            return support::unexpected(support::invalid_utf8_error());
        }
        return text;
    }();
    if (!read) {
        return support::unexpected(Error::cfg_read(path, std::move(read).error()));
    }
    auto data = ConfigData::from_toml(*read);
    if (!data) {
        return support::unexpected(Error::cfg_parse(std::move(data).error()));
    }
    config.data_ = std::move(data).value();
    config.text_ = std::move(read).value();
    return config;
}

// A held directory is returned as it is. Otherwise the path is opened again; only ENOENT with
// `create` makes the directory and its parents and retries the open, and any other failure passes
// through.
support::Result<std::shared_ptr<const support::Dir>, support::IoError> Config::data_dir(bool create) const {
    if (data_dir_) {
        return data_dir_;
    }
    auto opened = support::Dir::open(data_dir_path_);
    if (!opened && create && opened.error().code() == ENOENT) {
        // A data directory named by its path is created with its parents,
        // as the caller named it.
        std::error_code ec;
        std::filesystem::create_directories(data_dir_path_, ec);
        if (ec) {
            return support::unexpected(support::IoError(ec.value()));
        }
        opened = support::Dir::open(data_dir_path_);
    }
    return std::move(opened).transform(
        [](support::Dir dir) { return std::make_shared<const support::Dir>(std::move(dir)); });
}

// Never creates anything unless `create` is set; for a new group "kyv" is opened first and "new"
// beneath it, each by open_group_subdir's link rules.
support::Result<support::Dir, support::IoError> Config::open_group_dir(bool create) const {
    if (create) {
        if (auto created = create_group_dir(); !created) {
            return support::unexpected(std::move(created).error());
        }
    }
    auto data = data_dir(false);
    if (!data) {
        return support::unexpected(std::move(data).error());
    }
    auto kyv = open_group_subdir(**data, "kyv");
    if (!kyv || !new_group_) {
        return kyv;
    }
    return open_group_subdir(*kyv, "new");
}

// Only an absent name is made. Under the data directory's held handle, "kyv" and then, for a new
// group, "new" are checked each in turn.
support::Result<void, support::IoError> Config::create_group_dir() const {
    auto data = data_dir(true);
    if (!data) {
        return support::unexpected(std::move(data).error());
    }
    // Whatever stands at the group directory's name is left alone; a step
    // that then cannot use it as a directory reports that. A link there is
    // followed or refused as open_group_subdir says, and nothing is made
    // where it leads.
    const support::Dir& parent = **data;
    if (!new_group_) {
        auto present = parent.stat("kyv");
        // A stat error is returned as it is, and an existing entry of any type counts as done.
        if (!present || *present) {
            return present.transform([](const auto&) {});
        }
        return parent.make_dir("kyv").transform([](const support::Dir&) {});
    }
    return make_group_subdir(parent, "kyv")
        .and_then([](const support::Dir& kyv) -> support::Result<void, support::IoError> {
            auto present = kyv.stat("new");
            if (!present || *present) {
                return present.transform([](const auto&) {});
            }
            return kyv.make_dir("new").transform([](const support::Dir&) {});
        });
}

// The group directory is made first (a failure is CreatePath on the group directory), then the
// data is serialised and the file replaced through the directory handle; any I/O error becomes
// CfgSave naming the config path.
support::Result<void, Error> Config::save() const {
    if (auto created = create_group_dir(); !created) {
        return support::unexpected(Error::create_path(kyv_dir_, std::move(created).error()));
    }
    const std::filesystem::path path = cfg_path(kyv_dir_);
    return data_.to_toml()
        .and_then([&](const std::string& text) {
            return open_group_dir(false).and_then(
                [&](const support::Dir& dir) { return dir.replace(kCfgFileName, text); });
        })
        .transform_error([&](support::IoError e) { return Error::cfg_save(path, std::move(e)); });
}

// Gaps are never reused: indexes {0, 3} give 4, and an empty list gives 0. A largest index of
// 4294967295 would wrap to 0, so it fails with NoFreeIndex instead.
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

// The master key is consumed by the encryptor on every path; a wrap failure is
// MasterKeyDecoderError tagged with the entry's index, and nothing is written.
support::Result<WrappedCopy, Error> Config::wrap(MasterKey master_key, ConfigKey entry) const {
    auto wrapped = MasterKeyEncryptor::encrypt_key(std::move(master_key), entry, *this);
    if (!wrapped) {
        return support::unexpected(Error::master_key_decoder_error(entry.index, std::move(wrapped).error()));
    }
    return WrappedCopy{std::move(entry), *wrapped};
}

// The key file is written before the entry is appended, so a failed write leaves the config
// unchanged. The entry exists only in memory until save() is called; text_ is cleared because it
// no longer matches data_.
support::Result<std::uint32_t, Error> Config::add_wrapped(WrappedCopy copy) {
    if (auto created = create_group_dir(); !created) {
        return support::unexpected(Error::create_path(kyv_dir_, std::move(created).error()));
    }
    auto saved =
        open_group_dir(false).transform_error(encrypted_key::Error::save_key).and_then([&](const support::Dir& dir) {
            return copy.key.save_key(dir, copy.entry.index, copy.entry.mode);
        });
    if (!saved) {
        return support::unexpected(Error::encrypted_key_error(std::move(saved).error()));
    }
    const std::uint32_t index = copy.entry.index;
    data_.keys.push_back(std::move(copy.entry));
    text_.reset();
    return index;
}

// Making the group directory before wrapping means a directory failure is reported before any
// token or key file is used.
support::Result<std::uint32_t, Error> Config::add_key_fs(MasterKey master_key, const std::filesystem::path& key_path,
                                                         KeyFormat key_format) {
    if (auto created = create_group_dir(); !created) {
        return support::unexpected(Error::create_path(kyv_dir_, std::move(created).error()));
    }
    return wrap_key_fs(std::move(master_key), key_path, key_format).and_then([&](WrappedCopy copy) {
        return add_wrapped(std::move(copy));
    });
}

support::Result<WrappedCopy, Error> Config::wrap_key_fs(MasterKey master_key, const std::filesystem::path& key_path,
                                                        KeyFormat key_format) const {
    auto index = next_index();
    if (!index) {
        return support::unexpected(std::move(index).error());
    }
    std::error_code ec;
    // The key file must exist now; the entry stores its absolute, link-resolved path.
    std::filesystem::path canonical = std::filesystem::canonical(key_path, ec);
    if (ec) {
        return support::unexpected(Error::canonicalize(key_path, support::IoError(ec.value())));
    }
    ConfigKey entry;
    entry.index = *index;
    entry.mode = KeyDecryptMode::FS;
    entry.fs_part = ConfigKeyFS{std::move(canonical), key_format};
    return wrap(std::move(master_key), std::move(entry));
}

support::Result<std::uint32_t, Error> Config::add_key_pkcs11(MasterKey master_key,
                                                             const std::string& token_serial_number,
                                                             const std::string& key_id) {
    if (auto created = create_group_dir(); !created) {
        return support::unexpected(Error::create_path(kyv_dir_, std::move(created).error()));
    }
    return wrap_key_pkcs11(std::move(master_key), token_serial_number, key_id).and_then([&](WrappedCopy copy) {
        return add_wrapped(std::move(copy));
    });
}

support::Result<WrappedCopy, Error> Config::wrap_key_pkcs11(MasterKey master_key,
                                                            const std::string& token_serial_number,
                                                            const std::string& key_id) const {
    // One copy per token: any token entry with the same serial number refuses the add, before an
    // index is taken.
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
    return wrap(std::move(master_key), std::move(entry));
}

// Reads the key file with the mode of the first entry with this index. Directory and file failures
// become EncryptedKeyError, and unwrapping failures become MasterKeyDecoderError with the index.
support::Result<MasterKey, Error> Config::read_master_key(std::uint32_t index) const {
    const auto entry = first_entry(data_.keys, index);
    if (entry == data_.keys.end()) {
        return support::unexpected(Error::wrong_key_index(index));
    }
    return open_group_dir(false)
        .transform_error(encrypted_key::Error::read_key)
        .and_then([&](const support::Dir& dir) { return EncryptedKey::read_key(dir, index, entry->mode); })
        .transform_error(Error::encrypted_key_error)
        .and_then([&](EncryptedKey encrypted) {
            return MasterKeyEncryptor::decrypt_key(encrypted, *entry, *this)
                .transform_error([&](master_key_encryptor::Error e) {
                    return Error::master_key_decoder_error(index, std::move(e));
                });
        });
}

// Returns the index of the copy used with the key. When neither a file copy nor a token copy
// yields the key, the result is MasterKeyNotFound.
support::Result<std::pair<std::uint32_t, MasterKey>, Error> Config::get_master_key() const {
    // The file-key copies first; a copy that fails is passed over silently.
    for (const std::uint32_t index : key_indexes_for_mode(KeyDecryptMode::FS)) {
        if (auto master_key = read_master_key(index)) {
            return std::pair<std::uint32_t, MasterKey>(index, std::move(master_key).value());
        }
    }
    // The token copies: for each index of a token entry, the first entry that
    // has that index.
    std::vector<const ConfigKey*> token_keys;
    for (const std::uint32_t index : key_indexes_for_mode(KeyDecryptMode::PKCS11)) {
        // Each index came from data_.keys, so first_entry always finds it; the pointers stay valid
        // because data_ is not changed during this call.
        token_keys.push_back(&*first_entry(data_.keys, index));
    }
    if (token_keys.empty()) {
        return support::unexpected(Error::master_key_not_found());
    }
    // Without a module path in the config no token copy can be tried, so the error is raised
    // before any module is loaded.
    const auto& module_path = data_.options.pkcs11_module_path;
    if (!module_path) {
        return support::unexpected(Error::pkcs11_key_create(pkcs11_key::Error::no_pkcs11_module_path()));
    }
    // Each read reopens the group directory and expects a key file of mode pkcs11.
    const Pkcs11Key::ReadWrapped read_wrapped = [&](std::uint32_t index) {
        return open_group_dir(false)
            .transform_error(encrypted_key::Error::read_key)
            .and_then(
                [&](const support::Dir& dir) { return EncryptedKey::read_key(dir, index, KeyDecryptMode::PKCS11); });
    };
    // A failure of the token path is Pkcs11KeyDecrypt; no connected token for any copy is an empty
    // result, reported below as MasterKeyNotFound.
    auto found = Pkcs11Key::decrypt_any(*module_path, read_wrapped, token_keys);
    if (!found) {
        return support::unexpected(Error::pkcs11_key_decrypt(std::move(found).error()));
    }
    auto& master_key = *found;
    if (!master_key) {
        return support::unexpected(Error::master_key_not_found());
    }
    return std::move(*master_key);
}

// Only maps the reader's error into MasterKeyError.
support::Result<MasterKey, Error> Config::read_master_key_from(KeyFormat format,
                                                               const std::optional<std::filesystem::path>& path) const {
    return MasterKey::read_from(format, path).transform_error(Error::master_key_error);
}

// The entry is forgotten and the config saved before the key file goes; if saving fails, data_ and
// text_ are restored so memory matches the file on disk. Removing the file first would leave a
// saved config naming a missing key file whenever the save failed.
support::Result<void, Error> Config::delete_key(std::uint32_t index) {
    ConfigData data = data_;
    std::optional<std::string> text = text_;
    if (auto forgotten = forget_key(index); !forgotten) {
        return forgotten;
    }
    if (auto saved = save(); !saved) {
        data_ = std::move(data);
        text_ = std::move(text);
        return saved;
    }
    return delete_key_file(index);
}

// The last remaining entry is never removed; otherwise the first entry with this index is erased
// and text_ cleared.
support::Result<void, Error> Config::forget_key(std::uint32_t index) {
    const auto entry = first_entry(data_.keys, index);
    if (entry == data_.keys.end()) {
        return support::unexpected(Error::wrong_key_index(index));
    }
    if (data_.keys.size() == 1) {
        return support::unexpected(Error::delete_last_key());
    }
    data_.keys.erase(entry);
    text_.reset();
    return {};
}

// Other failures, including a failure to open the group directory, become EncryptedKeyError.
support::Result<void, Error> Config::delete_key_file(std::uint32_t index) const {
    // A key file that is already gone counts as removed.
    return open_group_dir(false)
        .transform_error(encrypted_key::Error::delete_key)
        .and_then([&](const support::Dir& dir) { return EncryptedKey::delete_key(dir, index); })
        .or_else([](encrypted_key::Error e) -> support::Result<void, Error> {
            if (e.io_error() != nullptr && e.io_error()->code() == ENOENT) {
                return {};
            }
            return support::unexpected(Error::encrypted_key_error(std::move(e)));
        });
}

// Indexes come in the order of the entries in the config, and a shared index appears once per
// entry.
std::vector<std::uint32_t> Config::key_indexes_for_mode(KeyDecryptMode mode) const {
    std::vector<std::uint32_t> indexes;
    for (const ConfigKey& key : data_.keys) {
        if (key.mode == mode) {
            indexes.push_back(key.index);
        }
    }
    return indexes;
}

std::vector<std::filesystem::path> Config::group_file_names() const { return group_file_names(data_); }

// The config file's name always comes first, then the key files in order of first appearance.
std::vector<std::filesystem::path> Config::group_file_names(const ConfigData& data) {
    std::vector<std::filesystem::path> names{kCfgFileName};
    for (const ConfigKey& key : data.keys) {
        // Two entries with one index (a hand-edited file) share one key file,
        // which is listed once.
        std::filesystem::path name = EncryptedKey::file_name(key.index);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Example: "/d" gives "/d/kyv", or "/d/kyv/new" for a new group.
std::filesystem::path Config::kyv_dir(const std::filesystem::path& data_dir, bool new_group) {
    std::filesystem::path dir = data_dir / "kyv";
    if (new_group) {
        dir /= "new";
    }
    return dir;
}

std::filesystem::path Config::cfg_path(const std::filesystem::path& kyv_dir) { return kyv_dir / kCfgFileName; }

// Any successful stat counts as present, even for a file that is not a directory; otherwise the
// directory and its parents are made by path, not beneath a held handle.
support::Result<void, Error> Config::create_kyv_dir_if_needed(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return support::unexpected(Error::create_path(dir, support::IoError(ec.value())));
    }
    return {};
}

}  // namespace kyv_cfg
