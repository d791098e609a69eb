/*
 * Tests for AvailabilityCoordinator, run on a scripted system model and a clock the test moves by
 * hand. The first question probes the model and caches the answer: available answers are kept for
 * 60 seconds and unavailable ones for 30. refresh always probes and stores the result, while probe
 * never stores. Platform reasons, including free-text descriptions searched for keywords, map to
 * pipeline errors. An unsupported system counts as not eligible without any read. prewarm sends
 * one bare request only when the model is available and swallows errors and timeouts. The platform
 * is always asked off the caller's thread.
 */
#include "Support/AwaitOutcome.h"
#include "ScriptedSystemLanguageModel.h"

#include "BrisfellCore/AvailabilityCoordinator.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using SystemModel::Availability;
using SystemModel::UnavailableReason;
using State = AvailabilityCoordinator::State;
using Case = BrisfellPipelineError::Case;

// Wraps a payload-free pipeline error case as an unavailable state, so expected states can be
// written in one call.
State unavailable(Case reason)
{
    return State::unavailable(BrisfellPipelineError(reason));
}

// A coordinator on a scripted model with a clock the test moves by hand.
struct CoordinatorFixture {
    // The fixture's fields are shared pointers, so the coordinator's clock lambda and the test
    // both see the same time. advance changes what the coordinator reads on its next call without
    // any real waiting.
    std::shared_ptr<ScriptedSystemLanguageModel> model = std::make_shared<ScriptedSystemLanguageModel>();
    std::shared_ptr<QDateTime> now =
        std::make_shared<QDateTime>(QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC));
    AvailabilityCoordinator coordinator{model, [now = now] { return *now; }};

    void advance(int seconds) { *now = now->addSecs(seconds); }
    // Runs the task to completion and dereferences its value, so it assumes the task finished with
    // a state rather than an error.
    State current() { return *awaitOutcome(coordinator.currentState()).value; }
};

TEST(AvailabilityCoordinator, FreshCoordinatorProbesOnFirstQuestion)
{
    CoordinatorFixture fixture;
    // Before any question, the cache holds unknown, there is no check time, and the model has not
    // been read.
    EXPECT_EQ(fixture.coordinator.cachedState(), State::unknown());
    EXPECT_FALSE(fixture.coordinator.lastChecked());
    EXPECT_EQ(fixture.model->availabilityReads(), 0);

    EXPECT_EQ(fixture.current(), State::available());
    EXPECT_EQ(fixture.model->availabilityReads(), 1);
    EXPECT_EQ(fixture.coordinator.cachedState(), State::available());
    // lastChecked holds the clock's value at the moment of the probe.
    EXPECT_EQ(fixture.coordinator.lastChecked(), *fixture.now);
}

TEST(AvailabilityCoordinator, CacheWindowsEndExactlyAtTheirLength)
{
    struct Window {
        Availability answer;
        int ageSeconds;
        bool probesAgain;
    };
    const Availability off = Availability::unavailable(UnavailableReason::appleIntelligenceNotEnabled);
    // One second short of a cache window reuses the cached state, while the exact window length
    // probes again. For example, an unavailable answer aged 29 s keeps the first state with one
    // read, but at 30 s it reads again and sees modelDownloading.
    const Window cases[] = {
        {Availability::available(), 59, false},
        {Availability::available(), 60, true},
        {off, 29, false},
        {off, 30, true},
    };
    for (const Window& c : cases) {
        CoordinatorFixture fixture;
        fixture.model->setAvailability(c.answer);
        const State first = fixture.current();
        // The platform changes its mind; only a new probe can notice.
        fixture.model->setAvailability(Availability::unavailable(UnavailableReason::modelNotReady));
        fixture.advance(c.ageSeconds);
        const State second = fixture.current();
        SCOPED_TRACE(testing::Message() << "available " << c.answer.isAvailable() << ", age " << c.ageSeconds);
        EXPECT_EQ(fixture.model->availabilityReads(), c.probesAgain ? 2 : 1);
        // A new probe sees the modelNotReady answer set before the advance, which maps to
        // modelDownloading; without a new probe the state is unchanged.
        EXPECT_EQ(second, c.probesAgain ? unavailable(Case::modelDownloading) : first);
        if (c.probesAgain) {
            EXPECT_EQ(fixture.coordinator.lastChecked(), *fixture.now);
        }
    }
}

TEST(AvailabilityCoordinator, RefreshAlwaysProbesAndProbeStoresNothing)
{
    CoordinatorFixture fixture;
    EXPECT_EQ(fixture.current(), State::available());
    fixture.model->setAvailability(Availability::unavailable(UnavailableReason::deviceNotEligible));

    // probe asks the platform and returns the new answer, but the cache still holds available.
    EXPECT_EQ(*awaitOutcome(fixture.coordinator.probe()).value, unavailable(Case::deviceNotEligible));
    EXPECT_EQ(fixture.coordinator.cachedState(), State::available());

    fixture.advance(1);
    // refresh probes even one second after a check, well inside the 60 s window, and stores its
    // answer along with the check time.
    EXPECT_EQ(*awaitOutcome(fixture.coordinator.refresh()).value, unavailable(Case::deviceNotEligible));
    EXPECT_EQ(fixture.coordinator.cachedState(), unavailable(Case::deviceNotEligible));
    EXPECT_EQ(fixture.coordinator.lastChecked(), *fixture.now);
    // Three reads in total: the first question, the probe and the refresh.
    EXPECT_EQ(fixture.model->availabilityReads(), 3);
}

