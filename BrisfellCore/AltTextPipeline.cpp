#include "BrisfellCore/AltTextPipeline.h"

#include "BrisfellCore/HeuristicComposer.h"
#include "BrisfellCore/VisionRecon.h"

namespace {

QCoro::Task<AltTextResult> describeByRules(NormalizedImage image, AltTextOptions options, std::stop_token stop)
{
    QCoro::Task<VisionEvidence> gathering = VisionRecon::gather(std::move(image), VisionAnalyzer::system(), stop);
    const VisionEvidence evidence = co_await gathering;
    co_return HeuristicComposer::compose(evidence, options);
}

}  // namespace

// A plain function in front of the coroutine: the task holds copies of all it uses, and the
// defaulted token never becomes a coroutine parameter (GCC 12 destroys those twice).
QCoro::Task<AltTextResult> HeuristicComposer::describe(NormalizedImage image, AltTextOptions options,
                                                       std::stop_token stop)
{
    return describeByRules(std::move(image), std::move(options), std::move(stop));
}
