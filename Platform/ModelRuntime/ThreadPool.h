#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ModelRuntime {

// A fixed set of worker threads for the runtime's data-parallel loops. The calling thread takes
// part in every loop; loops from several callers run one after another.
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
    void runChunks();

    int threadCount;
    std::vector<std::thread> workers;
    std::mutex callerMutex;
    std::mutex stateMutex;
    std::condition_variable wake;
    std::condition_variable finished;
    const std::function<void(int, int)>* job = nullptr;
    int jobCount = 0;
    int jobGrain = 1;
    std::atomic<int> nextItem{0};
    std::atomic<int> busyWorkers{0};
    std::atomic<unsigned> generation{0};
    std::atomic<bool> stopping{false};
};

}  // namespace ModelRuntime
