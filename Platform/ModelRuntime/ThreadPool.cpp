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

constexpr std::uint64_t closedItem = 0xffffffffu;

}  // namespace

ThreadPool::ThreadPool(int count) : threadCount(std::max(1, count))
{
    for (int i = 1; i < threadCount; ++i)
        workers.emplace_back([this] { workerLoop(); });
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

void ThreadPool::runChunks(std::uint32_t loop)
{
    for (;;) {
        std::uint64_t current = cursor.load(std::memory_order_acquire);
        if (std::uint32_t(current >> 32) != loop)
            return;
        const std::uint64_t item = current & 0xffffffffu;
        // Read after the cursor: if they already belong to a later loop, the claim below fails.
        const int count = jobCount.load(std::memory_order_acquire);
        const int grain = jobGrain.load(std::memory_order_acquire);
        if (item >= std::uint64_t(count))
            return;
        if (!cursor.compare_exchange_weak(current, current + std::uint64_t(grain), std::memory_order_acq_rel))
            continue;
        // The claimed chunk keeps the loop (and its body) alive until it is counted as done.
        const int begin = int(item);
        const int end = std::min(count, begin + grain);
        (*job.load(std::memory_order_acquire))(begin, end);
        if (remaining.fetch_sub(end - begin, std::memory_order_acq_rel) == end - begin)
            remaining.notify_all();
    }
}

void ThreadPool::workerLoop()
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
        runChunks(std::uint32_t(cursor.load(std::memory_order_acquire) >> 32));
    }
}

void ThreadPool::parallelFor(int count, int grain, const std::function<void(int, int)>& body)
{
    if (count <= 0)
        return;
    grain = std::max(1, grain);
    // Several chunks per thread even out uneven cores; never split below the grain.
    const int chunks = std::max(1, std::min(threadCount * 4, (count + grain - 1) / grain));
    const int chunk = std::max(grain, (count + chunks - 1) / chunks);
    if (threadCount == 1 || chunk >= count) {
        body(0, count);
        return;
    }
    std::lock_guard callerLock(callerMutex);
    const std::uint32_t loop = std::uint32_t(cursor.load() >> 32) + 1;
    // Close the previous loop's cursor before its fields change, so a late worker that reads
    // the new fields cannot claim from the old loop.
    cursor.store((std::uint64_t(loop) << 32) | closedItem, std::memory_order_seq_cst);
    job.store(&body, std::memory_order_release);
    jobCount.store(count, std::memory_order_release);
    jobGrain.store(chunk, std::memory_order_release);
    remaining.store(count, std::memory_order_release);
    cursor.store(std::uint64_t(loop) << 32, std::memory_order_seq_cst);
    posted.fetch_add(1, std::memory_order_release);
    posted.notify_all();
    runChunks(loop);
    // Other threads may still be inside their last chunks.
    if (!spinUntil([&] { return remaining.load(std::memory_order_acquire) == 0; })) {
        for (int left = remaining.load(std::memory_order_acquire); left != 0; left = remaining.load(std::memory_order_acquire))
            remaining.wait(left, std::memory_order_acquire);
    }
}

}  // namespace ModelRuntime
