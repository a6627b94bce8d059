/*
 * Tests MasterKey: its construction from bytes, and read_from, which reads a key in bin, base64 or
 * armored form from a file, a FIFO, a pipe, a character device or standard input. The same paths
 * are also given to FSKey::read_from, which accepts only regular files. Static asserts pin both
 * key owners as move-only with moves that cannot throw. StdinFeed swaps the process's standard
 * input for a pipe while a test runs, so the stdin cases and /dev/stdin read known bytes. Each
 * failure case checks the error kind, the exact message and the cause or path that the error
 * exposes.
 */
#include "kyv_cfg/master_key.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "kyv_cfg/fs_key.hpp"
#include "testing/fifo_writer.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_cfg::KeyFormat;
using kyv_cfg::MasterKey;
using kyv_cfg::MasterKeyError;
using kyv_cfg_test::counting_bytes;
using kyv_cfg_test::kCountingBase64;

// The key owners have one owner each: a copy would leave a second, unwiped
// block; a move that could throw would leave two half-owners.
static_assert(!std::is_copy_constructible_v<MasterKey> && !std::is_copy_assignable_v<MasterKey>);
static_assert(std::is_nothrow_move_constructible_v<MasterKey> && std::is_nothrow_move_assignable_v<MasterKey>);
// FSKey is held to the same one-owner rule as MasterKey.
static_assert(!std::is_copy_constructible_v<kyv_cfg::FSKey> && !std::is_copy_assignable_v<kyv_cfg::FSKey>);
static_assert(std::is_nothrow_move_constructible_v<kyv_cfg::FSKey> &&
              std::is_nothrow_move_assignable_v<kyv_cfg::FSKey>);

// Replaces the process's standard input with a pipe holding `data` for the
// lifetime of the object.
class StdinFeed {
public:
    // The whole of `data` is written and the write end closed before stdin is switched, so readers
    // see the data and then end of input. A write larger than the pipe's capacity would block
    // here, because nothing reads yet.
    explicit StdinFeed(const std::string& data) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            throw std::runtime_error("write");
        }
        ::close(fds[1]);
        // The original standard input is kept in saved_ so that the destructor can put it back
        // with dup2.
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    StdinFeed(const StdinFeed&) = delete;
    StdinFeed& operator=(const StdinFeed&) = delete;
    // This restores the saved descriptor over STDIN_FILENO and then closes the copy, leaving the
    // process's stdin as it was before the feed.
    ~StdinFeed() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

    // What is still unread on the pipe.
    static std::string rest() {
        // Reads until read returns 0 at end of input or -1 on error, so after the feed's write end
        // is closed this returns everything left unread.
        std::string out;
        char buf[256];
        ssize_t n = 0;
        while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int saved_ = -1;
};

TEST(MasterKeyCreate, AcceptsExactly32Bytes) {
    auto key = MasterKey::create(counting_bytes());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());

    // Moving hands the one block on.
    MasterKey moved = std::move(key).value();
    EXPECT_EQ(kyv_cfg_test::to_vector(moved.bytes()), counting_bytes());
}

TEST(MasterKeyCreate, RefusesOtherLengths) {
    for (const std::size_t len : {0u, 31u, 33u}) {
        // Lengths 0, 31 and 33 test the empty case and both sides of 32. Each must report
        // WrongKeyLen with expected 32 and actual equal to the given length.
        auto key = MasterKey::create(counting_bytes(len));
        ASSERT_FALSE(key.has_value()) << len;
        EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::WrongKeyLen);
        EXPECT_EQ(key.error().expected(), 32u);
        EXPECT_EQ(key.error().actual(), len);
        EXPECT_EQ(key.error().message(), "Wrong master key length: expected 32, actual " + std::to_string(len));
        EXPECT_EQ(key.error().source(), nullptr);
        EXPECT_EQ(key.error().description(), "MasterKeyError :: WrongKeyLen");
    }
}

TEST(MasterKeyCreate, WipesTheBufferItTakesOver) {
    support::SecretBytes block(32);
    std::memset(block.data(), 0xAB, 32);
    // The SecretBytes block is moved into create, and the key must then hold the 0xAB bytes.
    auto key = MasterKey::create(std::move(block));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), std::vector<std::uint8_t>(32, 0xAB));
    // The moved-from block must be empty afterwards, so only the key owns those bytes.
    EXPECT_TRUE(block.empty());  // NOLINT(bugprone-use-after-move): the block was handed over whole
}

