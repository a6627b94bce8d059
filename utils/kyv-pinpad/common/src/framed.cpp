/*
 * Carries messages over a socket. next() decodes from a read buffer and reads more from the socket
 * only when no whole frame is buffered. send() encodes into a write buffer and pushes it out until
 * the buffer is empty. Both call the WaitFn given at construction whenever the socket would block,
 * so a non-blocking socket is waited on instead of spun on. wait_for is one such function, and it
 * blocks in poll(2).
 */
#include "kyv_pinpad/common/framed.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kyv_pinpad::common {

using support::IoError;
using support::Result;
using support::unexpected;

namespace {

// Bytes asked of the socket per read beyond what the current frame still needs.
constexpr std::size_t kReadChunk = 1024;

}  // namespace

Result<void, IoError> wait_for(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // A timeout of -1 waits without limit. EINTR restarts the wait, and any readiness, an
        // error or hang-up included, returns so that the following recv or send reports it.
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) {
            return {};
        }
        if (ready < 0 && errno != EINTR) {
            return unexpected(IoError::last());
        }
    }
}

FramedStream::FramedStream(support::Fd socket, WaitFn wait) : socket_(std::move(socket)), wait_(std::move(wait)) {}

Result<std::optional<message::Message>, codec::Error> FramedStream::next() {
    for (;;) {
        auto decoded = codec::MessageCodec::decode(read_buffer_);
        // Frames already buffered are returned first, with no read; a decode error is returned as
        // it is.
        if (!decoded || decoded->has_value()) {
            return decoded;
        }
        read_buffer_.reserve(kReadChunk);
        const auto room = read_buffer_.spare();
        const ssize_t count = ::recv(socket_.get(), room.data(), room.size(), 0);
        if (count > 0) {
            // Adds only what recv wrote into the spare room just reserved.
            read_buffer_.commit(static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0) {
            // A peer that closes between frames ends the stream cleanly with an empty optional.
            // Closing in mid-frame is an error, and the partial bytes are cleared.
            if (read_buffer_.empty()) {
                return std::optional<message::Message>();
            }
            read_buffer_.clear();
            return unexpected(codec::Error::io(IoError(0, "bytes remaining on stream")));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto ready = wait_(socket_.get(), POLLIN);
            if (!ready) {
                return unexpected(codec::Error::io(std::move(ready).error()));
            }
            continue;
        }
        return unexpected(codec::Error::io(IoError::last()));
    }
}

Result<void, codec::Error> FramedStream::send(message::Message message) {
    auto encoded = codec::MessageCodec::encode(std::move(message), write_buffer_);
    if (!encoded) {
        return encoded;
    }
    // send may take fewer bytes than it was offered; consume drops what went out and the loop
    // sends the rest.
    while (!write_buffer_.empty()) {
        const auto bytes = write_buffer_.bytes();
        // MSG_NOSIGNAL: a peer that has gone away is an EPIPE error here, not
        // a SIGPIPE that ends the process.
        const ssize_t count = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count >= 0) {
            write_buffer_.consume(static_cast<std::size_t>(count));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto ready = wait_(socket_.get(), POLLOUT);
            if (!ready) {
                // On failure the unsent bytes are cleared, so the next send starts at a frame
                // boundary.
                write_buffer_.clear();
                return unexpected(codec::Error::io(std::move(ready).error()));
            }
            continue;
        }
        const IoError failure = IoError::last();
        write_buffer_.clear();
        return unexpected(codec::Error::io(failure));
    }
    return {};
}

}  // namespace kyv_pinpad::common
