/*
 * Smoke tests for the test helpers: run_process feeds stdin, passes environment overrides,
 * captures both streams and the exit status, and can start a child in a directory it removes;
 * PgCluster initializes, starts, answers a query and stops, and is skipped when no server is
 * installed.
 */
#include <gtest/gtest.h>

#include "testing/pg_cluster.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace ts = testing_support;

TEST(Process, CapturesStreamsStatusAndInput) {
    ts::ProcessOptions o;
    o.stdin_data = "hello";
    o.env = {{"KYV_X", "42"}};
    // cat copies "hello" with no newline, so " 42" follows it on the same line.
    const auto r = ts::run_process("sh", {"-c", "cat; echo \" $KYV_X\"; echo err >&2; exit 3"}, o);
    EXPECT_EQ(r.out, "hello 42\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_code, 3);
}

TEST(Process, RunsInARemovedDirectory) {
    ts::TempDir dir;
    ts::ProcessOptions o;
    o.cwd = dir / "gone";
    std::filesystem::create_directory(*o.cwd);
    o.remove_cwd = true;
    // The child runs in a directory it removed itself; the test expects /bin/pwd to fail there and
    // "removed" to be printed.
    const auto r = ts::run_process("sh", {"-c", "/bin/pwd >/dev/null 2>&1 || echo removed"}, o);
    EXPECT_EQ(r.out, "removed\n");
    EXPECT_FALSE(std::filesystem::exists(*o.cwd));
}

TEST(PgClusterTest, StartsAndStops) {
    if (!ts::PgCluster::available()) {
        GTEST_SKIP() << "PostgreSQL server not installed";
    }
    ts::PgCluster cluster;
    EXPECT_TRUE(std::filesystem::exists(cluster.data_dir() / "global" / "pg_control"));
    cluster.start();
    // Tuples-only, unaligned output from psql gives the bare "2\n".
    EXPECT_EQ(cluster.psql("select 1+1"), "2\n");
    cluster.stop();
    EXPECT_FALSE(cluster.running());
}
