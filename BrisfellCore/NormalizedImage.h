#pragma once

#include <QImage>
#include <QSizeF>

// One upright sRGB bitmap, the input of evidence gathering and of the local models.
// QImage is implicitly shared and never written after construction, so copies share the pixels.
struct NormalizedImage {
    QImage cgImage;  // sRGB, 8 bits per channel, Format_RGBA8888_Premultiplied (bytes R, G, B, A)
    QSizeF originalDimensions;
    QSizeF normalizedDimensions;
    bool wasDownsampled = false;
    bool wasAnimated = false;
    bool exifOrientationApplied = false;
};
