#pragma once

#include <QIODevice>
#include <QList>
#include <QSize>

#include <optional>

// What the marker structure of a JPEG stream says before any pixel is decoded.
struct JpegStructure {
    struct Component {
        int horizontalSampling = 1;
        int verticalSampling = 1;
    };

    int componentCount = 0;   // from the frame header: 1 grey, 3 colour, 4 CMYK or YCCK
    QSize size;               // from the frame header; invalid before one is read
    QList<Component> components;
    bool isProgressive = false;
    int scanCount = 0;
    bool isComplete = false;  // an end-of-image marker follows the first scan

    // Reads the stream from the device's current position to its end through a small buffer;
    // nothing when it does not start like a JPEG stream. The position is not restored.
    // Stray bytes between segments are skipped, as libjpeg skips them.
    static std::optional<JpegStructure> read(QIODevice& device);
    static std::optional<JpegStructure> read(const QByteArray& bytes);

    // The bytes libjpeg holds for the whole image's coefficients when it must see every scan
    // before output (progressive or several scans); 0 when it decodes scan line by scan line.
    qint64 coefficientBufferBytes() const;
};
