#pragma once

#include <QIODevice>

#include <optional>

// What the marker structure of a JPEG stream says before any pixel is decoded.
struct JpegStructure {
    int componentCount = 0;   // from the frame header: 1 grey, 3 colour, 4 CMYK or YCCK
    bool isComplete = false;  // an end-of-image marker follows the first scan

    // Reads the stream from the device's current position to its end through a small buffer;
    // nothing when it does not start like a JPEG stream. The position is not restored.
    static std::optional<JpegStructure> read(QIODevice& device);
};