class MasterKeyReadFrom : public ::testing::Test {
protected:
    testing_support::TempDir dir_{"kyv-cfg-mk-"};
};

TEST_F(MasterKeyReadFrom, BinReadsTheFirst32Bytes) {
    const auto path = dir_ / "key.bin";
    // The file holds 40 bytes; bin reads exactly the first 32.
    kyv_cfg_test::write_bytes(path, counting_bytes(40));
    auto key = MasterKey::read_from(KeyFormat::bin, path);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
}

TEST_F(MasterKeyReadFrom, BinShortFileIsAReadError) {
    const auto path = dir_ / "key.bin";
    // 31 bytes cannot fill the 32-byte buffer. The path goes into the error's path() field, not
    // into its message.
    kyv_cfg_test::write_bytes(path, counting_bytes(31));
    auto key = MasterKey::read_from(KeyFormat::bin, path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::ReadFromFile);
    ASSERT_NE(key.error().path(), nullptr);
    EXPECT_EQ(*key.error().path(), path);
    EXPECT_EQ(key.error().message(), "Cannot read from file master key: failed to fill whole buffer");
}

TEST_F(MasterKeyReadFrom, MissingFileShowsTheOsErrorNotThePath) {
    const auto path = dir_ / "missing";
    auto key = MasterKey::read_from(KeyFormat::base64, path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::ReadFromFile);
    // For a missing file the message carries only the OS error text, and the same text is the
    // error's source.
    EXPECT_EQ(key.error().message(), "Cannot read from file master key: No such file or directory");
    ASSERT_NE(key.error().source(), nullptr);
    EXPECT_EQ(key.error().source()->message(), "No such file or directory");
}

TEST_F(MasterKeyReadFrom, Base64AndArmoredFiles) {
    const auto b64 = dir_ / "key.b64";
    // A CRLF line end after the base64 text must be accepted.
    testing_support::write_file(b64, std::string(kCountingBase64) + "\r\n");
    const auto armored = dir_ / "key.asc";
    testing_support::write_file(armored,
                                "-----BEGIN KEY-----\n" + std::string(kCountingBase64) + "\n-----END KEY-----\n");
    for (const auto& [format, path] : {std::pair{KeyFormat::base64, b64}, std::pair{KeyFormat::armored, armored}}) {
        auto key = MasterKey::read_from(format, path);
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
    }
}

TEST_F(MasterKeyReadFrom, DecodeFailureNamesTheFile) {
    const auto path = dir_ / "k";
    // A single trailing space is enough for the text to fail to decode; the failure is reported as
    // KeyDecodeError with a decode SizeMismatch as its cause.
    testing_support::write_file(path, std::string(kCountingBase64) + " ");
    auto key = MasterKey::read_from(KeyFormat::base64, path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::KeyDecodeError);
    EXPECT_EQ(key.error().message(),
              "Cannot decode key from file " + path.string() + ": Expected buffer to have size 36 but it has size 32");
    const auto* cause = key.error().source_as<kyv_cfg::decode::Error>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), kyv_cfg::decode::Error::Kind::SizeMismatch);
}

TEST_F(MasterKeyReadFrom, TextThatIsNotUtf8IsAReadError) {
    const auto path = dir_ / "k";
    // A 0xFF byte makes the text invalid UTF-8; this is reported as a read error, not a decode
    // error.
    testing_support::write_file(path, std::string(kCountingBase64.substr(0, 43)) + "\xff");
    auto key = MasterKey::read_from(KeyFormat::base64, path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::ReadFromFile);
}

