// A fixed set of worker threads that run the jobs handed to them.
//
// Order: with one thread, jobs run one after another in the order they were
// queued, each ending before the next starts. With several, they are taken
// in that order but run at the same time and end in any order. With none
// (asked for, or no thread could be started), each job runs in the caller,
// before post or submit returns. Jobs queued from several threads are
// queued in the order their calls took the queue's lock.
//
// Failure: a job never throws. Its type must be callable as noexcept (a
// lambda declared `noexcept`), so that a job that could throw does not
// compile; an exception that still reaches a job's end stops the process,
// as anywhere else in this code base. A job that can fail says so in its
// result, which submit hands back: Result<void, IoError>.
//
// End: the destructor runs every job queued before it, and every job those
// queue meanwhile, then ends the threads. Nothing may be queued from
// outside once it has begun.
//
// A job that waits for another job of its own queue can wait forever: with
// one thread, the other job runs only after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/result.hpp"

namespace support {

class WorkQueue {
public:
    // What a job with a result returns.
    using JobResult = Result<void, IoError>;

    // Starts `threads` worker threads, or as many as the system allows.
    explicit WorkQueue(std::size_t threads);
    // Runs what is queued, then ends the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // The worker threads that run; 0 when jobs run in their callers.
    std::size_t thread_count() const noexcept { return threads_.size(); }

    // Queues a job without a result.
    template <class F>
        requires std::is_nothrow_invocable_v<F&> && std::is_void_v<std::invoke_result_t<F&>> &&
                 std::is_move_constructible_v<F>
    void post(F job) {
        enqueue(Job(std::move(job)));
    }

    // Queues a job whose result the returned future gives.
    template <class F>
        requires std::is_nothrow_invocable_r_v<JobResult, F&> && std::is_move_constructible_v<F>
    [[nodiscard]] std::future<JobResult> submit(F job) {
        std::promise<JobResult> done;
        std::future<JobResult> result = done.get_future();
        // A promise is satisfied once, here, and set_value does not allocate.
        enqueue(Job([job = std::move(job), done = std::move(done)]() mutable noexcept { done.set_value(job()); }));
        return result;
    }

private:
    using Job = std::move_only_function<void()>;

    void enqueue(Job job);
    void work() noexcept;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace support
