// The record of one database (DbInfo) and of one of its relation files (DbFile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "uuid.hpp"

namespace kyv_recrypt {

struct DbFile {
    // The relation's OID as recorded by `add`.
    std::uint32_t oid = 0;
    // The relation's main file: the data directory joined with the server's relative path.
    std::filesystem::path path;

    bool operator==(const DbFile&) const = default;
};

class DbInfo {
public:
    std::uint32_t oid = 0;
    std::string name;
    // The UUIDs of the database's encrypted lobref values.
    std::set<Uuid> lobrefs;
    // The database's encrypted relation files, in the order they were added.
    std::vector<DbFile> file;

    // A record with that OID and name, without files or lobref values.
    static DbInfo create(std::uint32_t oid, std::string_view name);

    // Records one relation file: every earlier file with its OID goes, the
    // new one is appended.
    void add(DbFile db_file);

    const std::vector<DbFile>& files() const noexcept { return file; }

    bool operator==(const DbInfo&) const = default;
};

}  // namespace kyv_recrypt