TEST(AvailabilityCoordinator, PlatformReasonsMapToPipelineErrors)
{
    struct Row {
        Availability answer;
        State expected;
    };
    // Builds an "other" answer whose only content is its free-text description, which the
    // coordinator maps by searching the text.
    const auto other = [](const char* description) {
        return Availability::unavailable(UnavailableReason::other, QString::fromUtf8(description));
    };
    // Named reasons map directly. For "other" answers the text is searched regardless of case, so
    // "Assets are DOWNLOADING" gives modelDownloading. Text that matches nothing gives an unknown
    // error holding "availability: " plus the lower-cased description; an empty description leaves
    // just the prefix.
    const Row rows[] = {
        {Availability::available(), State::available()},
        {Availability::unavailable(UnavailableReason::deviceNotEligible), unavailable(Case::deviceNotEligible)},
        {Availability::unavailable(UnavailableReason::appleIntelligenceNotEnabled), unavailable(Case::appleIntelligenceOff)},
        {Availability::unavailable(UnavailableReason::modelNotReady), unavailable(Case::modelDownloading)},
        {other("Feature.NotEnabled"), unavailable(Case::appleIntelligenceOff)},
        // Contains the name of the feature but not "notenabled".
        {other("AppleIntelligence switched off by a profile"), unavailable(Case::appleIntelligenceOff)},
        {other("ModelNotReady(progress: 0.4)"), unavailable(Case::modelDownloading)},
        {other("Assets are DOWNLOADING"), unavailable(Case::modelDownloading)},
        {other("Region is not eligible"), unavailable(Case::deviceNotEligible)},
        // The first word found decides, in the order of the table.
        {other("notEnabled while downloading"), unavailable(Case::appleIntelligenceOff)},
        {other("downloading; not eligible yet"), unavailable(Case::modelDownloading)},
        {other("Battery Saver"), State::unavailable(BrisfellPipelineError::unknown("availability: battery saver"))},
        {other(""), State::unavailable(BrisfellPipelineError::unknown("availability: "))},
    };
    for (const Row& row : rows) {
        ScriptedSystemLanguageModel model;
        model.setAvailability(row.answer);
        // state(model) maps a model's answer directly, with no coordinator or cache involved, and
        // never yields unknown.
        const State state = AvailabilityCoordinator::state(model);
        EXPECT_EQ(state, row.expected) << row.answer.reasonDescription().toStdString();
        EXPECT_NE(state, State::unknown());
    }
}

TEST(AvailabilityCoordinator, UnsupportedSystemIsNotEligibleWithoutAskingTheModel)
{
    CoordinatorFixture fixture;
    // When the system is unsupported, the coordinator answers deviceNotEligible before reading
    // availability, and prewarm makes no session.
    fixture.model->setSupported(false);
    EXPECT_EQ(fixture.current(), unavailable(Case::deviceNotEligible));
    EXPECT_EQ(fixture.model->availabilityReads(), 0);

    EXPECT_TRUE(awaitOutcome(fixture.coordinator.prewarm(2.0)).finished);
    EXPECT_EQ(fixture.model->sessionsMade(), 0);
    EXPECT_TRUE(fixture.model->requests().isEmpty());
}

TEST(AvailabilityCoordinator, LinuxModelGivesDeviceNotEligibleAndNoPrewarm)
{
    // A default-built coordinator probes as deviceNotEligible; the cached state afterwards must
    // have been stored by prewarm, since probe stores nothing.
    AvailabilityCoordinator coordinator;
    EXPECT_EQ(*awaitOutcome(coordinator.probe()).value, unavailable(Case::deviceNotEligible));
    EXPECT_TRUE(awaitOutcome(coordinator.prewarm(2.0)).finished);
    EXPECT_EQ(coordinator.cachedState(), unavailable(Case::deviceNotEligible));
}

TEST(AvailabilityCoordinator, PrewarmSendsOneBareRequestWhenAvailable)
{
    CoordinatorFixture fixture;
    EXPECT_TRUE(awaitOutcome(fixture.coordinator.prewarm(2.0)).finished);
    const auto requests = fixture.model->requests();
    ASSERT_EQ(requests.size(), 1);
    // The warm-up request has only a fixed prompt: no instructions, default options and no schema.
    EXPECT_EQ(requests[0].prompt, "Reply with the single word: ready");
    EXPECT_FALSE(requests[0].instructions);
    EXPECT_EQ(requests[0].options, SystemModel::GenerationOptions{});
    EXPECT_FALSE(requests[0].schema);
    // The pre-warm took the current state, which probed and stored it.
    EXPECT_EQ(fixture.coordinator.cachedState(), State::available());
}

