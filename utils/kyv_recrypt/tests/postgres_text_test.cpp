// The SQL texts that are sent, and the quoting that keeps outside names from
// changing them.
#include <gtest/gtest.h>

#include <algorithm>

#include "postgres.hpp"

namespace {

using namespace kyv_recrypt::postgres;

// escape_identifier wraps the name in double quotes and doubles each double quote inside it. Every
// other character passes through unchanged: single quotes, backslashes, dots, spaces and non-ASCII
// letters. An empty name gives two quotes.
TEST(EscapeIdentifier, Cases) {
    struct Case {
        const char* name;
        const char* quoted;
    };
    // In the injection case the embedded quote is doubled, so the rest of the text stays inside
    // one quoted identifier.
    for (const auto& c : std::vector<Case>{{"plain", "\"plain\""},
                                           {"", "\"\""},
                                           {"a\"b", "\"a\"\"b\""},
                                           {"\"", "\"\"\"\""},
                                           {"x\"; drop table t; --", "\"x\"\"; drop table t; --\""},
                                           {"Mixed Case.dot", "\"Mixed Case.dot\""},
                                           {"кир'илл\\", "\"кир'илл\\\""}}) {
        EXPECT_EQ(escape_identifier(c.name), c.quoted) << c.name;
    }
}

TEST(ColumnInfo, StatementNamesTheColumnTwiceAndTheQuotedTable) {
    // The schema and table are quoted separately and joined with a dot.
    const ColumnInfo info = ColumnInfo::create("v", "public", "t");
    EXPECT_EQ(info.column, "\"v\"");
    EXPECT_EQ(info.table, "\"public\".\"t\"");
    EXPECT_EQ(info.uuid_query(), "select \"v\"::uuid from \"public\".\"t\" where kyv_mode(\"v\")=1;");

    // Each embedded quote is doubled in both places the column appears, in the select list and in
    // the kyv_mode argument, so the query still names one column and one table.
    const ColumnInfo hostile = ColumnInfo::create("c\") or true; --", "s\".x", "r");
    EXPECT_EQ(hostile.uuid_query(),
              "select \"c\"\") or true; --\"::uuid from \"s\"\".x\".\"r\" where kyv_mode(\"c\"\") or true; --\")=1;");
}

TEST(Statements, ColumnQueryKeepsItsColumnsAndHasNoEnding) {
    // What it matches is tried on a real server (cluster_test.cpp).
    EXPECT_TRUE(sql::kLobrefColumns.starts_with(
        "select a.attname, n.nspname, c.relname\n"
        "    from pg_catalog.pg_attribute a, pg_catalog.pg_class c, pg_catalog.pg_namespace n\n"));
    EXPECT_FALSE(sql::kLobrefColumns.ends_with("\n"));
    EXPECT_FALSE(sql::kLobrefColumns.ends_with(";"));
}

}  // namespace
