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

// The share of the box's pixels that have its most common colour exactly. Drawn graphics
// (charts, screenshots, logos) are made of flat areas of one colour; a photographed face,
// with its grain and shading, has almost no two pixels alike.
double flatShare(const QImage& image, const QRect& box);

}
