/*
 * Tests ConfigData's TOML writer and reader, and the text forms of the key enumerations. The
 * writer tests check the exact layout, escaping and the refusal of text that is not UTF-8, and
 * read each result back to compare it with the original. The reader tests cover accepted files,
 * parts silently dropped when incomplete or invalid, and a table of files that must be rejected
 * with a message naming the offending key or line.
 */
#include "kyv_cfg/config_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kyv_cfg/config.hpp"
#include "testing/result_matchers.hpp"

namespace {

using kyv_cfg::ConfigData;
using kyv_cfg::ConfigKey;
using kyv_cfg::ConfigKeyFS;
using kyv_cfg::ConfigKeyPKCS11;
using kyv_cfg::KeyDecryptMode;
using kyv_cfg::KeyFormat;
using testing_support::IsError;
using testing_support::IsErrorOfKind;

// Builds an FS-mode key with only the filesystem part set; the format defaults to bin.
ConfigKey fs_key(std::uint32_t index, std::string path, KeyFormat format = KeyFormat::bin) {
    return ConfigKey{index, KeyDecryptMode::FS, ConfigKeyFS{std::move(path), format}, std::nullopt};
}

// Builds a PKCS11-mode key with only the token part set.
ConfigKey token_key(std::uint32_t index, std::string serial, std::string id) {
    return ConfigKey{index, KeyDecryptMode::PKCS11, std::nullopt, ConfigKeyPKCS11{std::move(serial), std::move(id)}};
}

// Records a non-fatal failure with the reader's message and the text, then returns an empty
// ConfigData so the test goes on and its comparisons fail instead of crashing.
ConfigData parse_ok(std::string_view text) {
    auto data = ConfigData::from_toml(text);
    if (!data) {
        ADD_FAILURE() << "rejected: " << data.error().message() << "\n" << text;
        return {};
    }
    return std::move(data).value();
}

// The writer emits [options] first, then one [[keys]] table per key in list order: index and mode,
// then path and format, then token_serial_number and key_id. A key with both parts writes both
// sets under mode = "fs".
TEST(ConfigDataWrite, Layout) {
    ConfigData data;
    data.options.pkcs11_module_path = "/usr/lib/token/module.so";
    data.keys = {fs_key(0, "/keys/a.key", KeyFormat::armored), token_key(3, "TK0042", "key1")};
    ConfigKey both = fs_key(4, "/keys/b.key", KeyFormat::base64);
    both.pkcs11_part = ConfigKeyPKCS11{"S", "I"};
    data.keys.push_back(both);
    EXPECT_EQ(data.to_toml().value(),
              "[options]\n"
              "pkcs11_module_path = \"/usr/lib/token/module.so\"\n"
              "\n"
              "[[keys]]\n"
              "index = 0\n"
              "mode = \"fs\"\n"
              "path = \"/keys/a.key\"\n"
              "format = \"armored\"\n"
              "\n"
              "[[keys]]\n"
              "index = 3\n"
              "mode = \"pkcs11\"\n"
              "token_serial_number = \"TK0042\"\n"
              "key_id = \"key1\"\n"
              "\n"
              "[[keys]]\n"
              "index = 4\n"
              "mode = \"fs\"\n"
              "path = \"/keys/b.key\"\n"
              "format = \"base64\"\n"
              "token_serial_number = \"S\"\n"
              "key_id = \"I\"\n");
    // The written text reads back to an equal ConfigData, so the writer loses nothing the reader
    // keeps.
    EXPECT_EQ(parse_ok(data.to_toml().value()), data);
}

TEST(ConfigDataWrite, EmptyOptionsTableWithoutModulePath) {
    ConfigData data;
    data.keys = {fs_key(0, "/k")};
    const std::string text = data.to_toml().value();
    // rfind from position 0 can match only at the start: the text must open with an empty
    // [options] table, a blank line and the first [[keys]] header.
    EXPECT_EQ(text.rfind("[options]\n\n[[keys]]\n", 0), 0u) << text;
    const ConfigData back = parse_ok(text);
    // An empty options table reads back as no module path at all, not as an empty path.
    EXPECT_FALSE(back.options.pkcs11_module_path.has_value());
    EXPECT_EQ(back, data);
}

// With no keys the writer must still produce a file the reader accepts, although the reader
// rejects a file that lacks `keys` (see NoKeys).
TEST(ConfigDataWrite, EmptyListReadsBack) {
    ConfigData data;
    EXPECT_EQ(parse_ok(data.to_toml().value()), data);
    data.options.pkcs11_module_path = "module.so";
    EXPECT_EQ(parse_ok(data.to_toml().value()), data);
}

TEST(ConfigDataWrite, StringsAreEscapedAndReadBack) {
    ConfigData data;
    data.options.pkcs11_module_path = "rel/mod \"x\"\\y.so";
    data.keys = {fs_key(1, "/keys/tab\there/new\nline\x7f\x01/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"),
                 token_key(2, "S\"N\\", "id\r\b\f")};
    const std::string text = data.to_toml().value();
    // Double quote and backslash are each written with a backslash in front.
    EXPECT_NE(text.find("pkcs11_module_path = \"rel/mod \\\"x\\\"\\\\y.so\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("path = \"/keys/tab\\there/new\\nline\\u007F\\u0001/\xD0\xBA"), std::string::npos) << text;
    // Carriage return, backspace and form feed have short escapes too.
    EXPECT_NE(text.find("key_id = \"id\\r\\b\\f\"\n"), std::string::npos) << text;
    EXPECT_EQ(parse_ok(text), data);
}

// Invalid UTF-8 in a key path makes writing fail with the errno code EILSEQ instead of producing a
// file.
TEST(ConfigDataWrite, TextThatIsNotUtf8CannotBeWritten) {
    ConfigData data;
    data.keys = {fs_key(0, "/keys/\xff.key")};
    auto text = data.to_toml();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code(), EILSEQ);

