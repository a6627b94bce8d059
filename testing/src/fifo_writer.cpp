/*
 * Creates a named pipe and, on a background thread, writes a text into it for whichever reader
 * opens the pipe, as two writes split at `first`, which is clamped to the text length. The
 * destructor opens the pipe for reading itself, so that a writer still blocked in open can return,
 * and then joins the thread. The pipe file itself is not removed here.
 */
#include "testing/fifo_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

FifoWriter::FifoWriter(std::filesystem::path path, std::string text, std::size_t first)
    : path_(std::move(path)), text_(std::move(text)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + path_.string());
    }
    first = first < text_.size() ? first : text_.size();
    // SIGPIPE is blocked on this thread only, so a reader that closes early makes write fail
    // instead of killing the process. The open blocks until some reader opens the pipe, and the
    // second write runs only if the first wrote all `first` bytes.
    writer_ = std::thread([this, first] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (::write(fd, text_.data(), first) == static_cast<ssize_t>(first)) {
            [[maybe_unused]] const ssize_t rest = ::write(fd, text_.data() + first, text_.size() - first);
        }
        ::close(fd);
    });
}

FifoWriter::~FifoWriter() {
    // A reader's open of our own lets a writer go that no reader came for.
    const int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (release >= 0) {
        ::close(release);
    }
}

}  // namespace testing_support
