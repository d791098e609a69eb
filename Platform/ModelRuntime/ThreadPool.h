#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ModelRuntime {

// A fixed set of worker threads for the runtime's data-parallel loops. The calling thread takes
// part in every loop; loops from several callers run one after another.
//
// Each thread owns one contiguous share of a loop and takes it front to back in small chunks, so
// a product streams its weights in address order (what the hardware prefetchers follow); a thread
// that runs out takes chunks from the back of another's share, so the loop ends within one small
// chunk of the last thread finishing. A loop ends when its last chunk is done, not when every
// worker has looked at it: a worker that wakes late finds its share taken by the others. Idle
// workers spin for a short while (decode runs a few hundred short loops per token) and then sleep
// on a futex, so a busy machine does not lose cores to threads waiting for work.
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
    // One thread's share of the current loop: the front and end of its chunks left, packed so
    // that one compare-and-swap claims a chunk from either side.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> state{0};
    };

    void workerLoop(int share);
    // Claims and runs chunks, from the thread's own share and then from the others', until none
    // is left.
    void runChunks(int share);
    // Claims chunks [firstChunk, endChunk) of `share`, from its front (the owner) or its back;
    // false when it holds none.
    bool claim(int share, bool front, int& firstChunk, int& endChunk);

    int threadCount;
    std::vector<std::thread> workers;
    std::unique_ptr<Share[]> shares;
    std::mutex callerMutex;

    // Written before the shares of a loop are opened and read only after a chunk of it is
    // claimed, so they always belong to the claimed chunk's loop.
    std::atomic<const std::function<void(int, int)>*> job{nullptr};
    std::atomic<int> jobCount{0};
    std::atomic<int> jobChunk{1};
    // Items of the current loop not yet finished; the caller returns when it reaches zero.
    std::atomic<int> remaining{0};
    // Bumped to wake workers for a new loop (or to stop).
    std::atomic<std::uint32_t> posted{0};
    std::atomic<bool> stopping{false};
};

}  // namespace ModelRuntime
