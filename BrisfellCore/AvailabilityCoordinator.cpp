/*
 * Answers whether the system language model can be used, caching one state and its check time
 * under a mutex. currentState reuses the stored state while it is fresh and otherwise calls
 * probeAndStore, while refresh always does. probe runs the static state() mapping on the
 * blocking-call pool, so the awaiting coroutine is suspended rather than blocked. prewarm first
 * gets a current state, then sends one short prompt under a deadline and discards every outcome.
 */
#include "BrisfellCore/AvailabilityCoordinator.h"

#include "BrisfellCore/BlockingCalls.h"
#include "BrisfellCore/Deadline.h"
#include "BrisfellCore/Text.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace {

using Case = BrisfellPipelineError::Case;

// A reason the platform does not name is recognised by the words of its description.
BrisfellPipelineError errorForOtherReason(const QString& description)
{
    // Matching is on the lowercased text and in this order, so a description containing both
    // "notenabled" and "downloading" maps to appleIntelligenceOff. A spaced text such as "Model
    // not ready" becomes "model not ready", which does not contain "modelnotready".
    const QString lowered = Text::lowercased(description);
    if (lowered.contains(u"notenabled") || lowered.contains(u"appleintelligence"))
        return BrisfellPipelineError(Case::appleIntelligenceOff);
    if (lowered.contains(u"modelnotready") || lowered.contains(u"downloading"))
        return BrisfellPipelineError(Case::modelDownloading);
    if (lowered.contains(u"eligible"))
        return BrisfellPipelineError(Case::deviceNotEligible);
    // Anything else keeps the lowercased text with a prefix, e.g. "Busy" becomes "availability:
    // busy".
    return BrisfellPipelineError::unknown(QStringLiteral("availability: ") + lowered);
}

}  // namespace

QString AvailabilityPrewarmTimeout::errorDescription() const
{
    // Only prewarm throws this, and prewarm swallows it, so the text never reaches a user.
    return QStringLiteral("The system language model did not answer the pre-warm request in time.");
}

// The clock is injectable so freshness can be tested without real waiting.
AvailabilityCoordinator::AvailabilityCoordinator(std::shared_ptr<SystemModel::SystemLanguageModel> model, Clock clock)
    : model(std::move(model)), clock(std::move(clock))
{
}

AvailabilityCoordinator& AvailabilityCoordinator::shared()
{
    // Built once on first call, which C++ makes thread-safe. It is never deleted, so tasks still
    // running at exit never touch a destroyed coordinator.
    static AvailabilityCoordinator* const instance = new AvailabilityCoordinator;
    return *instance;
}

AvailabilityCoordinator::State AvailabilityCoordinator::lastState() const
{
    std::lock_guard guard(mutex);
    return storedState;
}

std::optional<QDateTime> AvailabilityCoordinator::lastChecked() const
{
    std::lock_guard guard(mutex);
    return storedCheckTime;
}

// Same value as lastState, and it never probes.
AvailabilityCoordinator::State AvailabilityCoordinator::cachedState() const
{
    return lastState();
}

AvailabilityCoordinator::State AvailabilityCoordinator::state(const SystemModel::SystemLanguageModel& model)
{
    using SystemModel::UnavailableReason;
    // An unsupported model is reported as deviceNotEligible before availability is asked at all.
    if (!model.isSupported())
        return State::unavailable(BrisfellPipelineError(Case::deviceNotEligible));
    const SystemModel::Availability availability = model.availability();
    if (availability.isAvailable())
        return State::available();
    switch (availability.reason()) {
    case UnavailableReason::deviceNotEligible:
        return State::unavailable(BrisfellPipelineError(Case::deviceNotEligible));
    case UnavailableReason::appleIntelligenceNotEnabled:
        return State::unavailable(BrisfellPipelineError(Case::appleIntelligenceOff));
    case UnavailableReason::modelNotReady:
        return State::unavailable(BrisfellPipelineError(Case::modelDownloading));
    // Breaks out so the description text decides the error at the end.
    case UnavailableReason::other:
        break;
    }
    return State::unavailable(errorForOtherReason(availability.reasonDescription()));
}

std::optional<AvailabilityCoordinator::State> AvailabilityCoordinator::freshState() const
{
    std::lock_guard guard(mutex);
    if (!storedCheckTime)
        return std::nullopt;
    // Age in seconds, e.g. checked 45 s ago: an available state is reused (45 < 60), any other
    // state is probed again (45 ≥ 30).
    const double age = double(storedCheckTime->msecsTo(clock())) / 1000.0;
    const double window = storedState.isAvailable() ? availableReuseSeconds : otherReuseSeconds;
    // Strictly less, so a state exactly 60 s old counts as stale.
    if (age < window)
        return storedState;
    return std::nullopt;
}

QCoro::Task<AvailabilityCoordinator::State> AvailabilityCoordinator::probeAndStore()
{
    QCoro::Task<State> probing = probe();
    const State probed = co_await probing;
    // The lock is taken only after the await, so it is never held across a suspension.
    std::lock_guard guard(mutex);
    storedState = probed;
    // Stamps the time the probe finished, not when it started.
    storedCheckTime = clock();
    co_return probed;
}

QCoro::Task<AvailabilityCoordinator::State> AvailabilityCoordinator::currentState()
{
    // Two callers that both find the cache stale each probe, and the later store wins.
    if (const std::optional<State> fresh = freshState())
        co_return *fresh;
    QCoro::Task<State> probing = probeAndStore();
    co_return co_await probing;
}

QCoro::Task<AvailabilityCoordinator::State> AvailabilityCoordinator::refresh()
{
    // Ignores freshness entirely.
    QCoro::Task<State> probing = probeAndStore();
    co_return co_await probing;
}

QCoro::Task<AvailabilityCoordinator::State> AvailabilityCoordinator::probe() const
{
    // The platform may take its time to answer; the caller (often the main thread) does not wait on it.
    QFuture<State> asked = QtConcurrent::run(&BlockingCalls::pool(), [model = model] { return state(*model); });
    co_return co_await asked;
}

QCoro::Task<> AvailabilityCoordinator::prewarm(double timeoutSeconds)
{
    // May itself probe if the cached state is stale.
    const State current = co_await currentState();
    // Re-checks support, because a cached available state does not call isSupported again.
    if (!current.isAvailable() || !model->isSupported())
        co_return;
    // The race runs outside the mutex, so the coordinator keeps answering while it waits.
    // Named outside the co_await: GCC 12 destroys a lambda written inside a co_await expression twice.
    auto warmUp = [model = model] {
        const auto session = model->makeSession(std::nullopt);
        // The reply is discarded. Only the model's start-up cost matters.
        session->respond(QStringLiteral("Reply with the single word: ready"), SystemModel::GenerationOptions{});
    };
    try {
        // Any error, including the timeout, is swallowed here, which is what lets the header
        // promise that prewarm never fails.
        co_await Deadline::run(timeoutSeconds, AvailabilityPrewarmTimeout(), std::move(warmUp));
    } catch (...) {
        // The answer, any error and the timeout are all of no interest to anyone.
    }
}
