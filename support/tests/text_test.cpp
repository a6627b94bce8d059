/*
 * Tests the text helpers: lossy and strict UTF-8 checks, quoting with escapes, hex encoding and
 * decoding, and the message and debug forms of IoError.
 */
#include "support/text.hpp"
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// One input, its expected lossy form, and whether it is valid UTF-8.
struct Case {
    std::string input;
    std::string lossy;
    bool valid;
};

TEST(Text, LossyUtf8ReplacesMaximalIllFormedSubparts) {
    const Case cases[] = {
        {"plain/path", "plain/path", true},
        {"", "", true},
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", true},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false},
        // A truncated three-byte sequence is one replacement.
        {"\xE2\x82", "\xEF\xBF\xBD", false},
        // Overlong encodings and surrogates are refused byte by byte.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
    };
    for (const auto& c : cases) {
        // The quoted input in a failure message shows bytes that could not be printed as they are.
        EXPECT_EQ(support::lossy_utf8(c.input), c.lossy) << support::quoted(c.input);
        EXPECT_EQ(support::is_valid_utf8(c.input), c.valid) << support::quoted(c.input);
    }
    // lossy_path applies the same replacement to the bytes of a path.
    EXPECT_EQ(support::lossy_path(std::filesystem::path("/tmp/\xFFx")), "/tmp/\xEF\xBF\xBDx");
}

TEST(Text, QuotedEscapes) {
    EXPECT_EQ(support::quoted("abc"), "\"abc\"");
    EXPECT_EQ(support::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(support::quoted(std::string("\t\r\n\0\x1b", 5)), "\"\\t\\r\\n\\0\\u{1b}\"");
    EXPECT_EQ(support::quoted("\xD1\x8F"), "\"\xD1\x8F\"");
    // A byte that is not valid UTF-8 is shown as \x{..}, while valid multi-byte text stays as it
    // is.
    EXPECT_EQ(support::quoted("\xFF"), "\"\\x{ff}\"");
}

TEST(IoErrorTest, ShowsTheSystemText) {
    const support::IoError e(ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.source(), nullptr);
    // debug() gives the code and the system text in one structured line.
    EXPECT_EQ(e.debug(), "Os { code: 2, message: \"No such file or directory\" }");
}

TEST(Text, HexBothWays) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5a};
    EXPECT_EQ(support::hex(bytes), "000fa0ff5a");
    EXPECT_EQ(support::hex(std::string_view("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(support::hex(std::span<const std::uint8_t>()), "");
    EXPECT_EQ(support::unhex("000fa0ff5a"), bytes);
    EXPECT_EQ(support::unhex(""), std::vector<std::uint8_t>());
    // Only the form hex() writes is read back.
    for (const char* bad : {"0", "abc", "0A", "0g", " 00", "00 ", "-1"}) {
        EXPECT_EQ(support::unhex(bad), std::nullopt) << bad;
    }
}

}  // namespace
