#include "Platform/ModelRuntime/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMOOR_PAUSE() _mm_pause()
#else
#define QUILLMOOR_PAUSE() std::this_thread::yield()
#endif

namespace ModelRuntime {

namespace {

// How long an idle worker (or a caller waiting for others' chunks) spins before it sleeps:
// longer than the gap between two loops of a decode step, short enough that idle threads give
// their cores back quickly.
constexpr auto spinTime = std::chrono::microseconds(300);

// Spins until `done()` holds or the spin time is over; true when it holds.
template <typename Condition>
bool spinUntil(Condition done)
{
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done())
                return true;
            QUILLMOOR_PAUSE();
        }
        if (std::chrono::steady_clock::now() > deadline)
            return done();
    }
}

// A share's state: the front of its chunks left in the high half, the end in the low half.
constexpr std::uint64_t pack(std::uint32_t front, std::uint32_t back)
{
    return (std::uint64_t(front) << 32) | back;
}

// Chunks per thread when the grain allows: small enough that the last thread to finish is at
// most one short chunk behind, large enough that claiming one costs nothing next to running it.
constexpr int chunksPerThread = 64;

}  // namespace

ThreadPool::ThreadPool(int count) : threadCount(std::max(1, count)), shares(new Share[std::size_t(std::max(1, count))])
{
    for (int i = 1; i < threadCount; ++i)
        workers.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    stopping.store(true);
    posted.fetch_add(1);
    posted.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

int ThreadPool::availableCores()
{
    int cores = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = std::max(1, CPU_COUNT(&set));
    else
        cores = std::max(1u, std::thread::hardware_concurrency());
    if (const char* limit = std::getenv("QUILLMOOR_RUNTIME_THREADS")) {
        const int requested = std::atoi(limit);
        if (requested > 0)
            cores = std::min(cores, requested);
    }
    return cores;
}

bool ThreadPool::claim(int share, bool front, int& firstChunk, int& endChunk)
{
    std::atomic<std::uint64_t>& state = shares[std::size_t(share)].state;
    std::uint64_t current = state.load(std::memory_order_acquire);
    for (;;) {
        const std::uint32_t first = std::uint32_t(current >> 32);
        const std::uint32_t end = std::uint32_t(current);
        if (first >= end)
            return false;
        // The owner takes a quarter of what is left (long runs while much is left, single chunks
        // near the end); others take one chunk from the back.
        const std::uint32_t taken = front ? std::max(1u, (end - first) / 4) : 1u;
        // The exchange checks the whole state, so a thread that read it during an earlier loop
        // claims chunks only if the state is (again) exactly what it read: then they are the
        // current loop's, and the acquire pairs with the release that opened them.
        const std::uint64_t next = front ? pack(first + taken, end) : pack(first, end - taken);
        if (state.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            firstChunk = int(front ? first : end - taken);
            endChunk = firstChunk + int(taken);
            return true;
        }
    }
}

void ThreadPool::runChunks(int share)
{
    for (;;) {
        int firstChunk = 0, endChunk = 0;
        bool claimed = claim(share, true, firstChunk, endChunk);
        // Out of its own share, a thread takes from the back of the others'.
        for (int i = 1; !claimed && i < threadCount; ++i)
            claimed = claim((share + i) % threadCount, false, firstChunk, endChunk);
        if (!claimed)
            return;
        const int chunk = jobChunk.load(std::memory_order_relaxed);
        const int count = jobCount.load(std::memory_order_relaxed);
        const int begin = firstChunk * chunk;
        const int end = std::min(count, endChunk * chunk);
        (*job.load(std::memory_order_relaxed))(begin, end);
        if (remaining.fetch_sub(end - begin, std::memory_order_acq_rel) == end - begin)
            remaining.notify_all();
    }
}

void ThreadPool::workerLoop(int share)
{
    std::uint32_t seen = 0;  // a loop posted before this thread starts still counts
    for (;;) {
        if (!spinUntil([&] { return posted.load(std::memory_order_acquire) != seen; })) {
            while (posted.load(std::memory_order_acquire) == seen)
                posted.wait(seen, std::memory_order_acquire);
        }
        seen = posted.load(std::memory_order_acquire);
        if (stopping.load())
            return;
        runChunks(share);
    }
}

void ThreadPool::parallelFor(int count, int grain, const std::function<void(int, int)>& body)
{
    if (count <= 0)
        return;
    grain = std::max(1, grain);
    const int chunk = std::max(grain, (count + threadCount * chunksPerThread - 1) / (threadCount * chunksPerThread));
    if (threadCount == 1 || chunk >= count) {
        body(0, count);
        return;
    }
    const int chunks = (count + chunk - 1) / chunk;
    std::lock_guard callerLock(callerMutex);
    // Every share of the previous loop is empty, so no thread can claim from these until they
    // are opened below, after the loop's fields.
    job.store(&body, std::memory_order_relaxed);
    jobCount.store(count, std::memory_order_relaxed);
    jobChunk.store(chunk, std::memory_order_relaxed);
    remaining.store(count, std::memory_order_relaxed);
    for (int t = 0; t < threadCount; ++t) {
        const auto first = std::uint32_t(std::int64_t(chunks) * t / threadCount);
        const auto end = std::uint32_t(std::int64_t(chunks) * (t + 1) / threadCount);
        shares[std::size_t(t)].state.store(pack(first, end), std::memory_order_release);
    }
    posted.fetch_add(1, std::memory_order_release);
    posted.notify_all();
    runChunks(0);
    // Other threads may still be inside their last chunks.
    if (!spinUntil([&] { return remaining.load(std::memory_order_acquire) == 0; })) {
        for (int left = remaining.load(std::memory_order_acquire); left != 0; left = remaining.load(std::memory_order_acquire))
            remaining.wait(left, std::memory_order_acquire);
    }
}

}  // namespace ModelRuntime