TEST(AvailabilityCoordinator, PrewarmSendsNothingWhenUnavailable)
{
    CoordinatorFixture fixture;
    fixture.model->setAvailability(Availability::unavailable(UnavailableReason::modelNotReady));
    EXPECT_TRUE(awaitOutcome(fixture.coordinator.prewarm(2.0)).finished);
    EXPECT_EQ(fixture.model->sessionsMade(), 0);
    EXPECT_EQ(fixture.coordinator.cachedState(), unavailable(Case::modelDownloading));
}

TEST(AvailabilityCoordinator, PrewarmSwallowsErrorsAndTimeouts)
{
    CoordinatorFixture fixture;
    // Generation throws a rate-limit error, yet prewarm still finishes and reports no error.
    fixture.model->setPlainScript([](const QString&) -> QString {
        throw SystemModel::GenerationError(SystemModel::GenerationError::Kind::rateLimited);
    });
    const Outcome<void> failed = awaitOutcome(fixture.coordinator.prewarm(2.0));
    EXPECT_TRUE(failed.finished);
    EXPECT_FALSE(failed.error);

    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The script takes 500 ms, but prewarm gives up after 0.05 s. qWaitFor then shows the
    // generation still ran to completion, so a timeout ends the wait without stopping the work.
    fixture.model->setPlainScript([finished](const QString&) {
        std::this_thread::sleep_for(500ms);
        *finished = true;
        return QStringLiteral("ready");
    });
    const Outcome<void> late = awaitOutcome(fixture.coordinator.prewarm(0.05));
    EXPECT_TRUE(late.finished);
    EXPECT_FALSE(late.error);
    EXPECT_FALSE(*finished);
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished->load(); }, 5000));
}

TEST(AvailabilityCoordinator, OtherOperationsRunWhileAPrewarmWaits)
{
    CoordinatorFixture fixture;
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The script spins until release is set, holding the pre-warm open for as long as the test
    // needs.
    fixture.model->setPlainScript([release](const QString&) {
        while (!*release)
            std::this_thread::sleep_for(5ms);
        return QStringLiteral("ready");
    });
    auto prewarm = fixture.coordinator.prewarm(10.0);
    // With a 10 s timeout and a blocked script, the pre-warm task stays pending.
    EXPECT_FALSE(prewarm.isReady());
    // The coordinator answers while its pre-warm still waits for the model.
    EXPECT_EQ(*awaitOutcome(fixture.coordinator.refresh()).value, State::available());
    EXPECT_FALSE(prewarm.isReady());
    *release = true;
    EXPECT_TRUE(awaitOutcome(std::move(prewarm)).finished);
}

TEST(AvailabilityCoordinator, ThePlatformIsAskedOffTheCallersThread)
{
    using Asking = std::function<QCoro::Task<State>(AvailabilityCoordinator&)>;
    // Each of the three ways of asking runs against a model whose availability read blocks until
    // released.
    const std::pair<const char*, Asking> operations[] = {
        {"probe", [](AvailabilityCoordinator& coordinator) { return coordinator.probe(); }},
        {"currentState", [](AvailabilityCoordinator& coordinator) { return coordinator.currentState(); }},
        {"refresh", [](AvailabilityCoordinator& coordinator) { return coordinator.refresh(); }},
    };
    for (const auto& [name, ask] : operations) {
        CoordinatorFixture fixture;
        auto askedOn = std::make_shared<std::atomic<QThread*>>(nullptr);
        auto release = std::make_shared<std::atomic<bool>>(false);
        // The hook records the thread the model is called on, then blocks until release is set.
        fixture.model->setOnCall([askedOn, release](const char*) {
            *askedOn = QThread::currentThread();
            while (!*release)
                std::this_thread::sleep_for(2ms);
        });
        // A platform slow to answer leaves the caller free: the task is handed back unfinished.
        QCoro::Task<State> asking = ask(fixture.coordinator);
        EXPECT_FALSE(asking.isReady()) << name;
        *release = true;
        EXPECT_EQ(awaitOutcome(std::move(asking)).value, State::available()) << name;
        EXPECT_NE(askedOn->load(), nullptr) << name;
        // A non-null thread that differs from the test's own thread shows the read ran on another
        // thread.
        EXPECT_NE(askedOn->load(), QThread::currentThread()) << name;
    }
}

TEST(AvailabilityCoordinator, SharedInstanceIsOneForTheProcess)
{
    // shared() returns the same address on every call.
    EXPECT_EQ(&AvailabilityCoordinator::shared(), &AvailabilityCoordinator::shared());
    EXPECT_FALSE(AvailabilityCoordinator::State::unavailable(BrisfellPipelineError(Case::timeout)).isAvailable());
    EXPECT_FALSE(State::unknown().isAvailable());
    EXPECT_TRUE(State::available().isAvailable());
    // Unavailable states compare their payloads, so unknown errors with different messages make
    // unequal states.
    EXPECT_NE(State::unavailable(BrisfellPipelineError::unknown("a")),
              State::unavailable(BrisfellPipelineError::unknown("b")));
}

}  // namespace
