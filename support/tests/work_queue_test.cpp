// The work queue with real threads; the ThreadSanitizer build runs these too.
#include "support/work_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::IoError;
using support::WorkQueue;
using JobResult = WorkQueue::JobResult;

// A job that may throw, or that drops its result, does not compile.
template <class F>
concept Postable = requires(WorkQueue& queue, F job) { queue.post(std::move(job)); };
template <class F>
concept Submittable = requires(WorkQueue& queue, F job) { queue.submit(std::move(job)); };

using NothrowJob = decltype([]() noexcept {});
using ThrowingJob = decltype([] {});
using NothrowResultJob = decltype([]() noexcept -> JobResult { return {}; });
using ThrowingResultJob = decltype([]() -> JobResult { return {}; });
using MoveOnlyJob = decltype([held = std::unique_ptr<int>()]() noexcept { (void)held; });

static_assert(Postable<NothrowJob>);
static_assert(Postable<MoveOnlyJob>);
static_assert(!Postable<ThrowingJob>);
static_assert(!Postable<NothrowResultJob>, "post would drop the result");
static_assert(Submittable<NothrowResultJob>);
static_assert(!Submittable<ThrowingResultJob>);
static_assert(!Submittable<NothrowJob>);

// A flag that a test sets once and jobs wait for, with a bound so that a
// fault shows as a failure, not as a test that never ends.
class Gate {
public:
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // False when the gate stayed shut for a minute.
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(WorkQueue, OneThreadRunsJobsInTheirOrderOneAtATime) {
    constexpr int kJobs = 2000;
    std::vector<int> order;  // written by the worker alone, read after a result
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    WorkQueue queue(1);
    ASSERT_EQ(queue.thread_count(), 1u);
    for (int i = 0; i < kJobs; ++i) {
        queue.post([&, i]() noexcept {
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // The result of the last job queued means that every job before has ended.
    auto last = queue.submit([&]() noexcept -> JobResult {
        if (order.size() != kJobs) {
            return support::unexpected(IoError(0, "ran before the jobs queued earlier"));
        }
        return {};
    });
    const JobResult result = last.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), std::size_t{kJobs});
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(WorkQueue, SeveralThreadsRunJobsAtTheSameTime) {
    constexpr std::size_t kThreads = 4;
    WorkQueue queue(kThreads);
    ASSERT_EQ(queue.thread_count(), kThreads);
    // Each job waits until all of them have started: that ends only when
    // every thread runs one.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    std::vector<std::future<JobResult>> results;
    for (std::size_t i = 0; i < kThreads; ++i) {
        results.push_back(queue.submit([&]() noexcept -> JobResult {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return started == kThreads; })) {
                return support::unexpected(IoError(0, "the jobs did not run at the same time"));
            }
            return {};
        }));
    }
    for (auto& result : results) {
        const JobResult r = result.get();
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
}

// Jobs queued from several threads at once, on each kind of queue: every job
// runs exactly once, and each result goes to the job's own submitter.
TEST(WorkQueue, EveryJobRunsOnceAndItsResultReachesItsSubmitter) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        constexpr int kSubmitters = 4;
        constexpr int kJobsEach = 500;
        std::array<std::atomic<int>, kSubmitters * kJobsEach> runs{};
        std::array<int, kSubmitters> wrong{};
        {
            WorkQueue queue(threads);
            ASSERT_EQ(queue.thread_count(), threads);
            std::vector<std::thread> submitters;
            for (int s = 0; s < kSubmitters; ++s) {
                submitters.emplace_back([&, s] {
                    std::vector<std::future<JobResult>> results;
                    for (int j = 0; j < kJobsEach; ++j) {
                        const int id = s * kJobsEach + j;
                        results.push_back(queue.submit([&runs, id]() noexcept -> JobResult {
                            runs[static_cast<std::size_t>(id)].fetch_add(1);
                            if (id % 3 == 0) {
                                return support::unexpected(IoError(id, "job " + std::to_string(id)));
                            }
                            return {};
                        }));
                        queue.post([&runs, id]() noexcept { runs[static_cast<std::size_t>(id)].fetch_add(1); });
                    }
                    for (int j = 0; j < kJobsEach; ++j) {
                        const int id = s * kJobsEach + j;
                        auto& result = results[static_cast<std::size_t>(j)];
                        if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
                            ++wrong[static_cast<std::size_t>(s)];
                            continue;
                        }
                        const JobResult r = result.get();
                        const bool as_expected = id % 3 == 0 ? !r.has_value() && r.error().code() == id &&
                                                                   r.error().message() == "job " + std::to_string(id)
                                                             : r.has_value();
                        wrong[static_cast<std::size_t>(s)] += as_expected ? 0 : 1;
                    }
                });
            }
            for (std::thread& t : submitters) {
                t.join();
            }
        }
        for (int s = 0; s < kSubmitters; ++s) {
            EXPECT_EQ(wrong[static_cast<std::size_t>(s)], 0) << "submitter " << s;
        }
        for (std::size_t id = 0; id < runs.size(); ++id) {
            ASSERT_EQ(runs[id].load(), 2) << "job " << id;
        }
    }
}

TEST(WorkQueue, WithoutThreadsEachJobRunsInItsCaller) {
    WorkQueue queue(0);
    EXPECT_EQ(queue.thread_count(), 0u);
    std::thread::id ran_on;
    bool ran = false;
    queue.post([&]() noexcept {
        ran_on = std::this_thread::get_id();
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    auto result = queue.submit([]() noexcept -> JobResult { return support::unexpected(IoError(5)); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const JobResult r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), 5);
}

// The queue is destroyed while its threads are held up with jobs queued
// behind them, one of which queues more: all of them run before the
// destructor returns.
TEST(WorkQueue, DestructionRunsEverythingQueued) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        constexpr int kQueued = 200;
        constexpr int kChain = 20;
        Gate gate;
        std::atomic<int> gates_passed{0};
        std::atomic<int> ran{0};
        auto queue = std::make_unique<WorkQueue>(threads);
        WorkQueue* const q = queue.get();
        for (std::size_t t = 0; t < threads; ++t) {
            q->post([&]() noexcept {
                if (gate.wait()) {
                    gates_passed.fetch_add(1);
                }
            });
        }
        for (int i = 0; i < kQueued; ++i) {
            q->post([&]() noexcept { ran.fetch_add(1); });
        }
        // A chain of jobs, each queued by the one before while the queue ends.
        struct Link {
            static void post(WorkQueue* queue, std::atomic<int>* count, int left) {
                queue->post([queue, count, left]() noexcept {
                    count->fetch_add(1);
                    if (left > 1) {
                        post(queue, count, left - 1);
                    }
                });
            }
        };
        Link::post(q, &ran, kChain);

        std::thread destroyer([&] { queue.reset(); });
        // Gives the destructor time to start waiting, so that the queued jobs
        // meet a queue that is ending; they must run all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
        destroyer.join();
        EXPECT_EQ(gates_passed.load(), static_cast<int>(threads));
        EXPECT_EQ(ran.load(), kQueued + kChain);
    }
}

}  // namespace
