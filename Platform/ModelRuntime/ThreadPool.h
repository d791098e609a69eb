#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ModelRuntime {

// A fixed set of worker threads for the runtime's data-parallel loops. The calling thread takes
// part in every loop; loops from several callers run one after another.
//
// A loop ends when its last chunk is done, not when every worker has looked at it: a worker that
// wakes late finds nothing left and goes back to sleep without holding anyone up. Idle workers
// spin for a short while (decode runs a few hundred short loops per token) and then sleep on a
// futex, so a busy machine does not lose cores to threads waiting for work.
class ThreadPool {
public:
    explicit ThreadPool(int threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The cores this process may run on (its CPU affinity), capped by QUILLMOOR_RUNTIME_THREADS.
    static int availableCores();

    int size() const { return threadCount; }

    // Calls body(begin, end) on disjoint ranges that cover [0, count), in chunks of at least
    // `grain` items, spread over the pool. Exceptions must not escape `body`.
    void parallelFor(int count, int grain, const std::function<void(int, int)>& body);

private:
    void workerLoop();
    // Claims and runs chunks of loop `loop` until none is left.
    void runChunks(std::uint32_t loop);

    int threadCount;
    std::vector<std::thread> workers;
    std::mutex callerMutex;

    // The loop number in the high half, the next unclaimed item in the low half: a chunk is
    // claimed only while the loop it belongs to is still the current one.
    std::atomic<std::uint64_t> cursor{0};
    std::atomic<const std::function<void(int, int)>*> job{nullptr};
    std::atomic<int> jobCount{0};
    std::atomic<int> jobGrain{1};
    // Items of the current loop not yet finished; the caller returns when it reaches zero.
    std::atomic<int> remaining{0};
    // Bumped to wake workers for a new loop (or to stop).
    std::atomic<std::uint32_t> posted{0};
    std::atomic<bool> stopping{false};
};

}  // namespace ModelRuntime
