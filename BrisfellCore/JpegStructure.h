#pragma once

#include <QByteArray>

#include <optional>

// What the marker structure of a JPEG stream says before any pixel is decoded.
struct JpegStructure {
    int componentCount = 0;   // from the frame header: 1 grey, 3 colour, 4 CMYK or YCCK
    bool isComplete = false;  // an end-of-image marker follows the first scan

    // The structure of bytes that start like a JPEG stream; nothing for other bytes.
    static std::optional<JpegStructure> read(const QByteArray& bytes);
};
