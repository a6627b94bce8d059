// The PIN pad client against a pad in this process (a thread serving the
// socket with a script), against a stand-in pad program that it starts
// through PATH, and against a socket served by another user.

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/pinpad.hpp"
#include "message_helpers.hpp"
#include "pinpad_detail.hpp"
#include "testing/result_matchers.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

using kyv_pinpad::Error;
using kyv_pinpad::PinPad;
using kyv_pinpad::SOCKET_PATH;
using kyv_pinpad::TokenFlags;
using kyv_pinpad::TokenInfo;
using kyv_pinpad::TokenMap;
using kyv_pinpad::common::ByteBuffer;
using kyv_pinpad::common::codec::MessageCodec;
using kyv_pinpad::common::message::Message;
using pinpad_test::as;
using pinpad_test::Bytes;
using pinpad_test::frame_of;
using testing_support::IsErrorOfKind;
namespace msg = kyv_pinpad::common::message;

// lstat counts any file at SOCKET_PATH as present, including a dangling symlink or a plain file,
// and not only a listening socket. SetUp relies on this to refuse to run beside another pad.
bool socket_file_exists() {
    struct stat status {};
    return ::lstat(SOCKET_PATH, &status) == 0;
}

// Sends until every byte is out or send fails. A failure or a closed peer just ends the loop,
// because scripts may write to a client that has already hung up. MSG_NOSIGNAL makes a write to a
// closed peer return EPIPE instead of raising SIGPIPE, which would end the test binary.
void write_bytes(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        done += static_cast<std::size_t>(count);
    }
}

// Reads exactly `count` bytes, fewer at the end of the stream.
Bytes read_exactly(int fd, std::size_t count) {
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::recv(fd, bytes.data() + done, count - done, 0);
        // Zero means the peer closed and a negative value means an error. Either one ends the
        // loop, and the result is then shorter than count.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// One whole frame as raw bytes (empty at the end of the stream).
Bytes read_frame(int fd) {
    // The header is six bytes, and bytes 4 and 5 hold the body size low byte first. For example,
    // 0x13, 0x00 announce a body of 19 bytes.
    Bytes frame = read_exactly(fd, 6);
    // A stream that closes inside the header gives an empty frame, which decode turns into
    // nullopt. A body cut short is returned short.
    if (frame.size() < 6) {
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(frame[4]) | (static_cast<std::size_t>(frame[5]) << 8);
    const Bytes body = read_exactly(fd, size);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Reads until the peer closes or recv fails. The tests use it to prove that the client wrote
// nothing at all before it disconnected.
Bytes read_to_end(int fd) {
    Bytes all;
    std::uint8_t chunk[256];
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        all.insert(all.end(), chunk, chunk + got);
    }
    return all;
}

// Gives nullopt both when decoding fails and when the bytes hold no complete frame. Callers
// therefore learn only whether a message came through.
std::optional<Message> decode(const Bytes& frame) {
    ByteBuffer in;
    in.append(frame);
    auto decoded = MessageCodec::decode(in);
    if (!decoded || !decoded->has_value()) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

support::SecretString secret(const char* text) { return support::SecretString(std::string(text)); }

// A pad inside the test: binds the socket and runs `script` on the first
// connection, on a thread of its own.
class TestPad {
public:
    using Script = std::function<void(int connection)>;

    // The socket is bound to SOCKET_PATH and put in listen state before the thread starts. A
    // client that connects right after construction is queued in the backlog even if accept has
    // not yet run. The EXPECTs record a failed bind but do not stop construction.
    explicit TestPad(Script script) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(kyv_pinpad::common::bind_socket_path(listener_), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(listener_, 4), 0);
        // Only the first accepted connection is served. The script uses the descriptor until it
        // returns, and then the thread closes it, which is the end of stream the client sees.
        thread_ = std::thread([this, script = std::move(script)] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection >= 0) {
                script(connection);
                ::close(connection);
            }
        });
    }
    TestPad(const TestPad&) = delete;
    TestPad& operator=(const TestPad&) = delete;
    // The thread is joined before the listener is closed, so accept never runs on a closed
    // descriptor. Unlinking the socket file lets the next TestPad, or the next test's SetUp, find
    // the path free.
    ~TestPad() {
        finish();
        ::close(listener_);
        ::unlink(SOCKET_PATH);
    }

    // Waits until the script has run and closed its connection.
    void finish() {
        // joinable makes finish safe to call twice: once by a test and once more from the
        // destructor joins only once.
        if (thread_.joinable()) {
            // Wakes an accept that no client will ever satisfy.
            ::shutdown(listener_, SHUT_RDWR);
            // Shutting down the listening socket does not touch a connection that was already
            // accepted. If the client connected, join therefore waits for the script to finish
            // with it.
            thread_.join();
        }
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

class PinPadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(socket_file_exists()) << SOCKET_PATH << " exists: is a PIN pad running on this machine?";
    }
    // Removes the socket file even when a test failed before a TestPad destructor ran.
    void TearDown() override { ::unlink(SOCKET_PATH); }
};

