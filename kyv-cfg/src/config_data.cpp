/*
 * Converts between TOML text and ConfigData. from_toml parses the text, requires an `options`
 * table and a `keys` array, and turns each array entry into a ConfigKey through read_entry. It
 * stops at the first error, which names the offending entry. to_toml writes the same layout back
 * and refuses any string value that is not valid UTF-8. The to_string functions give the enum
 * spellings that to_toml writes.
 */
#include "kyv_cfg/config_data.hpp"

#include <cerrno>

#include "kyv_cfg/config.hpp"

#include "support/text.hpp"
#include "support/toml_parse.hpp"
#include "support/toml_write.hpp"

namespace kyv_cfg {

// Gives the lower-case spelling stored in the `mode` field. A value outside the enumerators falls
// out of the switch and gives "?".
std::string_view to_string(KeyDecryptMode mode) noexcept {
    switch (mode) {
        case KeyDecryptMode::FS: return "fs";
        case KeyDecryptMode::PKCS11: return "pkcs11";
    }
    return "?";
}

// Gives the upper-case spelling used in debug output, with the same "?" fallback as to_string.
std::string_view debug_string(KeyDecryptMode mode) noexcept {
    switch (mode) {
        case KeyDecryptMode::FS: return "FS";
        case KeyDecryptMode::PKCS11: return "PKCS11";
    }
    return "?";
}

// Gives the spelling that to_toml writes for `format`, or "?" for a value outside the enumerators.
std::string_view to_string(KeyFormat format) noexcept {
    switch (format) {
        case KeyFormat::bin: return "bin";
        case KeyFormat::base64: return "base64";
        case KeyFormat::armored: return "armored";
    }
    return "?";
}

namespace {

using support::TomlError;

// A string value of a table, or null when the key is missing or holds another type.
const std::string* string_value(const toml::table& table, std::string_view key) {
    // A missing key and a key of another type both give null, so callers cannot tell the two cases
    // apart.
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return nullptr;
    }
    const auto* value = node->as_string();
    return value != nullptr ? &value->get() : nullptr;
}

// Reads one `[[keys]]` table; `number` counts from 1. Every error text ends with the entry's
// place, so a missing mode in the third entry reads "missing field `mode` in entry 3 of `keys`".
// Keys other than the six read here are ignored.
support::Result<ConfigKey, TomlError> read_entry(const toml::table& entry, std::size_t number) {
    const std::string where = " in entry " + std::to_string(number) + " of `keys`";
    ConfigKey key;

    const toml::node* index = entry.get("index");
    if (index == nullptr) {
        return support::unexpected(support::toml_error_at(entry, "missing field `index`" + where));
    }
    // The error keeps the integer when the node was an integer out of range. For example, index =
    // -1 gives "`index` must be from 0 to 4294967295, found -1 …". A non-integer gives the "must
    // be an integer" text instead.
    auto index_value = support::toml_u32(*index);
    if (!index_value) {
        const std::optional<std::int64_t>& found = index_value.error().integer;
        return support::unexpected(support::toml_error_at(
            *index, found
                        ? "`index` must be from 0 to 4294967295, found " + std::to_string(*found) + where
                        : "`index` must be an integer, found " + std::string(support::toml_type_name(*index)) + where));
    }
    key.index = *index_value;

    const toml::node* mode = entry.get("mode");
    if (mode == nullptr) {
        return support::unexpected(support::toml_error_at(entry, "missing field `mode`" + where));
    }
    const auto* mode_value = mode->as_string();
    if (mode_value == nullptr) {
        return support::unexpected(support::toml_error_at(
            *mode, "`mode` must be a string, found " + std::string(support::toml_type_name(*mode)) + where));
    }
    // Any string that key_decrypt_mode_from_str does not accept is refused, and the text is quoted
    // back in the message.
    const auto parsed_mode = key_decrypt_mode_from_str(mode_value->get());
    if (!parsed_mode) {
        return support::unexpected(support::toml_error_at(
            *mode, "unknown mode " + support::quoted(mode_value->get()) + ", expected \"fs\" or \"pkcs11\"" + where));
    }
    key.mode = *parsed_mode;

    // The flattened parts: present only when both of their keys are present
    // and valid; otherwise the part is left out without an error.
    const std::string* path = string_value(entry, "path");
    // The NUL check runs even when `format` is absent, so a bad path fails the entry although it
    // would otherwise be dropped.
    if (path != nullptr && path->find('\0') != std::string::npos) {
        // A path is cut at its first NUL by the system: another file would be read.
        return support::unexpected(support::toml_error_at(
            *entry.get("path"), "`path` must not contain a NUL character, found " + support::quoted(*path) + where));
    }
    const std::string* format_text = string_value(entry, "format");
    if (path != nullptr && format_text != nullptr) {
        // An unknown format text leaves fs_part empty instead of failing the entry.
        if (const auto format = key_format_from_str(*format_text)) {
            key.fs_part = ConfigKeyFS{std::filesystem::path(*path), *format};
        }
    }
    const std::string* serial = string_value(entry, "token_serial_number");
    const std::string* key_id = string_value(entry, "key_id");
    // Both strings are copied as they are, with no NUL or content check.
    if (serial != nullptr && key_id != nullptr) {
        key.pkcs11_part = ConfigKeyPKCS11{*serial, *key_id};
    }
    return key;
}

// The field `name` of the top-level table, which must be there and be a
// `Value` (a table or an array), `expected` in the error's text. Never null.
template <class Value>
support::Result<const Value*, TomlError> required_field(const toml::table& root, std::string_view name,
                                                        std::string_view expected) {
    // A missing field has no node to point at, so this error carries no position.
    const toml::node* node = root.get(name);
    if (node == nullptr) {
        return support::unexpected(TomlError("missing field `" + std::string(name) + "`"));
    }
    const Value* value = node->as<Value>();
    if (value == nullptr) {
        return support::unexpected(support::toml_error_at(*node, "`" + std::string(name) + "` must be " +
                                                                     std::string(expected) + ", found " +
                                                                     std::string(support::toml_type_name(*node))));
    }
    return value;
}

support::Result<void, support::IoError> append_string_line(std::string& out, std::string_view key,
                                                           std::string_view value) {
    if (!support::is_valid_utf8(value)) {
        return support::unexpected(
            support::IoError(EILSEQ, "the value of `" + std::string(key) +
                                         "` is not valid UTF-8: " + support::quoted(support::lossy_utf8(value))));
    }
    support::append_toml_string_line(out, key, value);
    return {};
}

}  // namespace

