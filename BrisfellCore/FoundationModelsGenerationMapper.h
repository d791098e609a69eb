#pragma once

#include "BrisfellCore/BrisfellPipelineError.h"
#include "Platform/SystemModel/GenerationError.h"

#include <QString>

#include <functional>

// How the system language model's generation errors read in the pipeline's vocabulary.
namespace FoundationModelsGenerationMapper {

// `describe` gives the text of an error whose kind has no case of its own.
BrisfellPipelineError map(const SystemModel::GenerationError& error,
                          const std::function<QString(const SystemModel::GenerationError&)>& describe);

}  // namespace FoundationModelsGenerationMapper