// No TestPad exists, so nothing is at the path and connect fails with ENOENT. The error keeps the
// path, keeps the OS error as its source, and joins both into its message.
TEST_F(PinPadTest, ConnectWithoutAPadFailsWithTheSocketPathAndTheSystemError) {
    auto pad = PinPad::connect();
    ASSERT_THAT(pad, IsErrorOfKind(Error::Kind::Connection));
    const Error& error = pad.error();
    ASSERT_NE(error.path(), nullptr);
    EXPECT_EQ(*error.path(), "/tmp/.s.kyv_pinpad.sock");
    EXPECT_EQ(error.message(),
              "Error connecting to the kyv_pinpad by the socket '/tmp/.s.kyv_pinpad.sock', please run kyv_pinpad in "
              "a separate terminal session: No such file or directory");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->message(), "No such file or directory");
    EXPECT_EQ(error.description(), "Error :: Connection");
}

// An empty regular file makes connect_or_cli take the branch for an existing pad, which prints its
// line, instead of starting one. Connecting to a file that is not a socket then fails with
// ECONNREFUSED.
TEST_F(PinPadTest, AnyFileAtTheSocketPathCountsAsARunningPad) {
    testing_support::write_file(SOCKET_PATH, "");
    ::testing::internal::CaptureStdout();
    auto pad = PinPad::connect_or_cli();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Connecting to existing kyv_pinpad...\n");
    ASSERT_THAT(pad, IsErrorOfKind(Error::Kind::Connection));
    EXPECT_EQ(pad.error().source()->message(), "Connection refused");
}

