// A FIFO and the writer at its other end, for tests of programs that read a
// FIFO as `cat` would.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace testing_support {

// Makes the FIFO `path`; a thread of its own waits for a reader to open it
// and writes `text` in two writes, the first of `first` bytes. A reader that
// went away early fails a write rather than the test (SIGPIPE is blocked in
// that thread). Dropped, it lets a writer that still waits for a reader go
// and waits for it.
class FifoWriter {
public:
    FifoWriter(std::filesystem::path path, std::string text, std::size_t first);
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    ~FifoWriter();

private:
    std::filesystem::path path_;
    std::string text_;
    std::thread writer_;
};

}  // namespace testing_support
