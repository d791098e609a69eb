#include "Support/AwaitOutcome.h"

#include "BrisfellCore/BlockingCalls.h"
#include "BrisfellCore/Deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <vector>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct RaceTimeout : std::runtime_error {
    RaceTimeout() : std::runtime_error("deadline") {}
};
struct OperationFailure : std::runtime_error {
    OperationFailure() : std::runtime_error("operation failed") {}
};

TEST(Deadline, OperationFinishingFirstGivesItsValueWithoutWaitingForTheTimer)
{
    QElapsedTimer clock;
    clock.start();
    const Outcome<int> outcome = awaitOutcome(Deadline::run(2.0, RaceTimeout(), [] {
        std::this_thread::sleep_for(50ms);
        return 42;
    }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.value, 42);
    // The caller resumed on the operation's answer, long before the 2-second timer ends.
    EXPECT_LT(clock.elapsed(), 1500);
}

TEST(Deadline, SlowOperationTimesOutAndStillRunsToItsEnd)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const Outcome<QString> outcome = awaitOutcome(Deadline::run(0.1, RaceTimeout(), [finished] {
        std::this_thread::sleep_for(600ms);
        *finished = true;
        return QStringLiteral("late");
    }));
    EXPECT_FALSE(outcome.value);
    EXPECT_TRUE(errorAs<RaceTimeout>(outcome.error));
    EXPECT_FALSE(*finished) << "the timeout came only after the operation had ended";
    // Nobody cancelled the loser: it runs to its end, and its value goes nowhere.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished->load(); }, 5000));
}

TEST(Deadline, OperationFailingAtOncePassesItsOwnError)
{
    const Outcome<int> outcome = awaitOutcome(Deadline::run(2.0, RaceTimeout(), []() -> int { throw OperationFailure(); }));
    EXPECT_TRUE(errorAs<OperationFailure>(outcome.error));
    EXPECT_FALSE(errorAs<RaceTimeout>(outcome.error));
}

TEST(Deadline, VoidOperationsRaceTheSameWay)
{
    const Outcome<void> done = awaitOutcome(Deadline::run(2.0, RaceTimeout(), [] {}));
    EXPECT_TRUE(done.finished);
    EXPECT_FALSE(done.error);

    const Outcome<void> late = awaitOutcome(Deadline::run(0.05, RaceTimeout(), [] { std::this_thread::sleep_for(300ms); }));
    EXPECT_FALSE(late.finished);
    EXPECT_TRUE(errorAs<RaceTimeout>(late.error));
}

// Holds `count` threads of a pool until released.
struct PoolBlockers {
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

    PoolBlockers(QThreadPool& pool, int count)
    {
        for (int i = 0; i < count; ++i)
            pool.start([release = release, running = running] {
                ++*running;
                while (!*release)
                    std::this_thread::sleep_for(5ms);
                --*running;
            });
        EXPECT_TRUE(QTest::qWaitFor([&] { return running->load() == count; }, 5000));
    }
    ~PoolBlockers() { *release = true; }
};

TEST(Deadline, RacesNeverWaitForTheGlobalPool)
{
    // Image analysis may hold every thread of the global pool; a race neither needs one for its
    // operation nor for its timer.
    const PoolBlockers blockers(*QThreadPool::globalInstance(), QThreadPool::globalInstance()->maxThreadCount());
    const Outcome<int> answered = awaitOutcome(Deadline::run(2.0, RaceTimeout(), [] { return 1; }));
    EXPECT_EQ(answered.value, 1);
    const Outcome<int> late = awaitOutcome(Deadline::run(0.1, RaceTimeout(), [] {
        std::this_thread::sleep_for(400ms);
        return 2;
    }));
    EXPECT_TRUE(errorAs<RaceTimeout>(late.error));
}

TEST(Deadline, TimerFiresWhileEveryBlockingThreadIsHeldAndTheStaleOperationNeverRuns)
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        // Hung model calls hold every thread for blocking calls.
        const PoolBlockers blockers(BlockingCalls::pool(), BlockingCalls::maximumThreads);
        const Outcome<int> outcome = awaitOutcome(Deadline::run(0.1, RaceTimeout(), [ran] {
            *ran = true;
            return 1;
        }));
        EXPECT_TRUE(errorAs<RaceTimeout>(outcome.error));
    }
    // Once a thread is free, the queued operation finds its race lost and does not start.
    EXPECT_TRUE(QTest::qWaitFor([] { return BlockingCalls::pool().activeThreadCount() == 0; }, 5000));
    EXPECT_FALSE(*ran);
}

QCoro::Task<int> countOutcomes(int races, std::atomic<int>* values, std::atomic<int>* timeouts)
{
    for (int i = 0; i < races; ++i) {
        // Operation and timer end at nearly the same moment, so either may win; exactly one
        // of them must resume the caller.
        auto operation = [i] {
            std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 5) * 50));
            return i;
        };
        try {
            const int value = co_await Deadline::run(0.001, RaceTimeout(), std::move(operation));
            EXPECT_EQ(value, i);
            ++*values;
        } catch (const RaceTimeout&) {
            ++*timeouts;
        }
    }
    co_return races;
}