// Two exchanges on one connection show that the connection stays usable after a PIN answer. The
// checks on request and info run after the block, when the TestPad destructor has joined the
// thread and both captures are complete.
TEST_F(PinPadTest, PinRequestSendsTheTokenAndReturnsThePinThenTheConnectionServesMore) {
    Bytes request;
    Bytes info;
    {
        TestPad server([&](int connection) {
            request = read_frame(connection);
            write_bytes(connection, frame_of(msg::PinSingleResponse{secret("1234")}));
            info = read_frame(connection);
            write_bytes(connection, frame_of(msg::InfoResponse{}));
        });
        auto pad = PinPad::connect();
        ASSERT_TRUE(pad.has_value()) << pad.error().message();
        // Empty because connect found a pad rather than starting one.
        EXPECT_EQ(pad->child(), std::nullopt);
        // 0x20000 is the bit that TokenFlags::warnings maps to the last-attempt warning. Here it
        // only shows that the flags reach the wire.
        auto pin = pad->request_pin_for_token(TokenInfo("abc", TokenFlags{0x20000}));
        ASSERT_TRUE(pin.has_value()) << pin.error().message();
        ASSERT_TRUE(pin->has_value());
        EXPECT_EQ((*pin)->view(), "1234");
        EXPECT_TRUE(pad->show_info("Entered wrong PIN").has_value());
    }
    // These are the same bytes as codec_test's worked PinSingleRequest frame. The body of 19 is 4
    // for the variant index, 8 for the label length, 3 for "abc" and 4 for the flags.
    EXPECT_EQ(request, (Bytes{0x34, 0x12, 0x01, 0x00, 0x13, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(info, frame_of(msg::InfoRequest{"Entered wrong PIN"}));
}

// A zero-length PIN still comes back as a present value. It is distinct from the absent value that
// means no PIN was answered.
TEST_F(PinPadTest, AnEmptyPinIsAPin) {
    TestPad server([](int connection) {
        read_frame(connection);
        write_bytes(connection, frame_of(msg::PinSingleResponse{secret("")}));
    });
    auto pad = PinPad::connect();
    ASSERT_TRUE(pad.has_value());
    auto pin = pad->request_pin_for_token(TokenInfo("t", {}));
    ASSERT_TRUE(pin.has_value());
    ASSERT_TRUE(pin->has_value());
    EXPECT_TRUE((*pin)->empty());
}

// One way a pad can reply to a request, run by a TestPad script after it has read the request
// frame.
struct ReplyCase {
    const char* name;
    // What the pad does after reading the request.
    std::function<void(int connection)> reply;
};

// Covers closing, each response type, and raw frames that break at the header, at the body, or in
// the middle of a frame. The frames use the six-byte header layout read by read_frame.
std::vector<ReplyCase> replies_without_pin() {
    return {
        {"closes the connection", [](int) {}},
        {"answers InfoResponse", [](int c) { write_bytes(c, frame_of(msg::InfoResponse{})); }},
        {"answers PinMultipleResponse",
         [](int c) {
             write_bytes(c, frame_of(msg::PinMultipleResponse{"SN", secret("1")}));
         }},
        {"answers PinSingleResponse", [](int c) { write_bytes(c, frame_of(msg::PinSingleResponse{secret("1")})); }},
        {"answers with a wrong signature",
         [](int c) {
             // The first signature byte differs from the expected one. The header is refused with
             // WrongSignature before the body is read.
             write_bytes(c, {0x35, 0x12, 0x01, 0x00, 0x04, 0x00, 3, 0, 0, 0});
         }},
        {"answers a body that does not decode",
         [](int c) {
             // Index 6 lies outside the six variants (0 <= i < 6), so the body fails with
             // InvalidVariantIndex.
             write_bytes(c, {0x34, 0x12, 0x01, 0x00, 0x04, 0x00, 6, 0, 0, 0});
         }},
        {"closes in the middle of a frame",
         [](int c) {
             // The size field announces 16 body bytes, but only one follows before the script
             // returns and the connection closes.
             write_bytes(c, {0x34, 0x12, 0x01, 0x00, 0x10, 0x00, 3});
         }},
    };
}

// For each request kind, every reply except its own answer must give success with an absent value,
// never an error. A wrong, broken or missing reply means no PIN.
TEST_F(PinPadTest, EveryReplyOtherThanTheAnswerMeansNoAnswer) {
    struct Request {
        const char* name;
        // The reply case that is this request's own answer.
        const char* own_answer;
        // Makes the request; true when it returned an answer.
        std::function<bool(PinPad&)> answered;
    };
    const std::vector<Request> requests = {
        {"single", "answers PinSingleResponse",
         [](PinPad& pad) {
             auto pin = pad.request_pin_for_token(TokenInfo("t", {}));
             EXPECT_TRUE(pin.has_value()) << pin.error().message();
             return pin.has_value() && pin->has_value();
         }},
        {"multiple", "answers PinMultipleResponse",
         [](PinPad& pad) {
             auto answer = pad.request_pin_for_tokens(TokenMap{{"SN", TokenInfo("t", {})}});
             EXPECT_TRUE(answer.has_value()) << answer.error().message();
             return answer.has_value() && answer->has_value();
         }},
    };
    for (const auto& request : requests) {
        for (const auto& c : replies_without_pin()) {
            // Skips by substring the one reply that answers this request, for example "answers
            // PinSingleResponse" for "single". The other request's response still counts as no
            // answer.
            if (std::strstr(c.name, request.own_answer) != nullptr) {
                continue;
            }
            SCOPED_TRACE(std::string(request.name) + ": " + c.name);
            // Each case binds a fresh TestPad. The previous case's TestPad unlinked the path when
            // it went out of scope at the end of the last iteration.
            TestPad server([&c](int connection) {
                read_frame(connection);
                c.reply(connection);
            });
            auto pad = PinPad::connect();
            ASSERT_TRUE(pad.has_value());
            // answered records a test failure on an error result. It returns false for both an
            // error and an empty answer, so this checks that no PIN came back.
            EXPECT_FALSE(request.answered(*pad));
        }
    }
}

// The pad answers with the second key. This shows that the client returns whichever key the pad
// chose, along with its PIN.
TEST_F(PinPadTest, MultipleRequestSendsTheWholeMapAndReturnsTheChosenKeyAndPin) {
    const TokenMap tokens = {{"SN1", TokenInfo("first", TokenFlags{0x10000})},
                             {"SN2", TokenInfo("second", TokenFlags{0x40000})}};
    std::optional<Message> received;
    {
        TestPad server([&](int connection) {
            received = decode(read_frame(connection));
            write_bytes(connection, frame_of(msg::PinMultipleResponse{"SN2", secret("9999")}));
        });
        auto pad = PinPad::connect();
        ASSERT_TRUE(pad.has_value());
        auto answer = pad->request_pin_for_tokens(tokens);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->first, "SN2");
        EXPECT_EQ((*answer)->second.view(), "9999");
    }
    ASSERT_TRUE(received.has_value());
    ASSERT_NE(received->get_if<msg::PinMultipleRequest>(), nullptr);
    EXPECT_EQ(as<msg::PinMultipleRequest>(*received).tokens, tokens);
}

// received starts non-empty, so the check passes only if read_to_end ran and got zero bytes. The
// empty map is answered with no PIN and without writing to the socket.
TEST_F(PinPadTest, AnEmptyTokenMapSendsNothing) {
    Bytes received = {0xff};
    {
        TestPad server([&](int connection) { received = read_to_end(connection); });
        auto pad = PinPad::connect();
        ASSERT_TRUE(pad.has_value());
        auto answer = pad->request_pin_for_tokens(TokenMap{});
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value());
    }
    EXPECT_TRUE(received.empty());
}

// Adds the proper InfoResponse to the no-PIN replies. show_info must succeed against all of them,
// including a closed connection and broken frames, and the pad must still have received the text.
TEST_F(PinPadTest, ShowInfoSucceedsWhateverThePadAnswers) {
    std::vector<ReplyCase> cases = replies_without_pin();
    cases.push_back(
        {"answers InfoResponse as it should", [](int c) { write_bytes(c, frame_of(msg::InfoResponse{})); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Message> received;
        {
            TestPad server([&](int connection) {
                received = decode(read_frame(connection));
                c.reply(connection);
            });
            auto pad = PinPad::connect();
            ASSERT_TRUE(pad.has_value());
            auto shown = pad->show_info("Entered wrong PIN");
            EXPECT_TRUE(shown.has_value()) << shown.error().message();
        }
        ASSERT_TRUE(received.has_value());
        ASSERT_NE(received->get_if<msg::InfoRequest>(), nullptr);
        EXPECT_EQ(as<msg::InfoRequest>(*received).text, "Entered wrong PIN");
    }
}

// finish returns only after the script has returned and the thread has closed the connection. The
// client's next write then meets a peer that is gone, and it gets EPIPE rather than being ended by
// SIGPIPE. That error is wrapped in the codec's IO error and then in SendError.
TEST_F(PinPadTest, ARequestToAPadThatHasGoneIsASendError) {
    TestPad server([](int) {});
    auto pad = PinPad::connect();
    ASSERT_TRUE(pad.has_value());
    server.finish();  // the pad has closed the connection
    auto pin = pad->request_pin_for_token(TokenInfo("t", {}));
    ASSERT_THAT(pin, IsErrorOfKind(Error::Kind::SendError));
    EXPECT_EQ(pin.error().message(), "Sending message error: IO error: Broken pipe");
    EXPECT_EQ(pin.error().description(), "Error :: SendError");
}

// Only root can switch a forked child to another user, so the test skips otherwise. The child
// serves the socket as nobody, and the client running as root must refuse it by the peer's uid.
TEST_F(PinPadTest, ASocketServedByAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve the socket as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    // ready tells the parent that the child is listening, and release keeps the child and its
    // listener alive until the parent has connected. Each side closes the ends it does not use, so
    // it sees end of stream if the other side exits.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // Groups are dropped first, then the gid, then the uid, because once the uid is
        // unprivileged the groups and gid can no longer be changed. The distinct exit codes show
        // which step failed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        // The listener is created after the privileges are dropped, so the socket belongs to
        // nobody and its peer credentials report nobody's uid.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (kyv_pinpad::common::bind_socket_path(listener) != 0 || ::listen(listener, 4) != 0) {
            ::_exit(3);
        }
        // The results are ignored. A failed write leaves the parent's read at end of stream, and a
        // failed read only lets the child exit early.
        [[maybe_unused]] const ssize_t signalled = ::write(ready[1], "r", 1);
        char byte = 0;
        [[maybe_unused]] const ssize_t released = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child exits before writing, read returns 0 and the assertion fails instead of
    // blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the foreign pad did not start";

    // Connects while the child still listens. Closing release then lets the child exit, and
    // waitpid reaps it before the assertions, which could otherwise return early and leave it
    // unreaped.
    auto pad = PinPad::connect();
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);

    ASSERT_THAT(pad, IsErrorOfKind(Error::Kind::Connection));
    // The uid in the message is the one the child switched to, read from nobody's passwd entry
    // above.
    EXPECT_EQ(pad.error().message(),
              "Error connecting to the kyv_pinpad by the socket '/tmp/.s.kyv_pinpad.sock', please run kyv_pinpad in "
              "a separate terminal session: untrusted peer: it runs as uid " +
                  std::to_string(uid) + ", neither as uid 0 of this process nor as root");
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Each call saves the value the variable had just before that call. Setting a name twice saves
    // two entries, and the destructor walks them in reverse, so the value from before the first
    // call is applied last.
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // An old value that was absent is unset rather than set to empty, so a variable that did not
    // exist before does not exist afterwards.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::string> log_lines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log)) {
        return lines;
    }
    std::istringstream in(testing_support::read_file(log));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Polls `condition` every 10 ms for up to 30 s.
bool eventually(const std::function<bool()>& condition) {
    // The deadline uses steady_clock, so changes to the wall clock do not shorten or stretch the
    // wait. A condition that is already true returns at once without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Signal 0 only checks that the pid exists and may be signalled. An exited child that is not yet
// reaped still counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class StartedPadTest : public PinPadTest {
protected:
    void SetUp() override {
        PinPadTest::SetUp();
        env_.set("PATH", std::string(KYV_FAKE_PINPAD_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
        env_.set("FAKE_PINPAD_LOG", log_.string());
    }

    // A stand-in pad that a failed test left running is stopped here.
    void TearDown() override {
        // waitpid with WNOHANG returns 0 only for a child of this process that is still running,
        // so only such a pad is killed and then reaped. A pid that already exited is reaped by the
        // same call. A pid that is not this process's child returns -1 and is left alone.
        for (const auto& line : log_lines(log_)) {
            if (line.rfind("started ", 0) == 0) {
                const pid_t pid = std::stoi(line.substr(std::strlen("started ")));
                if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        }
        PinPadTest::TearDown();
    }

    // Members are built in declaration order, dir_ before log_, because log_ is a path inside
    // dir_.
    testing_support::TempDir dir_{"kyv-pinpad-client-"};
    std::filesystem::path log_ = dir_ / "fake.log";
    EnvGuard env_;
};

TEST_F(StartedPadTest, APadStartedByTheClientGetsExactlyOneSigintOnRelease) {
    pid_t pid = 0;
    {
        ::testing::internal::CaptureStdout();
        auto pad = PinPad::connect_or_cli();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting kyv_pinpad...\n");
        ASSERT_TRUE(pad.has_value()) << pad.error().message();
        ASSERT_TRUE(pad->child().has_value());
        pid = *pad->child();
        auto pin = pad->request_pin_for_token(TokenInfo("abc", {}));
        ASSERT_TRUE(pin.has_value() && pin->has_value());
        EXPECT_EQ((*pin)->view(), "1234");
        ::testing::internal::CaptureStderr();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The release waited for the pad: it is gone and reaped.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // ECHILD shows that the release already reaped the pid, so this process has no such child
    // left.
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(log_lines(log_),
              (std::vector<std::string>{"started " + std::to_string(pid), "PinSingleRequest abc", "SIGINT"}));
    EXPECT_FALSE(socket_file_exists());
}

// The test starts the pad itself, so it is not the client's child. The client must connect, report
// no child, and on release leave the pad and its socket in place.
TEST_F(StartedPadTest, APadFoundRunningIsLeftRunning) {
    char name[] = "kyv_pinpad";
    char* const argv[] = {name, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, name, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(eventually(socket_file_exists));
    {
        ::testing::internal::CaptureStdout();
        auto pad = PinPad::connect_or_cli();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Connecting to existing kyv_pinpad...\n");
        ASSERT_TRUE(pad.has_value()) << pad.error().message();
        EXPECT_EQ(pad->child(), std::nullopt);
        EXPECT_TRUE(pad->show_info("hello").has_value());
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the pad is still running";
    EXPECT_TRUE(socket_file_exists());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The only signal in the log is the test's own SIGTERM, so the client sent the pad nothing on
    // release.
    EXPECT_EQ(log_lines(log_),
              (std::vector<std::string>{"started " + std::to_string(pid), "InfoRequest hello", "SIGTERM"}));
}

// PATH holds only an empty directory, so the search finds nothing and the spawn fails with ENOENT.
// This is reported as PinpadSpawnError after the start message is printed.
TEST_F(StartedPadTest, NoPadInTheSearchPathIsASpawnError) {
    testing_support::TempDir empty("kyv-pinpad-nopath-");
    env_.set("PATH", empty.path().string());
    ::testing::internal::CaptureStdout();
    auto pad = PinPad::connect_or_cli();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting kyv_pinpad...\n");
    ASSERT_THAT(pad, IsErrorOfKind(Error::Kind::PinpadSpawnError));
    EXPECT_EQ(pad.error().message(), "Could not spawn kyv_pinpad: No such file or directory");
}

// The pad creates its socket file before it listens on it; a client that
// connects in between is refused, and tries again until the pad listens.
TEST_F(StartedPadTest, APadNotYetListeningOnItsNewSocketIsWaitedFor) {
    env_.set("FAKE_PINPAD_LISTEN_AFTER_MS", "300");
    ::testing::internal::CaptureStdout();
    auto pad = PinPad::connect_or_cli();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting kyv_pinpad...\n");
    ASSERT_TRUE(pad.has_value()) << pad.error().message();
    ASSERT_TRUE(pad->child().has_value());
    EXPECT_TRUE(pad->show_info("hello").has_value());
}

TEST_F(StartedPadTest, APadThatNeverCreatesItsSocketTimesOutAndKeepsRunning) {
    env_.set("FAKE_PINPAD_NO_BIND", "1");
    const auto start = std::chrono::steady_clock::now();
    auto pad = kyv_pinpad::detail::spawn_and_connect("kyv_pinpad", std::chrono::seconds(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(pad, IsErrorOfKind(Error::Kind::SocketCreationTimeout));
    EXPECT_EQ(pad.error().message(), "Timeout reached while waiting for the socket \"/tmp/.s.kyv_pinpad.sock\"");
    EXPECT_EQ(pad.error().source(), nullptr);
    EXPECT_GE(elapsed, std::chrono::seconds(1));

    ASSERT_TRUE(eventually([&] { return !log_lines(log_).empty(); }));
    const pid_t pid = std::stoi(log_lines(log_).front().substr(std::strlen("started ")));
    // After the timeout the client leaves the pad it started running. The test stops the pad
    // itself and reaps it.
    EXPECT_TRUE(process_alive(pid)) << "the started pad is left running";
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(log_lines(log_).back(), "SIGTERM") << "it was not signalled before";
}

// Covers error members through their factories alone. The debug form of a connection error shows
// the socket path and the OS error as its code and text.
TEST(PinPadErrors, TextsOfTheMembers) {
    EXPECT_EQ(Error::pinpad_spawn_error(support::IoError(EACCES)).message(),
              "Could not spawn kyv_pinpad: Permission denied");
    EXPECT_EQ(Error::pinpad_spawn_error(support::IoError(EACCES)).description(), "Error :: PinpadSpawnError");
    EXPECT_EQ(Error::socket_creation_timeout().description(), "Error :: SocketCreationTimeout");
    EXPECT_EQ(Error::socket_creation_timeout().debug(), "SocketCreationTimeout");
    EXPECT_EQ(Error::connection(support::IoError(ENOENT)).debug(),
              "Connection { path: \"/tmp/.s.kyv_pinpad.sock\", source: Os { code: 2, message: \"No such file or "
              "directory\" } }");
}

}  // namespace