// Key text is read up to 4096 bytes: an armored key with comment lines up
// to that length reads, one byte more is refused before it is decoded, for
// master keys and file keys alike.
TEST_F(MasterKeyReadFrom, KeyTextUpTo4096Bytes) {
    const std::string body = "-----BEGIN KEY-----\n" + std::string(kCountingBase64) + "\n-----END KEY-----\n";
    const fs::path exact = dir_ / "exact.asc";
    const fs::path longer = dir_ / "longer.asc";
    // `exact` is padded with '#' lines to exactly 4096 bytes and `longer` to 4097. For example, a
    // body of B bytes gets 4096 - B and 4097 - B leading '#' characters.
    testing_support::write_file(exact, std::string(4096 - body.size(), '#') + body);
    testing_support::write_file(longer, std::string(4097 - body.size(), '#') + body);
    auto key = MasterKey::read_from(KeyFormat::armored, exact);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
    EXPECT_TRUE(kyv_cfg::FSKey::read_from(KeyFormat::armored, exact).has_value());

    const std::string too_long = longer.string() + " is longer than 4096 bytes";
    auto refused = MasterKey::read_from(KeyFormat::armored, longer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), kyv_cfg::MasterKeyError::Kind::ReadFromFile);
    // A MasterKey read prefixes its own text, while FSKey's message also names the file, but both
    // end in the same "longer than 4096 bytes" reason.
    EXPECT_EQ(refused.error().message(), "Cannot read from file master key: " + too_long);
    auto file_key = kyv_cfg::FSKey::read_from(KeyFormat::armored, longer);
    ASSERT_FALSE(file_key.has_value());
    EXPECT_EQ(file_key.error().message(), "Cannot read key from file " + longer.string() + ": " + too_long);
}

// The master key's source is the operator's: besides a regular file, a FIFO
// (its open waits for the writer), a pipe and a character device are read,
// to the end of input or the key text's bound.
TEST_F(MasterKeyReadFrom, AFifoIsReadToItsEndOnceItsWriterCame) {
    const fs::path fifo = dir_ / "key.fifo";
    const std::string text = std::string(kCountingBase64) + "\n";
    auto key = [&] {
        // The key comes in two writes, once the read has opened the FIFO.
        const testing_support::FifoWriter writer(fifo, text, 10);
        return MasterKey::read_from(KeyFormat::base64, fifo);
    }();
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
}

TEST_F(MasterKeyReadFrom, APipeAsDevStdin) {
    // The 40 bytes are fed through a pipe that the key reader reaches by the path /dev/stdin; it
    // must take the first 32.
    const StdinFeed feed(kyv_cfg_test::as_text(counting_bytes(40)));
    auto key = MasterKey::read_from(KeyFormat::bin, fs::path("/dev/stdin"));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
}

TEST_F(MasterKeyReadFrom, ACharacterDeviceIsReadToTheBound) {
    // /dev/zero must give a key of 32 zero bytes, and two reads of /dev/urandom must give
    // different keys.
    auto zeros = MasterKey::read_from(KeyFormat::bin, fs::path("/dev/zero"));
    ASSERT_TRUE(zeros.has_value()) << zeros.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(zeros->bytes()), std::vector<std::uint8_t>(32, 0));
    auto first = MasterKey::read_from(KeyFormat::bin, fs::path("/dev/urandom"));
    auto second = MasterKey::read_from(KeyFormat::bin, fs::path("/dev/urandom"));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(kyv_cfg_test::to_vector(first->bytes()), kyv_cfg_test::to_vector(second->bytes()));

    // Key text from an endless device ends at the bound; an empty one ends at once.
    const std::vector<std::tuple<KeyFormat, std::string, std::string>> refused{
        {KeyFormat::base64, "/dev/zero", "Cannot read from file master key: /dev/zero is longer than 4096 bytes"},
        {KeyFormat::armored, "/dev/urandom",
         "Cannot read from file master key: /dev/urandom is longer than 4096 bytes"},
        {KeyFormat::bin, "/dev/null", "Cannot read from file master key: failed to fill whole buffer"},
    };
    // Endless devices read as text stop at the 4096-byte bound, and /dev/null, read as bin, ends
    // before 32 bytes arrive.
    for (const auto& [format, path, text] : refused) {
        SCOPED_TRACE(path);
        auto key = MasterKey::read_from(format, fs::path(path));
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::ReadFromFile);
        EXPECT_EQ(key.error().message(), text);
    }
}

