// A connected stream socket carrying PIN pad frames: a read buffer that the
// decoder takes frames from and a write buffer that the encoder fills and
// that is then flushed to the socket.
#pragma once

#include <functional>
#include <optional>

#include "kyv_pinpad/common/buffer.hpp"
#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/common/message.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace kyv_pinpad::common {

// Blocks until `fd` is ready for `events` (poll(2) events). The stream calls
// it whenever a read or write on a non-blocking socket would block; the pad
// watches Ctrl+C while it waits.
using WaitFn = std::function<support::Result<void, support::IoError>(int fd, short events)>;

// Waits with poll(2) on `fd` alone, as long as it takes.
support::Result<void, support::IoError> wait_for(int fd, short events);

class FramedStream {
public:
    explicit FramedStream(support::Fd socket, WaitFn wait = wait_for);

    // The next message; no message once the peer has closed the connection
    // between frames. A close in the middle of a frame is an IO error
    // ("bytes remaining on stream").
    support::Result<std::optional<message::Message>, codec::Error> next();

    // Encodes `message` and writes the whole frame.
    support::Result<void, codec::Error> send(message::Message message);

    int fd() const noexcept { return socket_.get(); }

private:
    support::Fd socket_;
    WaitFn wait_;
    ByteBuffer read_buffer_;
    ByteBuffer write_buffer_;
};

}  // namespace kyv_pinpad::common
