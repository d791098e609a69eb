#pragma once

#include "BrisfellCore/BrisfellPipelineError.h"
#include "Platform/Foundation/LocalizedError.h"
#include "Platform/SystemModel/SystemLanguageModel.h"

#include <QDateTime>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The pre-warm request outlived its deadline (never reported; the pre-warm drops it).
class AvailabilityPrewarmTimeout : public LocalizedError {
public:
    QString errorDescription() const override;
};

// Whether the system language model can be used now, with the answer cached so that the
// describe loop can ask before every job. One process-wide instance; its state has one
// owner, a mutex held only to read or store it, so every operation may be called from any
// thread. The platform is asked on a thread for blocking calls, never on the caller's thread.
// A coordinator must outlive its tasks (the shared one lives as long as the process).
class AvailabilityCoordinator {
public:
    class State {
    public:
        enum class Case { unavailable, unknown, available };

        static State unavailable(BrisfellPipelineError reason) { return State(Case::unavailable, std::move(reason)); }
        static State unknown() { return State(Case::unknown); }
        static State available() { return State(Case::available); }

        Case kind() const { return caseValue; }
        // The reason of `unavailable`; absent for the other cases.
        const std::optional<BrisfellPipelineError>& reason() const { return unavailableReason; }
        bool isAvailable() const { return caseValue == Case::available; }

        bool operator==(const State& other) const
        {
            return caseValue == other.caseValue && unavailableReason == other.unavailableReason;
        }

    private:
        explicit State(Case kind, std::optional<BrisfellPipelineError> reason = std::nullopt)
            : caseValue(kind), unavailableReason(std::move(reason))
        {
        }
        Case caseValue;
        std::optional<BrisfellPipelineError> unavailableReason;
    };

    // Wall-clock time; tests pass their own.
    using Clock = std::function<QDateTime()>;

    static constexpr double availableReuseSeconds = 60;
    static constexpr double otherReuseSeconds = 30;

    explicit AvailabilityCoordinator(
        std::shared_ptr<SystemModel::SystemLanguageModel> model = SystemModel::SystemLanguageModel::systemDefault(),
        Clock clock = [] { return QDateTime::currentDateTimeUtc(); });

    // The process-wide coordinator on the system's own model, created on first use.
    static AvailabilityCoordinator& shared();

    State lastState() const;
    std::optional<QDateTime> lastChecked() const;

    // The last state, without probing.
    State cachedState() const;
    // The cached state while it is fresh (60 s when available, 30 s otherwise), else a new probe.
    QCoro::Task<State> currentState();
    // Always probes; stores the state and the time.
    QCoro::Task<State> refresh();
    // One tiny request to warm the model up, bounded by `timeoutSeconds`. Never fails.
    QCoro::Task<> prewarm(double timeoutSeconds);
    // Asks the platform; stores nothing. Never fails.
    QCoro::Task<State> probe() const;

    // The state that the platform's availability answer stands for.
    static State state(const SystemModel::SystemLanguageModel& model);

private:
    std::optional<State> freshState() const;
    QCoro::Task<State> probeAndStore();

    const std::shared_ptr<SystemModel::SystemLanguageModel> model;
    const Clock clock;
    mutable std::mutex mutex;
    State storedState = State::unknown();
    std::optional<QDateTime> storedCheckTime;
};
