#include "support/work_queue.hpp"

#include <system_error>

namespace support {

WorkQueue::WorkQueue(std::size_t threads) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
        // Fewer threads, or none: then each job runs where it is queued.
    }
}

WorkQueue::~WorkQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkQueue::enqueue(Job job) {
    if (threads_.empty()) {
        job();
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    changed_.notify_one();
}

void WorkQueue::work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A thread ends only when nothing is queued: a job still running
        // elsewhere may queue more, and its own thread takes that up after it.
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        // What the job holds is released here, outside the lock.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace support