    // The module path and the token serial number are checked the same way.
    ConfigData module;
    module.options.pkcs11_module_path = "/lib/\xfe.so";
    module.keys = {fs_key(0, "/k")};
    EXPECT_THAT(module.to_toml(), IsError());

    ConfigData serial;
    serial.keys = {token_key(0, "\xc3", "id")};
    EXPECT_THAT(serial.to_toml(), IsError());
}

// Unknown keys at the top, in options and in an entry are ignored, a single-quoted literal string
// is accepted, and the index reaches 4294967295, the largest 32-bit unsigned value.
TEST(ConfigDataRead, AcceptedFiles) {
    // Largest index; both parts; ignored keys at every level.
    const ConfigData data = parse_ok(
        "top = 1\n"
        "[options]\n"
        "pkcs11_module_path = 'm.so'\n"
        "other = [1, 2]\n"
        "[[keys]]\n"
        "index = 4294967295\n"
        "mode = \"fs\"\n"
        "path = \"/a\"\n"
        "format = \"bin\"\n"
        "token_serial_number = \"S\"\n"
        "key_id = \"I\"\n"
        "comment = \"ignored\"\n");
    ASSERT_EQ(data.keys.size(), 1u);
    EXPECT_EQ(data.options.pkcs11_module_path, std::filesystem::path("m.so"));
    EXPECT_EQ(data.keys[0].index, 4294967295u);
    EXPECT_EQ(data.keys[0].fs_part, (ConfigKeyFS{"/a", KeyFormat::bin}));
    // Both parts are read from one entry even though its mode is "fs".
    EXPECT_EQ(data.keys[0].pkcs11_part, (ConfigKeyPKCS11{"S", "I"}));

    // keys may come before the [options] header, and an empty array is accepted.
    EXPECT_TRUE(parse_ok("keys = []\n[options]\n").keys.empty());
    // Inline tables work for both options and keys; two entries may share index 1, and an fs entry
    // with no part fields is still kept.
    const ConfigData inline_tables = parse_ok(
        "options = {}\n"
        "keys = [{ index = 1, mode = \"pkcs11\", token_serial_number = \"T\", key_id = \"k\" },"
        " { index = 1, mode = \"fs\" }]\n");
    ASSERT_EQ(inline_tables.keys.size(), 2u);
    EXPECT_EQ(inline_tables.keys[0], token_key(1, "T", "k"));
    EXPECT_EQ(inline_tables.keys[1].index, 1u);
}

