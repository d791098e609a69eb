#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextPipeline.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/AvailabilityCoordinator.h"
#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/NormalizedImage.h"
#include "BrisfellCore/VisionEvidence.h"
#include "Platform/SystemModel/SystemLanguageModel.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

// The core's single entry for describing an image: with the system language model when it
// can be used, else with the heuristic composer, which also takes over whenever the model fails.
namespace PipelineFactory {

// The result, and why the language model's text was replaced by the heuristic one, if it was.
using Described = std::pair<AltTextResult, std::optional<BrisfellPipelineError>>;

// What describing runs on. `system()` is the real model and evidence gathering; tests swap in
// a scripted model or a counting gatherer.
struct Environment {
    std::shared_ptr<SystemModel::SystemLanguageModel> model;
    std::function<QCoro::Task<VisionEvidence>(NormalizedImage, std::stop_token)> gather;
    double generationDeadline = 8.0;

    static Environment system();
};

// Never fails but for cancellation: every failure of the language-model path becomes the
// heuristic result with the failure as the second value. A stop requested on the token ends
// the task at once with CancellationError, and the work it started soon after.
QCoro::Task<Described> describe(NormalizedImage image, AltTextOptions options, AvailabilityCoordinator::State state,
                                Environment environment = Environment::system(), std::stop_token stop = {});

// The pipeline for a state: the evidence composer when the model is available on a system
// that has one, else the heuristic composer.
std::unique_ptr<AltTextPipeline> make(const AvailabilityCoordinator::State& state,
                                      const std::shared_ptr<SystemModel::SystemLanguageModel>& model =
                                          SystemModel::SystemLanguageModel::systemDefault());

}  // namespace PipelineFactory
