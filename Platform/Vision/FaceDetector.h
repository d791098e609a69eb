#pragma once

#include "Platform/Vision/VisionObservations.h"

#include <QImage>
#include <QList>

#include <stop_token>

namespace FaceDetector {

// Frontal faces found by a histogram-of-oriented-gradients detector, as normalised boxes
// with the origin at the lower-left corner. Throws CancellationError soon after a stop is
// requested on the token.
QList<FaceObservation> detect(const QImage& image, std::stop_token stop = {});

}
