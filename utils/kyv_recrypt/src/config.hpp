// The re-encryption record <data_dir>/kyv/kyv_recrypt.toml: the databases
// whose relation files and lobref values are encrypted, and the server's
// lobref storage directory.
#pragma once

#include <time.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_info.hpp"
#include "support/dir.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/toml_read.hpp"

namespace kyv_recrypt::config {

// The TOML reader's and writer's error (text, and line and column where known).
using support::TomlError;

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        ConfigRead,      // path, source: I/O error
        ConfigParse,     // path, source: TomlError
        ConfigToString,  // source: TomlError
        ConfigSave,      // path, source: I/O error
    };

    static Error config_read(std::filesystem::path path, support::IoError source) {
        return Error(Kind::ConfigRead, std::move(path), std::move(source));
    }
    static Error config_parse(std::filesystem::path path, TomlError source) {
        return Error(Kind::ConfigParse, std::move(path), std::move(source));
    }
    static Error config_to_string(TomlError source) { return Error(Kind::ConfigToString, std::move(source)); }
    static Error config_save(std::filesystem::path path, support::IoError source) {
        return Error(Kind::ConfigSave, std::move(path), std::move(source));
    }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

class Config {
public:
    // The server's lobref storage directory, as `add` last read it.
    std::optional<std::filesystem::path> lobref_storage_path;
    // The recorded databases, in the order they were last added.
    std::vector<DbInfo> database;
    // The data directory the record belongs to (never stored), and the
    // directory held open for it, if any.
    std::filesystem::path data_dir;
    std::shared_ptr<const support::Dir> held;
    // When the file was last written; none for a record without a file.
    std::optional<struct timespec> modified;

    // "<data_dir>/kyv/kyv_recrypt.toml".
    static std::filesystem::path file_path(const std::filesystem::path& data_dir);

    // The record of the data directory held open as `data_dir` (the record
    // is reached beneath it, in kyv/, a link there followed only as
    // kyv_cfg::open_group_subdir allows, one at the record never), or an
    // empty one when there is no file (nothing is created): ConfigRead or
    // ConfigParse. It is saved beneath the same directory.
    static support::Result<Config, Error> load_or_new(std::shared_ptr<const support::Dir> data_dir);
    // The same for the data directory at `data_dir`, opened now as
    // support::Links::FollowSafe allows.
    static support::Result<Config, Error> load_or_new(const std::filesystem::path& data_dir);

    // Writes the whole record to its file, replacing the old file in one step
    // (a crash leaves the old or the new record): ConfigToString or ConfigSave.
    support::Result<void, Error> save() const;

    // Records one database: every earlier record with its OID goes, the new one is appended.
    void add(DbInfo info);

    // The record as TOML text: fails when a path is not valid UTF-8.
    support::Result<std::string, TomlError> to_toml() const;
    // The record in a TOML text (data_dir is left empty).
    static support::Result<Config, TomlError> from_toml(std::string_view text);
};

}  // namespace kyv_recrypt::config
