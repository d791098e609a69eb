#pragma once

#include "Platform/Vision/VisionObservations.h"

#include <QImage>
#include <QList>

namespace FaceDetector {

// Frontal faces found by a histogram-of-oriented-gradients detector, as normalised boxes
// with the origin at the lower-left corner.
QList<FaceObservation> detect(const QImage& image);

}
