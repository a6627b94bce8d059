#include "flusher.hpp"

#include <unistd.h>

#include <utility>

namespace kyv_recrypt::rewrite {

Flusher::Flusher() : queue_(kThreadCount) {}

std::future<FlushResult> Flusher::flush(support::Fd fd) {
    return queue_.submit([fd = std::move(fd)]() mutable noexcept -> FlushResult {
        // Closed before the result is given, also after a failure: a
        // waiter may then remove the copy's name.
        if (::fsync(fd.get()) != 0) {
            support::IoError error = support::IoError::last();
            fd.reset();
            return support::unexpected(std::move(error));
        }
        return fd.close();
    });
}

void Flusher::close(support::Fd fd) {
    if (fd) {
        queue_.post([fd = std::move(fd)]() mutable noexcept { fd.reset(); });
    }
}

}  // namespace kyv_recrypt::rewrite
