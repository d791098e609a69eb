#pragma once

#include "BrisfellCore/NormalizedImage.h"
#include "BrisfellCore/VisionEvidence.h"
#include "Platform/Vision/VisionAnalyzer.h"

#include <QRect>
#include <QRectF>
#include <QSize>

#include <qcoro/qcorotask.h>

#include <memory>
#include <stop_token>

// Runs the on-device image analysis over one normalised image and turns its observations
// into evidence. Holds no state.
namespace VisionRecon {

inline constexpr float minimumClassificationConfidence = 0.3f;
inline constexpr qsizetype classificationsKept = 5;
inline constexpr float minimumAnimalConfidence = 0.5f;
inline constexpr qint64 faceCountCap = 12;

// Never fails but for cancellation: an analysis that goes wrong only leaves its fields empty.
// The work runs on the global thread pool, never on the caller's thread; several gathers may
// run at once. A stop requested on the token ends the task at once with CancellationError and
// the analysis soon after.
QCoro::Task<VisionEvidence> gather(NormalizedImage image,
                                   std::shared_ptr<const VisionAnalyzer> analyzer = VisionAnalyzer::system(),
                                   std::stop_token stop = {});

// The same, synchronously on the calling thread.
VisionEvidence gatherSync(const NormalizedImage& image, const VisionAnalyzer& analyzer, std::stop_token stop = {});

// The pixel rectangle (origin lower left) over which the dominant colour is measured: the
// salient box scaled to the image and widened to whole pixels, or the whole image.
QRect measuringRect(const QSize& imageSize, const std::optional<QRectF>& saliencyRect);

}
