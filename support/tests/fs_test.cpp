/*
 * Checks that read_exact fails with an unexpected-end error on a short file, and that pread_exact
 * reads at a given offset and fails when fewer bytes remain there.
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ReadExact, AShortInputIsAnUnexpectedEnd) {
    const TempDir dir;
    write_file(dir / "f", "abc");
    auto fd = support::open_file(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    std::uint8_t buffer[4] = {};
    // Three bytes cannot fill a four-byte buffer, so the read fails rather than returning a short
    // count.
    const auto read = support::read_exact(fd->get(), buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "failed to fill whole buffer");

    std::uint8_t tail[2] = {};
    // Offset 1 leaves "bc" to fill two bytes; offset 2 leaves one byte, too few.
    ASSERT_TRUE(support::pread_exact(fd->get(), tail, 1).has_value());
    EXPECT_EQ(std::string(tail, tail + 2), "bc");
    EXPECT_FALSE(support::pread_exact(fd->get(), tail, 2).has_value());
}

}  // namespace
