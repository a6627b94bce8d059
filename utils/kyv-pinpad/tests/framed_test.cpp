// The framed stream over a real socket pair: frames split across reads, the
// end of the stream between and inside frames, and writes to a gone peer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/common/framed.hpp"
#include "message_helpers.hpp"
#include "support/fs.hpp"

namespace {

using kyv_pinpad::common::ByteBuffer;
using kyv_pinpad::common::FramedStream;
using kyv_pinpad::common::codec::Error;
using kyv_pinpad::common::codec::MessageCodec;
using kyv_pinpad::common::message::InfoRequest;
using kyv_pinpad::common::message::Message;
using kyv_pinpad::common::message::PinSingleResponse;
using pinpad_test::as;
using pinpad_test::Bytes;
using pinpad_test::frame_of;

// Both ends are owned. Resetting theirs closes the peer, which ours then sees as the end of the
// stream, or as EPIPE when sending.
struct Pair {
    support::Fd ours;
    support::Fd theirs;
};

// The pair starts out blocking; the test that needs a non-blocking end sets that on its own end.
Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {support::Fd(fds[0]), support::Fd(fds[1])};
}

// A short write fails the test at once, since every test below relies on exact byte counts.
void write_bytes(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(FramedStream, ReadsFramesSplitAndJoinedAcrossWritesThenTheEnd) {
    auto [ours, theirs] = socket_pair();
    const Bytes one = frame_of(Message(InfoRequest{"first"}));
    const Bytes two = frame_of(Message(PinSingleResponse{support::SecretString(std::string("2468"))}));
    Bytes all = one;
    all.insert(all.end(), two.begin(), two.end());
    // Three writes that cut through the header of the first frame and join
    // the end of the first with the start of the second.
    write_bytes(theirs.get(), Bytes(all.begin(), all.begin() + 3));
    // The second write stops 4 bytes into the second frame. For example, if one were 20 bytes
    // long, the writes would be 3 bytes, 21 bytes and the rest.
    write_bytes(theirs.get(), Bytes(all.begin() + 3, all.begin() + static_cast<long>(one.size()) + 4));
    write_bytes(theirs.get(), Bytes(all.begin() + static_cast<long>(one.size()) + 4, all.end()));
    // The peer is closed only after all three writes. The queued bytes stay readable, and after
    // them the third next sees the end of the stream.
    theirs.reset();

    FramedStream stream(std::move(ours));
    auto first = stream.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(as<InfoRequest>(**first).text, "first");
    auto second = stream.next();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(as<PinSingleResponse>(**second).pin.view(), "2468");
    // The end of the stream is a success holding no message, unlike the error for a cut-off frame
    // below.
    auto end = stream.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(FramedStream, EndInsideAFrameIsAnIoError) {
    auto [ours, theirs] = socket_pair();
    const Bytes frame = frame_of(Message(InfoRequest{"cut"}));
    // Every byte except the last, so the stream ends inside the frame.
    write_bytes(theirs.get(), Bytes(frame.begin(), frame.end() - 1));
    theirs.reset();

    FramedStream stream(std::move(ours));
    auto result = stream.next();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::IO);
    EXPECT_EQ(result.error().message(), "IO error: bytes remaining on stream");
}

TEST(FramedStream, SendingToAClosedPeerIsAnIoErrorNotASignal) {
    auto [ours, theirs] = socket_pair();
    // The peer is already closed. SIGPIPE's default action would end the test binary, so the test
    // passing shows that send reports EPIPE as an error instead.
    theirs.reset();
    FramedStream stream(std::move(ours));
    auto sent = stream.send(Message(InfoRequest{"nobody listens"}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), Error::Kind::IO);
    EXPECT_EQ(sent.error().message(), "IO error: Broken pipe");
}

TEST(FramedStream, NonBlockingSocketWaitsThroughTheWaitFunction) {
    auto [ours, theirs] = socket_pair();
    // F_SETFL replaces all file status flags with O_NONBLOCK alone.
    ASSERT_EQ(::fcntl(ours.get(), F_SETFL, O_NONBLOCK), 0);
    const Bytes frame = frame_of(Message(InfoRequest{"late"}));
    int waits = 0;
    const int peer = theirs.get();
    // On the first call the callback writes the whole frame before it waits, so the stream meets
    // an empty socket first and full data after the wait.
    FramedStream stream(std::move(ours), [&](int fd, short events) {
        ++waits;
        // The peer writes only once the stream has found nothing to read.
        if (waits == 1) {
            write_bytes(peer, frame);
        }
        return kyv_pinpad::common::wait_for(fd, events);
    });
    auto message = stream.next();
    ASSERT_TRUE(message.has_value() && message->has_value());
    EXPECT_EQ(as<InfoRequest>(**message).text, "late");
    // One wait is enough because the whole frame is already queued when the first wait returns; a
    // second call would mean the stream waited again without needing to.
    EXPECT_EQ(waits, 1);
}

}  // namespace