// A part that is incomplete or invalid is simply absent.
TEST(ConfigDataRead, IncompletePartsAreDropped) {
    // Each case appends fields to an fs-mode entry and states which parts must survive reading.
    struct Case {
        const char* entry;
        bool has_fs;
        bool has_token;
    };
    // "BIN" and "pem" are not formats the reader knows, so they drop the fs part, as does a
    // missing path or format or a path that is not a string. A token part needs a string key_id,
    // but an empty one is kept.
    const Case cases[] = {
        {"path = \"/a\"\nformat = \"BIN\"\n", false, false},
        {"path = \"/a\"\nformat = \"pem\"\n", false, false},
        {"path = \"/a\"\n", false, false},
        {"format = \"bin\"\n", false, false},
        {"path = 5\nformat = \"bin\"\n", false, false},
        {"path = \"/a\"\nformat = \"base64\"\n", true, false},
        {"token_serial_number = \"S\"\n", false, false},
        {"token_serial_number = \"S\"\nkey_id = 7\n", false, false},
        {"token_serial_number = \"S\"\nkey_id = \"\"\n", false, true},
    };
    for (const Case& c : cases) {
        const ConfigData data = parse_ok(std::string("[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\n") + c.entry);
        ASSERT_EQ(data.keys.size(), 1u) << c.entry;
        EXPECT_EQ(data.keys[0].fs_part.has_value(), c.has_fs) << c.entry;
        EXPECT_EQ(data.keys[0].pkcs11_part.has_value(), c.has_token) << c.entry;
    }
}

// "hex" is no known format, so the fs part is dropped on reading and writing leaves only index and
// mode.
TEST(ConfigDataRead, DroppedPartIsGoneAfterWriting) {
    const ConfigData data =
        parse_ok("[options]\n[[keys]]\nindex = 2\nmode = \"fs\"\npath = \"/a\"\nformat = \"hex\"\n");
    EXPECT_EQ(data.to_toml().value(), "[options]\n\n[[keys]]\nindex = 2\nmode = \"fs\"\n");
}

// One file that ConfigData::from_toml must refuse; name becomes the suffix of the generated test's
// name.
struct RejectCase {
    const char* name;
    const char* text;
    // A piece of the reader's message.
    const char* message_part;
};

class ConfigDataReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ConfigDataReject, Rejects) {
    const RejectCase& c = GetParam();
    auto data = ConfigData::from_toml(c.text);
    ASSERT_FALSE(data.has_value()) << c.text;
    // Only a piece of the message is checked, so the wording around the key name or line number
    // may change freely.
    EXPECT_NE(data.error().message().find(c.message_part), std::string::npos) << data.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDataReject,
    ::testing::Values(
        RejectCase{"NoOptionsEvenWithCompleteEntries",
                   "[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"/a\"\nformat = \"bin\"\n", "`options`"},
        RejectCase{"BothMissingReportsOptions", "x = 1\n", "`options`"},
        RejectCase{"OptionsNotATable", "options = 1\nkeys = []\n", "`options`"},
        RejectCase{"NoKeys", "[options]\n", "`keys`"},
        RejectCase{"KeysNotAnArray", "[options]\n[keys]\nindex = 0\n", "`keys`"},
        RejectCase{"KeysElementNotATable", "keys = [1]\n[options]\n", "must be a table"},
        RejectCase{"ModulePathNotAString", "[options]\npkcs11_module_path = 1\n[[keys]]\nindex = 0\nmode = \"fs\"\n",
                   "pkcs11_module_path"},
        RejectCase{"NegativeIndex", "[options]\n[[keys]]\nindex = -1\nmode = \"fs\"\n", "`index`"},
        RejectCase{"IndexTooLarge", "[options]\n[[keys]]\nindex = 4294967296\nmode = \"fs\"\n", "`index`"},
        RejectCase{"IndexAsString", "[options]\n[[keys]]\nindex = \"0\"\nmode = \"fs\"\n", "`index`"},
        RejectCase{"IndexAsFloat", "[options]\n[[keys]]\nindex = 1.0\nmode = \"fs\"\n", "`index`"},
        RejectCase{"BothIndexAndModeMissingReportsIndex", "[options]\n[[keys]]\npath = \"/a\"\n", "`index`"},
        RejectCase{"ModeMissing", "[options]\n[[keys]]\nindex = 0\n", "`mode`"},
        RejectCase{"ModeInCapitals", "[options]\n[[keys]]\nindex = 0\nmode = \"FS\"\n", "mode"},
        RejectCase{"ModeWithBlank", "[options]\n[[keys]]\nindex = 0\nmode = \"fs \"\n", "mode"},
        RejectCase{"ModeNotAString", "[options]\n[[keys]]\nindex = 0\nmode = 1\n", "`mode`"},
        RejectCase{"SyntaxError", "[options\n", "line 1"},
        RejectCase{"RepeatedOptionsHeader", "[options]\n[options]\nkeys = []\n", "line 2"},
        RejectCase{"RepeatedModulePath", "[options]\npkcs11_module_path = \"a\"\npkcs11_module_path = \"b\"\n",
                   "line 3"},
        RejectCase{"RepeatedIndex", "[options]\n[[keys]]\nindex = 0\nindex = 1\nmode = \"fs\"\n", "line 4"},
        // TOML allows no key twice in one table, so a repeated key of a
        // flattened part rejects the whole file as well.
        RejectCase{"RepeatedPathOfAPart",
                   "[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"/a\"\npath = \"/b\"\nformat = \"bin\"\n",
                   "line 6"},
        RejectCase{"KeysTwice", "keys = []\n[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\n", "keys"},
        // The system would cut the path at the NUL and open another file;
        // also where the part would be dropped for another reason.
        RejectCase{"NulInAKeyPath",
                   "[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"/k/fk0\\u0000junk\"\nformat = \"bin\"\n",
                   "`path` must not contain a NUL character"},
        RejectCase{"NulInAKeyPathWithoutFormat", "[options]\n[[keys]]\nindex = 0\nmode = \"fs\"\npath = \"\\u0000\"\n",
                   "`path` must not contain a NUL character"},
        // Another module would be loaded than the one named.
        RejectCase{"NulInTheModulePath", "[options]\npkcs11_module_path = \"/opt/m.so\\u0000junk\"\nkeys = []\n",
                   "`pkcs11_module_path` must not contain a NUL character, found \"/opt/m.so\\0junk\" at line 2, "
                   "column 22"}),
    [](const ::testing::TestParamInfo<RejectCase>& param_info) { return std::string(param_info.param.name); });

