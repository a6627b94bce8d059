/*
 * Reads and writes the recrypt record, a TOML file at <data_dir>/kyv/kyv_recrypt.toml. The record
 * holds an optional LOBREF storage path and, for each database, its oid, its name, its LOBREF
 * UUIDs and its (oid, path) files. load_or_new opens the data directory, then its kyv subdirectory
 * through kyv_cfg::open_group_subdir, then the record as a regular file. It checks that the text
 * is UTF-8 and parses it with from_toml. A missing directory or file gives an empty Config instead
 * of an error. The Config keeps the opened directory in held, so save later replaces the record
 * through that same handle, and modified takes the record's modification time. to_toml writes text
 * that from_toml reads back, and add keeps one entry per database oid.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "error_util.hpp"
#include "kyv_cfg/config.hpp"
#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/toml_parse.hpp"
#include "support/toml_write.hpp"

namespace kyv_recrypt::config {
namespace {

// The most that is read of a record: it lists every file of every database.
constexpr std::size_t kMaxRecordSize = std::size_t{1} << 30;

// ------------------------------------------------------------------ reading

using support::toml_error_at;

// Builds an error placed at `node`, naming the TOML type that was found and the type that was
// expected, for example "... expected u32".
TomlError invalid_type(const toml::node& node, std::string_view expected) {
    return toml_error_at(
        node, "invalid type: " + std::string(support::toml_type_name(node)) + ", expected " + std::string(expected));
}

// The error is placed at the table, because the missing key has no node of its own.
TomlError missing_field(const toml::node& table, std::string_view key) {
    return toml_error_at(table, "missing field `" + std::string(key) + "`");
}

// Accepts only an integer that fits in 32 bits unsigned. An integer outside that range, such as -1
// or 4294967296, gives "invalid value: integer `4294967296`, expected u32". Any other type gives
// invalid_type.
support::Result<std::uint32_t, TomlError> read_u32(const toml::node& node) {
    return support::toml_u32(node).transform_error([&](const support::NotU32& found) {
        return found.integer ? toml_error_at(node, "invalid value: integer `" + std::to_string(*found.integer) +
                                                       "`, expected u32")
                             : invalid_type(node, "u32");
    });
}

// `expected` is used only in the error text. UTF-8 is not checked here, because load_or_new checks
// the whole text before parsing.
support::Result<std::string, TomlError> read_string(const toml::node& node, std::string_view expected) {
    const auto* text = node.as_string();
    if (text == nullptr) {
        return support::unexpected(invalid_type(node, expected));
    }
    return text->get();
}

// The values of a record in field order: from a table by key, or from an
// array form by position; missing and surplus fields are refused.
class Fields {
public:
    // A table gives its values by key, in the order of `names`, and a missing key fails with
    // missing_field. An array gives its values by position and must have exactly as many elements
    // as `names`. For example, the array form of DbFile is [16384, "base/5/16384"]; three elements
    // would fail with "invalid length 3, expected struct DbFile with 2 elements". Any other node
    // fails as an invalid type with "struct <name>" expected.
    static support::Result<Fields, TomlError> of(const toml::node& node, std::string_view struct_name,
                                                 std::initializer_list<std::string_view> names) {
        Fields fields;
        if (const auto* table = node.as_table()) {
            for (const std::string_view name : names) {
                const toml::node* value = table->get(name);
                if (value == nullptr) {
                    return support::unexpected(missing_field(node, name));
                }
                fields.values_.push_back(value);
            }
            return fields;
        }
        if (const auto* array = node.as_array()) {
            if (array->size() != names.size()) {
                return support::unexpected(toml_error_at(
                    node, "invalid length " + std::to_string(array->size()) + ", expected struct " +
                              std::string(struct_name) + " with " + std::to_string(names.size()) + " elements"));
            }
            for (const toml::node& value : *array) {
                fields.values_.push_back(&value);
            }
            return fields;
        }
        return support::unexpected(invalid_type(node, "struct " + std::string(struct_name)));
    }

    // The index is not checked. i must be below the number of names given to `of`, since both
    // successful branches store exactly that many pointers. The pointers refer into the parsed
    // TOML tree, so a Fields must not outlive that tree.
    const toml::node& operator[](std::size_t i) const { return *values_[i]; }

private:
    // Private, so that a Fields comes only from `of`, with every slot filled.
    Fields() = default;
    std::vector<const toml::node*> values_;
};

// Reads one file entry, such as {oid = 16384, path = "base/5/16384"}, into DbFile{16384,
// "base/5/16384"}. The path is taken as written.
support::Result<DbFile, TomlError> read_db_file(const toml::node& node) {
    auto fields = Fields::of(node, "DbFile", {"oid", "path"});
    if (!fields) {
        return support::unexpected(std::move(fields).error());
    }
    auto oid = read_u32((*fields)[0]);
    if (!oid) {
        return support::unexpected(std::move(oid).error());
    }
    auto path = read_string((*fields)[1], "path string");
    if (!path) {
        return support::unexpected(std::move(path).error());
    }
    return DbFile{*oid, std::filesystem::path(std::move(path).value())};
}

// Appends to `out` what `read` makes of each element of `list`, in order;
// the first element that fails stops it with its error, `out` keeping the
// elements before.
template <class T>
support::Result<void, TomlError> read_each(const toml::array& list,
                                           support::Result<T, TomlError> (*read)(const toml::node&),
                                           std::vector<T>& out) {
    // Elements are read in order. On the first failure `out` keeps only the elements read before
    // it, and the callers then return the error without using the partial list.
    for (const toml::node& element : list) {
        auto value = read(element);
        if (!value) {
            return support::unexpected(std::move(value).error());
        }
        out.push_back(std::move(value).value());
    }
    return {};
}

// Fields are read in the order oid, name, lobrefs, file. The first one that fails returns its
// error, and no partly read DbInfo is returned.
support::Result<DbInfo, TomlError> read_db_info(const toml::node& node) {
    auto fields = Fields::of(node, "DbInfo", {"oid", "name", "lobrefs", "file"});
    if (!fields) {
        return support::unexpected(std::move(fields).error());
    }
    DbInfo info;
    auto oid = read_u32((*fields)[0]);
    if (!oid) {
        return support::unexpected(std::move(oid).error());
    }
    info.oid = *oid;
    auto name = read_string((*fields)[1], "a string");
    if (!name) {
        return support::unexpected(std::move(name).error());
    }
    info.name = std::move(name).value();

    const auto* lobrefs = (*fields)[2].as_array();
    if (lobrefs == nullptr) {
        return support::unexpected(invalid_type((*fields)[2], "an array"));
    }
    for (const toml::node& element : *lobrefs) {
        auto text = read_string(element, "a UUID string");
        if (!text) {
            return support::unexpected(std::move(text).error());
        }
        // Each LOBREF entry must be a string that Uuid::parse accepts. The parser's reason is kept
        // in the error, placed at that element.
        auto uuid = Uuid::parse(*text);
        if (!uuid) {
            return support::unexpected(toml_error_at(element, "UUID parsing failed: " + uuid.error()));
        }
        info.lobrefs.insert(*uuid);
    }

    const auto* files = (*fields)[3].as_array();
    if (files == nullptr) {
        return support::unexpected(invalid_type((*fields)[3], "an array"));
    }
    // Loaded as it stands: hand-written duplicates are kept.
    if (auto read = read_each(*files, read_db_file, info.file); !read) {
        return support::unexpected(std::move(read).error());
    }
    return info;
}

// ------------------------------------------------------------------ writing

support::Result<void, TomlError> append_path_line(std::string& out, std::string_view key,
                                                  const std::filesystem::path& path) {
    // TOML strings must be UTF-8, and on POSIX native() is the raw bytes of the name. A path
    // holding a byte such as 0xFF is therefore refused, and the whole of to_toml fails. This error
    // carries no position, because it comes from no TOML node.
    if (!support::is_valid_utf8(path.native())) {
        return support::unexpected(TomlError("path contains invalid UTF-8 characters"));
    }
    support::append_toml_string_line(out, key, path.native());
    return {};
}

}  // namespace

// ------------------------------------------------------------------ Error

const Error::Members Error::kMembers = {
    {.name = "ConfigRead", .message = detail::catalog_message<"read_config_error">, .form = support::DebugForm::Struct},
    {.name = "ConfigParse",
     .message = detail::catalog_message<"parse_config_error">,
     .form = support::DebugForm::Struct},
    {.name = "ConfigToString",
     .message = detail::catalog_message<"save_config_to_string_error">,
     .form = support::DebugForm::Struct},
    {.name = "ConfigSave",
     .message = detail::catalog_message<"save_config_to_string">,
     .form = support::DebugForm::Struct},
};

// ------------------------------------------------------------------ Config

std::filesystem::path Config::file_path(const std::filesystem::path& data_dir) {
    // For example, "/srv/data" gives "/srv/data/kyv/kyv_recrypt.toml". An empty path gives
    // "kyv/kyv_recrypt.toml", whose parent "kyv" is the subdirectory that open_record_dir opens.
    return data_dir / "kyv" / "kyv_recrypt.toml";
}

// Parses with a size limit of 1 GiB. lobref_storage_path is optional, while database is required
// and must be an array. For example, "database = []" gives a Config with no databases, and an
// empty text fails with "missing field `database`". data_dir, held and modified are not set here;
// load_or_new fills them in.
support::Result<Config, TomlError> Config::from_toml(std::string_view text) {
    // The record lists every file of every database, so only its nesting is
    // bounded tightly.
    auto parsed = support::parse_toml(text, {.max_size = kMaxRecordSize});
    if (!parsed) {
        return support::unexpected(std::move(parsed).error());
    }
    const toml::table& root = *parsed;
    Config config;
    if (const toml::node* storage = root.get("lobref_storage_path")) {
        auto path = read_string(*storage, "path string");
        if (!path) {
            return support::unexpected(std::move(path).error());
        }
        config.lobref_storage_path = std::filesystem::path(std::move(path).value());
    }
    const toml::node* databases = root.get("database");
    if (databases == nullptr) {
        return support::unexpected(TomlError("missing field `database`"));
    }
    const auto* list = databases->as_array();
    if (list == nullptr) {
        return support::unexpected(invalid_type(*databases, "an array"));
    }
    if (auto read = read_each(*list, read_db_info, config.database); !read) {
        return support::unexpected(std::move(read).error());
    }
    return config;
}

// The storage path comes first, because top-level keys must come before any [[database]] table
// header. Each database then gets a [[database]] table followed by one [[database.file]] table per
// file. Each of those file tables adds to the file array of the database written just before it.
// Both string helpers escape their values.
support::Result<std::string, TomlError> Config::to_toml() const {
    std::string out;
    if (lobref_storage_path) {
        if (auto r = append_path_line(out, "lobref_storage_path", *lobref_storage_path); !r) {
            return support::unexpected(std::move(r).error());
        }
    }
    // from_toml requires the database key, so an empty list is written explicitly and the text
    // still reads back.
    if (database.empty()) {
        out += "database = []\n";
        return out;
    }
    for (const DbInfo& info : database) {
        // A blank line separates tables, but only when something has already been written.
        if (!out.empty()) {
            out += '\n';
        }
        out += "[[database]]\noid = " + std::to_string(info.oid) + "\nname = ";
        support::append_toml_string(out, info.name);
        out += "\nlobrefs = [";
        bool first = true;
        for (const Uuid& uuid : info.lobrefs) {
            out += first ? "" : ", ";
            first = false;
            support::append_toml_string(out, uuid.to_string());
        }
        out += "]\n";
        // An empty file list is written inline, because read_db_info requires the file field.
        if (info.file.empty()) {
            out += "file = []\n";
        }
        for (const DbFile& db_file : info.file) {
            out += "\n[[database.file]]\noid = " + std::to_string(db_file.oid) + "\n";
            if (auto r = append_path_line(out, "path", db_file.path); !r) {
                return support::unexpected(std::move(r).error());
            }
        }
    }
    return out;
}

namespace {

// The data directory at `path`, opened now: the operator named it, but its
// parents may belong to its owner, so a link on the way is followed only as
// support::Links::FollowSafe allows. Its errors name no path; the record's do.
support::Result<std::shared_ptr<const support::Dir>, support::IoError> open_data_dir(
    const std::filesystem::path& path) {
    // Kept in a shared_ptr so that the one handle can be held by Config::held and shared by its
    // copies.
    return support::Dir::open(path, support::Links::FollowSafe, support::ErrorText::Bare)
        .transform([](support::Dir dir) { return std::make_shared<const support::Dir>(std::move(dir)); });
}

// The record's directory, kyv/ below the data directory: the data
// directory's owner may have planted a link there, which is followed only as
// the key store follows one (kyv_cfg::open_group_subdir).
support::Result<support::Dir, support::IoError> open_record_dir(const support::Dir& data_dir) {
    // The name "kyv" comes from file_path, so the record's location is defined in one place. The
    // subdirectory is opened from a duplicate of the data directory handle, taken under the
    // Owners::OwnerOrRoot rule.
    return data_dir.duplicate(support::Owners::OwnerOrRoot, support::ErrorText::Bare)
        .and_then([](const support::Dir& data) {
            return kyv_cfg::open_group_subdir(data, Config::file_path({}).parent_path().native());
        });
}

}  // namespace

// If the data directory itself does not exist (ENOENT), the result is an empty Config with only
// data_dir set and held left empty, so save opens the directory anew. Any other failure is
// reported as ConfigRead with the record's path.
support::Result<Config, Error> Config::load_or_new(const std::filesystem::path& data_dir) {
    auto opened = open_data_dir(data_dir);
    if (!opened) {
        if (opened.error().code() == ENOENT) {
            Config empty;
            empty.data_dir = data_dir;
            return empty;
        }
        return support::unexpected(Error::config_read(file_path(data_dir), std::move(opened).error()));
    }
    return load_or_new(std::move(opened).value());
}

// If the kyv directory or the record is missing, the result is an empty Config that still holds
// the opened data directory, with modified left unset. All read failures name the record's path.
support::Result<Config, Error> Config::load_or_new(std::shared_ptr<const support::Dir> data_dir) {
    const std::filesystem::path path = file_path(data_dir->path());
    const auto read_error = [&](support::IoError error) {
        return support::unexpected(Error::config_read(path, std::move(error)));
    };
    Config empty;
    empty.data_dir = data_dir->path();
    empty.held = data_dir;
    auto dir = open_record_dir(*data_dir);
    if (!dir) {
        if (dir.error().code() == ENOENT) {
            return empty;
        }
        return read_error(std::move(dir).error());
    }
    // Only a regular file, so that a FIFO cannot block the run.
    struct stat status {};
    // open_regular fills `status`, which later supplies the modification time.
    auto file = dir->open_regular(path.filename().native(), O_RDONLY, status);
    if (!file) {
        if (file.error().code() == ENOENT) {
            return empty;
        }
        return read_error(std::move(file).error());
    }
    auto text = support::read_at_most(file->get(), kMaxRecordSize, {});
    if (!text) {
        return read_error(std::move(text).error());
    }
    // UTF-8 is checked before parsing, so a record that is not UTF-8 is reported as ConfigRead
    // rather than ConfigParse.
    if (!support::is_valid_utf8(*text)) {
        return read_error(support::invalid_utf8_error());
    }
    auto config = from_toml(*text);
    if (!config) {
        return support::unexpected(Error::config_parse(path, std::move(config).error()));
    }
    // These are set after parsing because the text does not carry them. held keeps the very handle
    // the record was read through.
    config->data_dir = data_dir->path();
    config->held = std::move(data_dir);
    config->modified = status.st_mtim;
    return std::move(config).value();
}

// The text is built first, so nothing on disk is touched when to_toml fails, for example on a path
// that is not UTF-8.
support::Result<void, Error> Config::save() const {
    const std::filesystem::path path = file_path(data_dir);
    auto text = to_toml();
    if (!text) {
        return support::unexpected(Error::config_to_string(std::move(text).error()));
    }
    const auto save_error = [&](support::IoError error) {
        return support::unexpected(Error::config_save(path, std::move(error)));
    };
    // A loaded Config writes through the handle it read from. A Config built without one, such as
    // the one returned when the data directory was missing, opens data_dir now.
    auto data =
        held ? support::Result<std::shared_ptr<const support::Dir>, support::IoError>(held) : open_data_dir(data_dir);
    if (!data) {
        return save_error(std::move(data).error());
    }
    auto dir = open_record_dir(**data);
    if (!dir) {
        return save_error(std::move(dir).error());
    }
    // A root run gives the file to the data directory's owner.
    if (auto saved = dir->replace(path.filename().native(), *text); !saved) {
        return save_error(std::move(saved).error());
    }
    return {};
}

// Keeps one entry per oid, and the new entry goes to the end. For example, with oids [5, 7],
// adding oid 5 gives [7, 5], holding the new entry for 5.
void Config::add(DbInfo info) {
    std::erase_if(database, [&](const DbInfo& earlier) { return earlier.oid == info.oid; });
    database.push_back(std::move(info));
}

}  // namespace kyv_recrypt::config
