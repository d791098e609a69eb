#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/NormalizedImage.h"

#include <QCoro/QCoroTask>

// A way to describe a normalised image: gather its evidence, then compose.
class AltTextPipeline {
public:
    virtual ~AltTextPipeline() = default;
    virtual QCoro::Task<AltTextResult> describe(NormalizedImage image, AltTextOptions options) = 0;
};
