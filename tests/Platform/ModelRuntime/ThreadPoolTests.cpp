#include "Platform/ModelRuntime/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace ModelRuntime;

namespace {

// Runs one loop and checks that its ranges cover [0, count) exactly once, each at least `grain`
// long except the one that ends the loop.
void expectEveryItemOnce(ThreadPool& pool, int count, int grain, std::chrono::microseconds delayPerItem = {})
{
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
    std::mutex rangesMutex;
    std::vector<std::pair<int, int>> ranges;
    pool.parallelFor(count, grain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i)
            seen[std::size_t(i)].fetch_add(1);
        if (delayPerItem.count() > 0)
            std::this_thread::sleep_for(delayPerItem * (end - begin));
        std::lock_guard lock(rangesMutex);
        ranges.emplace_back(begin, end);
    });
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(seen[std::size_t(i)].load(), 1) << "item " << i << " of " << count;
    for (const auto& [begin, end] : ranges) {
        EXPECT_LT(begin, end);
        if (end != count) {
            EXPECT_GE(end - begin, grain) << begin << ".." << end;
        }
    }
}

}  // namespace

TEST(ThreadPool, loopsCoverEveryItemOnceInChunksOfAtLeastTheGrain)
{
    struct Case {
        int threads, count, grain;
    };
    const Case cases[] = {
        {1, 100, 1},      // no workers: the caller runs it all
        {3, 1, 1},        // fewer items than threads
        {3, 5, 1},        // fewer chunks than shares: some shares start empty
        {4, 1000, 1},     // many chunks per share, owners take runs, others steal
        {4, 1001, 32},    // a last chunk shorter than the grain
        {8, 49155, 32},   // an output head's rows
        {2, 64, 64},      // one chunk: runs on the caller
        {3, 100000, 7},   // more items than shares hold chunks of the grain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items, grain " << c.grain);
        ThreadPool pool(c.threads);
        for (int round = 0; round < 3; ++round)
            expectEveryItemOnce(pool, c.count, c.grain);
    }
}

TEST(ThreadPool, busyThreadsTakeOverTheShareOfASlowOne)
{
    // The caller's own chunks are slow; the workers finish theirs and take from its share, so the
    // loop still covers everything once and ends well before the caller alone would.
    ThreadPool pool(4);
    std::atomic<int> done{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<int> itemsOnCaller{0};
    pool.parallelFor(400, 1, [&](int begin, int end) {
        if (std::this_thread::get_id() == caller) {
            itemsOnCaller += end - begin;
            std::this_thread::sleep_for(std::chrono::milliseconds(2) * (end - begin));
        }
        done += end - begin;
    });
    EXPECT_EQ(done.load(), 400);
    // Without stealing the caller would run its whole quarter (100 items).
    EXPECT_LT(itemsOnCaller.load(), 100);
}

TEST(ThreadPool, loopsFromSeveralCallersRunOneAfterAnother)
{
    ThreadPool pool(3);
    std::vector<std::thread> callers;
    std::atomic<bool> failed{false};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const int count = 50 + 37 * t + round;
                std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
                pool.parallelFor(count, 3, [&](int begin, int end) {
                    for (int i = begin; i < end; ++i)
                        seen[std::size_t(i)].fetch_add(1);
                });
                for (const auto& value : seen)
                    if (value.load() != 1)
                        failed = true;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_FALSE(failed.load());
}

TEST(ThreadPool, workersThatFellAsleepStillJoinLaterLoops)
{
    // Longer than the spin time, so the workers sleep on the futex between the loops.
    ThreadPool pool(4);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::mutex threadsMutex;
        std::vector<std::thread::id> threads;
        // Long enough for a worker to wake even on a loaded machine.
        pool.parallelFor(256, 1, [&](int begin, int end) {
            std::this_thread::sleep_for(std::chrono::microseconds(500) * (end - begin));
            std::lock_guard lock(threadsMutex);
            if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
                threads.push_back(std::this_thread::get_id());
        });
        EXPECT_GT(threads.size(), 1u) << "round " << round;
    }
}
