/*
 * Creates database records and adds relation files to them.
 */
#include "db_info.hpp"

#include <algorithm>

namespace kyv_recrypt {

DbInfo DbInfo::create(std::uint32_t oid, std::string_view name) {
    DbInfo info;
    info.oid = oid;
    info.name = std::string(name);
    return info;
}

void DbInfo::add(DbFile db_file) {
    // Earlier entries with this OID are dropped first, so adding an OID again replaces its entry
    // and moves it to the end.
    std::erase_if(file, [&](const DbFile& earlier) { return earlier.oid == db_file.oid; });
    file.push_back(std::move(db_file));
}

}  // namespace kyv_recrypt
