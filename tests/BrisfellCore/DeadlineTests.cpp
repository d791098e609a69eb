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

// Waits until another thread sets the flag; false after `longest`.
bool waitForFlag(const std::atomic<bool>& flag, std::chrono::milliseconds longest = 60s)
{
    const auto end = std::chrono::steady_clock::now() + longest;
    while (!flag && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return flag;
}

// An operation that holds until the test releases it, so that a timer or a stop wins the race
// whatever the machine's load. `started` tells that it began (a race already lost while it
// waited for a thread never starts it); `finished` that it ran to its end.
struct Gate {
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    template <typename T>
    auto holding(T value) const
    {
        return [started = started, release = release, finished = finished, value] {
            *started = true;
            waitForFlag(*release);
            *finished = true;
            return value;
        };
    }
    auto holdingVoid() const
    {
        return [operation = holding(0)] { operation(); };
    }
    void open() const { *release = true; }
};

TEST(Deadline, OperationFinishingFirstGivesItsValueWithoutWaitingForTheTimer)
{
    QElapsedTimer clock;
    clock.start();
    const Outcome<int> outcome = awaitOutcome(Deadline::run(60.0, RaceTimeout(), [] {
        std::this_thread::sleep_for(50ms);
        return 42;
    }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.value, 42);
    // The caller resumed on the operation's answer, long before the one-minute timer ends.
    EXPECT_LT(clock.elapsed(), 30'000);
}

TEST(Deadline, SlowOperationTimesOutAndStillRunsToItsEnd)
{
    // On a busy machine the timer may end the race before a thread takes the operation up, and
    // then it rightly never starts; such a race is run again, since it shows nothing here.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const Gate gate;
        const Outcome<QString> outcome =
            awaitOutcome(Deadline::run(0.1, RaceTimeout(), gate.holding(QStringLiteral("late"))));
        EXPECT_FALSE(outcome.value);
        EXPECT_TRUE(errorAs<RaceTimeout>(outcome.error));
        EXPECT_FALSE(*gate.finished) << "the timeout waited for the operation";
        gate.open();
        EXPECT_TRUE(QTest::qWaitFor([] { return BlockingCalls::pool().activeThreadCount() == 0; }, 60'000));
        if (!*gate.started)
            continue;
        // Nobody cancelled the loser: it ran to its end, and its value went nowhere.
        EXPECT_TRUE(*gate.finished);
        return;
    }
    FAIL() << "no operation ever started before its deadline";
}

TEST(Deadline, OperationFailingAtOncePassesItsOwnError)
{
    const Outcome<int> outcome = awaitOutcome(Deadline::run(2.0, RaceTimeout(), []() -> int { throw OperationFailure(); }));
    EXPECT_TRUE(errorAs<OperationFailure>(outcome.error));
    EXPECT_FALSE(errorAs<RaceTimeout>(outcome.error));
}

TEST(Deadline, VoidOperationsRaceTheSameWay)
{
    const Outcome<void> done = awaitOutcome(Deadline::run(60.0, RaceTimeout(), [] {}));
    EXPECT_TRUE(done.finished);
    EXPECT_FALSE(done.error);

    const Gate gate;
    const Outcome<void> late = awaitOutcome(Deadline::run(0.05, RaceTimeout(), gate.holdingVoid()));
    EXPECT_FALSE(late.finished);
    EXPECT_TRUE(errorAs<RaceTimeout>(late.error));
    gate.open();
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
    const Outcome<int> answered = awaitOutcome(Deadline::run(60.0, RaceTimeout(), [] { return 1; }));
    EXPECT_EQ(answered.value, 1);
    const Gate gate;
    const Outcome<int> late = awaitOutcome(Deadline::run(0.1, RaceTimeout(), gate.holding(2)));
    EXPECT_TRUE(errorAs<RaceTimeout>(late.error));
    gate.open();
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
QCoro::Task<> awaitRaceRecordingThread(std::shared_ptr<std::atomic<bool>> answer, QThread** resumedOn, bool* ended,
                                       QEventLoop* loop)
{
    // The operation answers only once the caller is suspended, so the caller can only go on
    // through the resumption under test. The deadline is far beyond any wait here.
    // Named outside the co_await: GCC 12 destroys a lambda written inside a co_await expression twice.
    auto operation = [answer] {
        waitForFlag(*answer);
        return 7;
    };
    try {
        co_await Deadline::run(Deadline::longestDeadlineSeconds, RaceTimeout(), std::move(operation));
        *resumedOn = QThread::currentThread();
    } catch (...) {
    }
    *ended = true;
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
    auto answer = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(&context, [&] {
        startedOn = QThread::currentThread();
        QEventLoop loop;
        bool ended = false;
        QCoro::Task<> awaiting = awaitRaceRecordingThread(answer, &resumedOn, &ended, &loop);
        *answer = true;
        // The coroutine quits the loop when it ends; a quit before exec() would be lost.
        if (!ended)
            loop.exec();
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 60'000);
    *answer = true;
    worker.quit();
    worker.wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(startedOn, &worker);
    EXPECT_EQ(resumedOn, &worker);
}

TEST(Deadline, AbandonedCallerLeavesBothSidesRunning)
{
    // The task handle goes away at once; nothing is cancelled and nothing crashes when either
    // side settles later. The operation holds until the other side has settled, so a busy
    // machine cannot change the order.
    const Gate gate;
    std::stop_source source;
    {
        auto task = Deadline::run(Deadline::longestDeadlineSeconds, RaceTimeout(), gate.holding(1), source.get_token());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.started->load(); }, 60'000));
    source.request_stop();  // the stop settles the race with nobody waiting
    EXPECT_FALSE(*gate.finished);
    gate.open();  // and the operation ends later, its value going nowhere
    EXPECT_TRUE(QTest::qWaitFor([&] { return gate.finished->load(); }, 60'000));

    // A timer that settles with nobody waiting.
    {
        auto task = Deadline::run(0.0, RaceTimeout(), [] { return 2; });
    }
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
    // The operation cannot end before the test lets it, so the outcome shows whether the stop
    // waited for it; the stop comes once the operation runs, never before.
    const Gate gate;
    std::stop_source source;
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        if (*gate.started)
            source.request_stop();
    });
    stopper.start(1);
    const Outcome<int> outcome = awaitOutcome(
        Deadline::run(Deadline::longestDeadlineSeconds, RaceTimeout(), gate.holding(1), source.get_token()));
    stopper.stop();
    EXPECT_TRUE(errorAs<CancellationError>(outcome.error));
    EXPECT_FALSE(*gate.finished) << "the stop waited for the operation";
    gate.open();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gate.finished->load(); }, 60'000)) << "the operation was cut short";

    // A caller stopped before the call is answered by the stop, and its operation never runs.
    std::stop_source stopped;
    stopped.request_stop();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(errorAs<CancellationError>(awaitOutcome(Deadline::run(
                                                            10.0, RaceTimeout(),
                                                            [ran] {
                                                                *ran = true;
                                                                return 2;
                                                            },
                                                            stopped.get_token()))
                                               .error));
    EXPECT_TRUE(QTest::qWaitFor([] { return BlockingCalls::pool().activeThreadCount() == 0; }, 60'000));
    EXPECT_FALSE(*ran);
}

}  // namespace
