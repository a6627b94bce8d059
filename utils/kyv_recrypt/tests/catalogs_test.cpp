// The program's catalogs: every message of both languages, with its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogs.hpp"

namespace {

using kyv_recrypt::tr;

// The ids of a catalog text, in order.
std::vector<std::string> ids_of(std::string_view ftl) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start < ftl.size()) {
        const std::size_t end = ftl.find('\n', start);
        const std::string_view line = ftl.substr(start, end - start);
        ids.emplace_back(line.substr(0, line.find(" = ")));
        start = end + 1;
    }
    return ids;
}

TEST(Catalogs, BothLanguagesHoldTheSameIdsInTheSameOrder) {
    const auto english = ids_of(kyv_recrypt::catalogs::kEnglish);
    EXPECT_EQ(english, ids_of(kyv_recrypt::catalogs::kRussian));
    // The 46 messages of the system, then those of the run's journal and the data directory's lock, the
    // refusals of a record or a tree that cannot be trusted and of a server of another cluster, and what a
    // continued run or an old record is told.
    ASSERT_EQ(english.size(), 65U);
    EXPECT_EQ(english.front(), "connection_error");
    EXPECT_EQ(english[45], "flush_stdin_error");
    EXPECT_TRUE(kyv_recrypt::catalogs::kEnglish.ends_with("\n"));
    EXPECT_TRUE(kyv_recrypt::catalogs::kRussian.ends_with("\n"));
}

struct Case {
    const char* id;
    phrasebook::FluentArgs args;
    const char* text;
};

TEST(Catalogs, EnglishTextsWithTheirArguments) {
    const std::vector<Case> cases{
        {"connection_error", {{"addr", "/tmp:5432"}}, "Could not connect to /tmp:5432"},
        {"read_config_error",
         {{"path", "/d/kyv/kyv_recrypt.toml"}},
         "Could not read config from \"/d/kyv/kyv_recrypt.toml\""},
        {"current_user_not_found", {}, "Environment variable \"User\" is not set"},
        {"no_lobref_storage_path", {}, "Config parameter 'lobref.filesystem_storage_path' is not set"},
        {"lobref_search_get_error",
         {{"path", "/s/1.*"}},
         "Could not get next entry for search of LOBREF files by glob \"/s/1.*\""},
        {"timeout_zero", {}, "Timeout is set to 0, if you want to disable timeout, use flag --no-timeout instead"},
        {"database_added", {{"oid", 16384}, {"name", "db"}}, "Database 16384 \"db\" added"},
        {"wrong_file_len", {{"path", "/f"}, {"len", 100}}, "File /f has size 100 that is not divisible by 16"},
        {"read_control_file_err", {{"path", "/d"}}, "Could not read control file for database in /d"},
        {"recrypt_start_warning",
         {},
         "Please do not start the DBMS server while the utility is running, it will cause irreparable data "
         "corruption"},
        // The blank at the end belongs to the question.
        {"recrypt_continue_question", {}, "Enter Y to continue or N to exit "},
        {"flush_stdin_error", {}, "Could not flush stdin"},
        {"data_files_failed",
         {{"count", 3}},
         "Could not reencrypt data files: 3. "
         "Each is named above with what to do about it; then run \"kyv_recrypt recrypt\" again. Do not start the server before a run ends without errors"},
        {"data_dir_locked_err",
         {{"path", "/d"}},
         "Data directory \"/d\" is in use by another kyv_recrypt or kyv_mgr run; wait until it ends"},
        {"lock_data_dir_err", {{"path", "/d"}}, "Could not lock data directory \"/d\""},
        {"other_cluster_err",
         {{"addr", "/tmp:5432"}, {"server", "2"}, {"path", "/d"}, {"data_dir", "1"}},
         "The server at /tmp:5432 belongs to the cluster with system identifier 2, not to the cluster of data "
         "directory \"/d\" with system identifier 1; connect to the server that runs on this data directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tr(c.id, c.args), c.text) << c.id;
    }
}

}  // namespace
