#pragma once

#include <QIODevice>
#include <QSize>

#include <optional>

// What a PNG stream's chunks before the image data say: the header and, for an animated
// PNG (which Qt decodes as its first frame only), the number of frames.
struct PngHeader {
    QSize size;
    int bitDepth = 0;
    int colorType = 0;
    bool isInterlaced = false;
    int animationFrameCount = 0;  // from the acTL chunk; 0 without one

    // Reads from the device's start; nothing when it is not a PNG stream with a header.
    // The position is not restored.
    static std::optional<PngHeader> read(QIODevice& device);
};
