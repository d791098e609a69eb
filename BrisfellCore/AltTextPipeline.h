#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/NormalizedImage.h"

#include <QCoro/QCoroTask>

#include <stop_token>

// A way to describe a normalised image: gather its evidence, then compose. The task owns what
// it needs, so the pipeline may go away before it ends. A stop requested on the token ends it
// with CancellationError.
class AltTextPipeline {
public:
    virtual ~AltTextPipeline() = default;
    virtual QCoro::Task<AltTextResult> describe(NormalizedImage image, AltTextOptions options,
                                                std::stop_token stop = {}) = 0;
};
