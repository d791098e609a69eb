#pragma once

#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/BrisfellPipelineError.h"

#include <QString>

#include <optional>

// The outcome of one local generation: the validated result and why fallbacks happened.
struct DesktopGenerationOutcome {
    AltTextResult result;
    std::optional<BrisfellPipelineError> systemFallback;  // the local generation service leaves it absent
    std::optional<QString> localFallbackMessage;

    bool operator==(const DesktopGenerationOutcome&) const = default;
};
