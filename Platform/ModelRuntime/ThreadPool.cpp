#include "Platform/ModelRuntime/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMOOR_PAUSE() _mm_pause()
#else
#define QUILLMOOR_PAUSE() std::this_thread::yield()
#endif

namespace ModelRuntime {

namespace {
// Decode issues a few hundred short loops per token; workers spin this long before sleeping so
// the next loop does not pay for a wake-up.
constexpr int spinIterations = 2000;
}  // namespace

ThreadPool::ThreadPool(int count) : threadCount(std::max(1, count))
{
    for (int i = 1; i < threadCount; ++i)
        workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(stateMutex);
        stopping = true;
        generation.fetch_add(1);
    }
    wake.notify_all();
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

void ThreadPool::runChunks()
{
    const int count = jobCount;
    const int grain = jobGrain;
    for (;;) {
        const int begin = nextItem.fetch_add(grain);
        if (begin >= count)
            break;
        (*job)(begin, std::min(count, begin + grain));
    }
}

void ThreadPool::workerLoop()
{
    unsigned seen = 0;  // the generation at construction: a job posted before this thread starts still counts
    for (;;) {
        int spins = 0;
        while (generation.load(std::memory_order_acquire) == seen && spins < spinIterations) {
            QUILLMOOR_PAUSE();
            ++spins;
        }
        if (generation.load(std::memory_order_acquire) == seen) {
            std::unique_lock lock(stateMutex);
            wake.wait(lock, [&] { return generation.load() != seen; });
        }
        seen = generation.load();
        if (stopping.load())
            return;
        if (job)
            runChunks();
        if (busyWorkers.fetch_sub(1) == 1) {
            std::lock_guard lock(stateMutex);
            finished.notify_one();
        }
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
    {
        std::lock_guard lock(stateMutex);
        job = &body;
        jobCount = count;
        jobGrain = chunk;
        nextItem.store(0);
        busyWorkers.store(threadCount - 1);
        generation.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();
    runChunks();
    // Wait for every worker to leave the job before it goes out of scope.
    int spins = 0;
    while (busyWorkers.load(std::memory_order_acquire) != 0 && spins < spinIterations) {
        QUILLMOOR_PAUSE();
        ++spins;
    }
    if (busyWorkers.load() != 0) {
        std::unique_lock lock(stateMutex);
        finished.wait(lock, [&] { return busyWorkers.load() == 0; });
    }
    job = nullptr;
}

}  // namespace ModelRuntime