TEST(Deadline, CloseFinishesResumeTheCallerExactlyOnce)
{
    std::atomic<int> values{0};
    std::atomic<int> timeouts{0};
    const int races = QCoro::waitFor(countOutcomes(200, &values, &timeouts));
    EXPECT_EQ(values + timeouts, races);
}

// Awaits a race from a coroutine and records the thread it resumes on.
QCoro::Task<> awaitRaceRecordingThread(QThread** resumedOn, QEventLoop* loop)
{
    // Named outside the co_await: GCC 12 destroys a lambda written inside a co_await expression twice.
    auto operation = [] {
        std::this_thread::sleep_for(20ms);
        return 7;
    };
    co_await Deadline::run(2.0, RaceTimeout(), std::move(operation));
    *resumedOn = QThread::currentThread();
    loop->quit();
}

TEST(Deadline, CallerResumesOnTheThreadWhereItAwaited)
{
    QThread worker;
    worker.start();
    QThread* resumedOn = nullptr;
    QThread* startedOn = nullptr;
    QObject context;
    context.moveToThread(&worker);
    std::atomic<bool> done{false};
    QMetaObject::invokeMethod(&context, [&] {
        startedOn = QThread::currentThread();
        QEventLoop loop;
        awaitRaceRecordingThread(&resumedOn, &loop);
        loop.exec();
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    worker.quit();
    worker.wait();
    EXPECT_EQ(startedOn, &worker);
    EXPECT_EQ(resumedOn, &worker);
}

TEST(Deadline, AbandonedCallerLeavesBothSidesRunning)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        // The task handle goes away at once; nothing is cancelled and nothing crashes when
        // either side settles later.
        auto task = Deadline::run(0.05, RaceTimeout(), [finished] {
            std::this_thread::sleep_for(200ms);
            *finished = true;
            return 1;
        });
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished->load(); }, 5000));
    QTest::qWait(50);
}

TEST(Deadline, DeadlinesNoCallerCouldMeanAreRefusedAtTheCall)
{
    const double refused[] = {-1.0, -1e-9, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                              Deadline::longestDeadlineSeconds + 1, 1e9};
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (const double seconds : refused)
        EXPECT_THROW(Deadline::run(seconds, RaceTimeout(), [ran] { ++*ran; }), std::invalid_argument) << seconds;
    QTest::qWait(20);
    EXPECT_EQ(*ran, 0) << "a refused race started its operation";

    // The bounds themselves are deadlines: none at all, and the longest.
    EXPECT_TRUE(errorAs<RaceTimeout>(awaitOutcome(Deadline::run(0.0, RaceTimeout(), [] {
                                         std::this_thread::sleep_for(200ms);
                                     })).error));
    EXPECT_EQ(awaitOutcome(Deadline::run(Deadline::longestDeadlineSeconds, RaceTimeout(), [] { return 3; })).value, 3);
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Runs `batches` batches of `perBatch` races at once, each answering at once under a long
// deadline whose timer is still pending when the race ends.
QCoro::Task<int> runQuickRaces(int batches, int perBatch)
{
    int answered = 0;
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<QCoro::Task<int>> races;
        for (int i = 0; i < perBatch; ++i)
            races.push_back(Deadline::run(60.0, RaceTimeout(), [i] { return i; }));
        for (QCoro::Task<int>& race : races)
            answered += (co_await race >= 0) ? 1 : 0;
    }
    co_return answered;
}

TEST(Deadline, ThousandsOfRacesLeaveTheThreadCountWhereItWas)
{
    constexpr int perBatch = 16;
    // Apart from the one timer thread, races only ever use the threads for blocking calls,
    // which that pool keeps below its bound and reuses.
    const int before = threadCount();
    EXPECT_EQ(QCoro::waitFor(runQuickRaces(200, perBatch)), 200 * perBatch);
    // Every timer is still pending (a minute), and none holds a thread of its own.
    EXPECT_LE(threadCount(), before + 1 + BlockingCalls::maximumThreads);
    const int afterThousands = threadCount();
    EXPECT_EQ(QCoro::waitFor(runQuickRaces(200, perBatch)), 200 * perBatch);
    EXPECT_LE(threadCount(), std::max(afterThousands, before + 1 + BlockingCalls::maximumThreads));
}

TEST(Deadline, AStopEndsTheWaitAtOnceAndTheOperationStillRunsToItsEnd)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::stop_source source;
    QTimer::singleShot(30, [&] { source.request_stop(); });
    const Outcome<int> outcome = awaitOutcome(Deadline::run(
        10.0, RaceTimeout(),
        [finished] {
            std::this_thread::sleep_for(400ms);
            *finished = true;
            return 1;
        },
        source.get_token()));
    EXPECT_TRUE(errorAs<CancellationError>(outcome.error));
    EXPECT_FALSE(*finished) << "the stop waited for the operation";
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished->load(); }, 5000));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(errorAs<CancellationError>(
        awaitOutcome(Deadline::run(10.0, RaceTimeout(), [] { return 2; }, stopped.get_token())).error));
}

}  // namespace