// Display text is lower-case and debug text upper-case, and parsing accepts exactly the display
// text.
TEST(KeyEnumerations, TextForms) {
    EXPECT_EQ(kyv_cfg::to_string(KeyDecryptMode::FS), "fs");
    EXPECT_EQ(kyv_cfg::to_string(KeyDecryptMode::PKCS11), "pkcs11");
    EXPECT_EQ(kyv_cfg::debug_string(KeyDecryptMode::FS), "FS");
    EXPECT_EQ(kyv_cfg::debug_string(KeyDecryptMode::PKCS11), "PKCS11");
    // The numeric values are pinned, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(KeyDecryptMode::FS), 1);
    EXPECT_EQ(static_cast<int>(KeyDecryptMode::PKCS11), 2);

    EXPECT_EQ(kyv_cfg::key_decrypt_mode_from_str("fs").value(), KeyDecryptMode::FS);
    EXPECT_EQ(kyv_cfg::key_decrypt_mode_from_str("pkcs11").value(), KeyDecryptMode::PKCS11);
    EXPECT_EQ(kyv_cfg::key_format_from_str("bin").value(), KeyFormat::bin);
    EXPECT_EQ(kyv_cfg::key_format_from_str("base64").value(), KeyFormat::base64);
    EXPECT_EQ(kyv_cfg::key_format_from_str("armored").value(), KeyFormat::armored);

    // Case changes, a trailing blank and the empty string are all unknown; the message is "Unknown
    // mode " followed by the text exactly as given, even when empty.
    for (const char* text : {"FS", "fs ", "", "unencrypted", "Pkcs11"}) {
        auto mode = kyv_cfg::key_decrypt_mode_from_str(text);
        ASSERT_THAT(mode, IsErrorOfKind(kyv_cfg::Error::Kind::UnknownKeyDecryptMode)) << text;
        EXPECT_EQ(mode.error().message(), std::string("Unknown mode ") + text);
    }
    // Formats follow the same rule, with "Unknown format " in front of the text.
    for (const char* text : {"BIN", "base64 ", "", "pem"}) {
        auto format = kyv_cfg::key_format_from_str(text);
        ASSERT_THAT(format, IsErrorOfKind(kyv_cfg::Error::Kind::UnknownKeyFormat)) << text;
        EXPECT_EQ(format.error().message(), std::string("Unknown format ") + text);
    }
}

}  // namespace