// The root and `options` are read only by name, so unknown top-level keys and unknown option keys
// are ignored. `pkcs11_module_path` is optional, while `options` and `keys` are required.
support::Result<ConfigData, TomlError> ConfigData::from_toml(std::string_view text) {
    // A key group's file is a few hundred bytes: the default limits.
    auto parsed = support::parse_toml(text);
    if (!parsed) {
        return support::unexpected(std::move(parsed).error());
    }
    const toml::table& root = *parsed;

    ConfigData data;
    auto options = required_field<toml::table>(root, "options", "a table");
    if (!options) {
        return support::unexpected(std::move(options).error());
    }
    const toml::table* options_table = *options;
    if (const toml::node* module = options_table->get("pkcs11_module_path")) {
        const auto* module_value = module->as_string();
        if (module_value == nullptr) {
            return support::unexpected(support::toml_error_at(
                *module,
                "`pkcs11_module_path` must be a string, found " + std::string(support::toml_type_name(*module))));
        }
        if (module_value->get().find('\0') != std::string::npos) {
            // A path is cut at its first NUL by the system: another module would be loaded.
            return support::unexpected(
                support::toml_error_at(*module, "`pkcs11_module_path` must not contain a NUL character, found " +
                                                    support::quoted(module_value->get())));
        }
        data.options.pkcs11_module_path = std::filesystem::path(module_value->get());
    }

    auto keys = required_field<toml::array>(root, "keys", "an array of tables");
    if (!keys) {
        return support::unexpected(std::move(keys).error());
    }
    const toml::array* keys_array = *keys;
    // Reserving for every element is enough, because each element either fails the whole parse or
    // adds exactly one key.
    data.keys.reserve(keys_array->size());
    std::size_t number = 0;
    for (const toml::node& element : *keys_array) {
        // The counter is bumped before any check, so entries are numbered from 1 in every message.
        ++number;
        const toml::table* entry = element.as_table();
        if (entry == nullptr) {
            return support::unexpected(support::toml_error_at(
                element, "entry " + std::to_string(number) + " of `keys` must be a table, found " +
                             std::string(support::toml_type_name(element))));
        }
        auto key = read_entry(*entry, number);
        if (!key) {
            return support::unexpected(std::move(key).error());
        }
        data.keys.push_back(std::move(key).value());
    }
    return data;
}

// Writes `[options]` and then one `[[keys]]` block per key, in list order. Its fs part is written
// as `path` and `format`, and its pkcs11 part as `token_serial_number` and `key_id`. Each part is
// written only when set. The first string that is not valid UTF-8 aborts the write with EILSEQ.
support::Result<std::string, support::IoError> ConfigData::to_toml() const {
    std::string out;
    if (keys.empty()) {
        // Not written by the key manager (a group always keeps one entry),
        // but it must read back: the list has to stand before [options].
        out += "keys = []\n\n";
    }
    out += "[options]\n";
    // An unset module path writes no line, which from_toml reads back as unset.
    if (options.pkcs11_module_path) {
        if (auto r = append_string_line(out, "pkcs11_module_path", options.pkcs11_module_path->native()); !r) {
            return support::unexpected(std::move(r).error());
        }
    }
    for (const ConfigKey& key : keys) {
        out += "\n[[keys]]\nindex = ";
        out += std::to_string(key.index);
        out += "\nmode = ";
        support::append_toml_string(out, to_string(key.mode));
        out += '\n';
        // Both fields of the part are written together, because from_toml keeps the part only when
        // both are present.
        if (key.fs_part) {
            if (auto r = append_string_line(out, "path", key.fs_part->path.native()); !r) {
                return support::unexpected(std::move(r).error());
            }
            out += "format = ";
            support::append_toml_string(out, to_string(key.fs_part->format));
            out += '\n';
        }
        if (key.pkcs11_part) {
            if (auto r = append_string_line(out, "token_serial_number", key.pkcs11_part->token_serial_number); !r) {
                return support::unexpected(std::move(r).error());
            }
            if (auto r = append_string_line(out, "key_id", key.pkcs11_part->key_id); !r) {
                return support::unexpected(std::move(r).error());
            }
        }
    }
    return out;
}

}  // namespace kyv_cfg