// What is neither a file nor a stream is refused as before: a directory, a
// socket (which open cannot open) and a block device.
TEST_F(MasterKeyReadFrom, DirectoriesSocketsAndBlockDevicesAreRefused) {
    const fs::path socket_path = dir_ / "socket";
    // This is a UNIX socket bound to a path in the temporary directory; opening such a path fails
    // with ENXIO, whose text is "No such device or address".
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict check leaves room in sun_path for the terminating zero, which the
    // zero-initialised address already provides after the memcpy.
    ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::vector<std::pair<fs::path, std::string>> refused{{dir_.path(), "Is a directory"},
                                                          {socket_path, "No such device or address"}};
    // Any block device of the machine, where this user may open one.
    for (const auto& entry : fs::directory_iterator("/dev")) {
        // Only the first readable block device found is added. If there is none, only the
        // directory and the socket are checked.
        if (entry.is_block_file() && ::access(entry.path().c_str(), R_OK) == 0) {
            refused.emplace_back(entry.path(), entry.path().string() + " is a block device, not a regular file");
            break;
        }
    }
    for (const auto& [path, text] : refused) {
        SCOPED_TRACE(path);
        auto key = MasterKey::read_from(KeyFormat::bin, path);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().message(), "Cannot read from file master key: " + text);
    }
    ::close(sock);
}

// A file key is read from a regular file only (kyv.toml, which the cluster's
// user writes, names it): a FIFO without a writer is refused at once instead
// of holding the caller, a device instead of being read.
TEST_F(MasterKeyReadFrom, AFileKeyOnlyFromARegularFile) {
    const fs::path fifo = dir_ / "key.fifo";
    // The FIFO has no writer; FSKey must refuse it by its file type rather than block in open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [path, kind] : std::vector<std::pair<fs::path, std::string>>{
             {fifo, "a FIFO"}, {"/dev/null", "a character device"}, {"/dev/urandom", "a character device"}}) {
        SCOPED_TRACE(path);
        auto file_key = kyv_cfg::FSKey::read_from(KeyFormat::bin, path);
        ASSERT_FALSE(file_key.has_value());
        EXPECT_EQ(file_key.error().message(), "Cannot read key from file " + path.string() + ": " + path.string() +
                                                  " is " + kind + ", not a regular file");
    }
}

TEST(MasterKeyReadFromStdin, BinTakesOnlyTheFirst32Bytes) {
    const StdinFeed feed(kyv_cfg_test::as_text(counting_bytes(40)));
    auto key = MasterKey::read_from(KeyFormat::bin, std::nullopt);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
    // After the first 32 bytes are read, the remaining 8 stay on the pipe, so the reader consumes
    // no more than the key.
    EXPECT_EQ(StdinFeed::rest(), kyv_cfg_test::as_text(counting_bytes(8, 32)));
}

TEST(MasterKeyReadFromStdin, ShortInput) {
    const StdinFeed feed("short");
    auto key = MasterKey::read_from(KeyFormat::bin, std::nullopt);
    ASSERT_FALSE(key.has_value());
    // Reading from stdin reports ReadFromStdin, not ReadFromFile, with the same "failed to fill
    // whole buffer" reason.
    EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::ReadFromStdin);
    EXPECT_EQ(key.error().message(), "Cannot read master key from stdin: failed to fill whole buffer");
}

TEST(MasterKeyReadFromStdin, Base64) {
    const StdinFeed feed(std::string(kCountingBase64) + "\n");
    auto key = MasterKey::read_from(KeyFormat::base64, std::nullopt);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(kyv_cfg_test::to_vector(key->bytes()), counting_bytes());
}

TEST(MasterKeyReadFromStdin, DecodeFailureNamesStdin) {
    const StdinFeed feed("no key here");
    auto key = MasterKey::read_from(KeyFormat::armored, std::nullopt);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), MasterKeyError::Kind::KeyDecodeError);
    EXPECT_EQ(key.error().message(),
              "Cannot decode key from stdin: Missing \"----BEGIN KEY-----\" in the beginning of armored key");
    // The decode error keeps where the key came from, and key_source() reports it as standard
    // input.
    const kyv_cfg::master_key::Source* source = key.error().key_source();
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->is_stdin());
}

TEST(MasterKeySource, TextForms) {
    EXPECT_EQ(kyv_cfg::master_key::Source::stdin_source().to_string(), "stdin");
    EXPECT_EQ(kyv_cfg::master_key::Source::file("/k").to_string(), "file /k");
    // A path byte that is not UTF-8 is shown as the replacement character U+FFFD, encoded as EF BF
    // BD.
    EXPECT_EQ(kyv_cfg::master_key::Source::file("/k\xff").to_string(), "file /k\xEF\xBF\xBD");
}

}  // namespace
