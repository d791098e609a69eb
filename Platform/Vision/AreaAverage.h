#pragma once

#include "Platform/Vision/VisionAnalyzer.h"

#include <QImage>
#include <QRect>

#include <optional>

namespace AreaAverage {

// The mean of each byte channel of a Format_RGBA8888_Premultiplied image over `extent`
// (pixels, origin at the lower-left corner), rounded to the nearest byte value. The bytes
// are averaged as they stand: no colour management. Only the part of `extent` inside the
// image counts; no value when that part is empty.
std::optional<AveragePixel> measure(const QImage& image, const QRect& extent);

// `extent` (origin lower left) as Qt's rows and columns (origin top left), clipped to the image.
QRect topLeftRect(const QSize& imageSize, const QRect& extent);

}
