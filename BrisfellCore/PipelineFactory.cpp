/*
 * Chooses between the system language model and the rule-based heuristic composer for describing
 * one image. describe gathers Vision evidence first, unless the image is marked decorative. It
 * hands that evidence to the EvidenceComposer only when the coordinator state is available and the
 * model is supported. Every other route, and every failure except cancellation, ends in
 * HeuristicComposer::compose over the same evidence. make applies the same availability test to
 * build a pipeline object instead.
 */
#include "BrisfellCore/PipelineFactory.h"

#include "BrisfellCore/ErrorDescription.h"
#include "BrisfellCore/EvidenceComposer.h"
#include "BrisfellCore/HeuristicComposer.h"
#include "BrisfellCore/Logging.h"
#include "BrisfellCore/VisionRecon.h"
#include "Platform/Foundation/CancellationError.h"

namespace PipelineFactory {

namespace {

QString reasonText(const AvailabilityCoordinator::State& state)
{
    return state.reason() ? state.reason()->errorDescription() : QString();
}

}  // namespace

Environment Environment::system()
{
    // The shared default model, Vision gathering with the system analyzer, and the
    // EvidenceComposer's own deadline in place of the struct's 8.0.
    return {SystemModel::SystemLanguageModel::systemDefault(),
            [](NormalizedImage image, std::stop_token stop) {
                return VisionRecon::gather(std::move(image), VisionAnalyzer::system(), std::move(stop));
            },
            EvidenceComposer::generationDeadline};
}

namespace {

QCoro::Task<Described> describeWith(NormalizedImage image, AltTextOptions options,
                                    AvailabilityCoordinator::State state, Environment environment, std::stop_token stop)
{
    using Case = AvailabilityCoordinator::State::Case;
    // Decorative images skip evidence gathering entirely; the heuristic composer gets empty
    // evidence, and no fallback reason is reported.
    if (options.imageTypeOverride == ImageTypeOverride::decorative)
        co_return Described{HeuristicComposer::compose(VisionEvidence(), options), std::nullopt};

    // Evidence is gathered before the state is checked because the heuristic routes below need it
    // as well.
    QCoro::Task<VisionEvidence> gathering = environment.gather(std::move(image), stop);
    const VisionEvidence evidence = co_await gathering;

    switch (state.kind()) {
    case Case::unknown:
        co_return Described{HeuristicComposer::compose(evidence, options), std::nullopt};
    case Case::unavailable:
        // Already known to the caller, so not repeated as a fallback reason.
        qCDebug(logPipelineFactory, "describe() while coordinator unavailable: %s", qUtf8Printable(reasonText(state)));
        co_return Described{HeuristicComposer::compose(evidence, options), std::nullopt};
    case Case::available:
        break;
    }
    // An available coordinator is not enough: a model the system does not support also falls back,
    // silently and without a reason.
    if (!environment.model->isSupported())
        co_return Described{HeuristicComposer::compose(evidence, options), std::nullopt};

    std::optional<BrisfellPipelineError> fallbackReason;
    try {
        const EvidenceComposer composer(environment.model, environment.generationDeadline);
        QCoro::Task<AltTextResult> composing = composer.compose(evidence, options, stop);
        AltTextResult composed = co_await composing;
        co_return Described{std::move(composed), std::nullopt};
    } catch (const CancellationError&) {
        throw;  // the caller asked for no result at all, not for the heuristic one
    } catch (const BrisfellPipelineError& error) {
        qCInfo(logPipelineFactory, "EvidenceComposer fell back to heuristic: %s", qUtf8Printable(error.errorDescription()));
        fallbackReason = error;
    } catch (const std::exception& error) {
        const QString description = describeError(error);
        qCInfo(logPipelineFactory, "EvidenceComposer fell back to heuristic (untyped): %s", qUtf8Printable(description));
        fallbackReason = BrisfellPipelineError::unknown(description);
    } catch (...) {
        const QString description = QStringLiteral("An error without a description.");
        qCInfo(logPipelineFactory, "EvidenceComposer fell back to heuristic (untyped): %s", qUtf8Printable(description));
        fallbackReason = BrisfellPipelineError::unknown(description);
    }
    // Reached only when composing threw something other than a cancellation; the reason travels
    // with the heuristic text.
    co_return Described{HeuristicComposer::compose(evidence, options), fallbackReason};
}

}  // namespace

// A plain function in front of the coroutine, so that the default environment never becomes a
// coroutine parameter: GCC 12 can destroy such a default-argument temporary twice.
QCoro::Task<Described> describe(NormalizedImage image, AltTextOptions options, AvailabilityCoordinator::State state,
                                Environment environment, std::stop_token stop)
{
    return describeWith(std::move(image), std::move(options), std::move(state), std::move(environment),
                        std::move(stop));
}

std::unique_ptr<AltTextPipeline> make(const AvailabilityCoordinator::State& state,
                                      const std::shared_ptr<SystemModel::SystemLanguageModel>& model)
{
    // Same test as describe: an available state and a supported model give the evidence composer.
    if (state.isAvailable() && model->isSupported())
        return std::make_unique<EvidenceComposer>(model);
    // Only the unavailable case is logged; an unknown state reaches the heuristic composer
    // silently.
    if (state.kind() == AvailabilityCoordinator::State::Case::unavailable)
        qCDebug(logPipelineFactory, "Heuristic pipeline (Vision + rules); coordinator reports unavailable: %s",
                qUtf8Printable(reasonText(state)));
    return std::make_unique<HeuristicComposer>();
}

}  // namespace PipelineFactory
