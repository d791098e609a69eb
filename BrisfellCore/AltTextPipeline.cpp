#include "BrisfellCore/AltTextPipeline.h"

#include "BrisfellCore/EvidenceComposer.h"
#include "BrisfellCore/HeuristicComposer.h"
#include "BrisfellCore/VisionRecon.h"

// The two composers' conformances: gather the evidence of the image, then compose.

QCoro::Task<AltTextResult> EvidenceComposer::describe(NormalizedImage image, AltTextOptions options)
{
    QCoro::Task<VisionEvidence> gathering = VisionRecon::gather(std::move(image));
    const VisionEvidence evidence = co_await gathering;
    QCoro::Task<AltTextResult> composing = compose(evidence, options);
    co_return co_await composing;
}

QCoro::Task<AltTextResult> HeuristicComposer::describe(NormalizedImage image, AltTextOptions options)
{
    QCoro::Task<VisionEvidence> gathering = VisionRecon::gather(std::move(image));
    const VisionEvidence evidence = co_await gathering;
    co_return compose(evidence, options);
}
