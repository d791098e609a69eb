#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/VisionEvidence.h"

// The last checker and repairer of every composed result before the user sees it.
// Stateless: its patterns are built once on first use and then only read, so it may be
// called from any thread.
namespace PostDecodeValidator {

// Never fails; the returned text may be empty, and the caller decides what that means.
AltTextResult validate(const AltTextResult& result, const VisionEvidence& evidence, const AltTextOptions& options);

}  // namespace PostDecodeValidator
