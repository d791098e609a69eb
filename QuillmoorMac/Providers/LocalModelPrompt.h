#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/LengthPreset.h"
#include "BrisfellCore/VisionEvidence.h"

#include <QString>

// What both local vision-language models share: the prompt that goes with the image, the
// clean-up of their answer, and the validated result built from it. Pure functions.

// The requirements filled in from the options, then the on-device evidence as image signals.
QString buildLocalModelPrompt(LengthPreset lengthPreset, Tone tone, IncludeOCR includeOCR,
                              ImageTypeOverride imageType, const VisionEvidence& evidence);
QString buildLocalModelPrompt(const AltTextOptions& options, const VisionEvidence& evidence);

// Strips blank space, one fenced code block, one leading label and one pair of wrapping
// double quotation marks. The result may be empty.
QString cleanLocalModelOutput(const QString& raw);

// The validated result of a model's answer; throws LocalModelError emptyOutput when nothing
// usable is left.
AltTextResult makeLocalModelResult(const QString& raw, const AltTextOptions& options, const VisionEvidence& evidence,
                                   ComposerKind composerKind);
