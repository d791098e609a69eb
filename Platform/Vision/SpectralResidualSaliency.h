#pragma once

#include "Platform/Vision/VisionObservations.h"

#include <QImage>

namespace SpectralResidualSaliency {

// Attention saliency by the spectral residual of the image's log-amplitude spectrum. The
// salient objects are the connected regions of the thresholded saliency map, largest
// first, as normalised boxes with the origin at the lower-left corner. An image without
// contrast has none.
SaliencyObservation analyze(const QImage& image);

}
