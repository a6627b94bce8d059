// Flushing finished copies to disk, and closing replaced files, away from
// the thread that makes the copies.
#pragma once

#include <cstddef>
#include <future>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"
#include "support/work_queue.hpp"

namespace kyv_recrypt::rewrite {

// The result of a flush: the first error of fsync(2) and close(2).
using FlushResult = support::Result<void, support::IoError>;

// A few threads that flush finished copies to disk while the copies of the
// next files are made, and close the files that copies have replaced (whose
// blocks the file system frees then, which can take as long as a flush).
// Flushes from several threads at once share the disk's cache flushes, so a
// batch's small copies are flushed together. What is queued is always done,
// also when the Flusher ends; when no thread can be started, each call does
// its work before it returns.
class Flusher {
public:
    static constexpr std::size_t kThreadCount = 8;

    Flusher();

    // Flushes the file of `fd` to disk and closes it.
    std::future<FlushResult> flush(support::Fd fd);
    // Closes `fd`; nothing for an empty one.
    void close(support::Fd fd);

private:
    support::WorkQueue queue_;
};

}  // namespace kyv_recrypt::rewrite
