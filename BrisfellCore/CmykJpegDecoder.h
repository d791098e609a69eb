#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <optional>

// Decodes four-component (CMYK or YCCK) JPEGs, which QImage can only hold after a fixed
// conversion that discards the embedded profile. The pixels go through the embedded ICC
// profile to sRGB; without one, through the plain complement formula.
namespace CmykJpegDecoder {

// The image in stored orientation at the smallest decoder scale (n/8) that still covers
// minimumSize; an invalid minimumSize decodes at full size. Nothing when the bytes are not a
// readable four-component JPEG.
std::optional<QImage> decode(const QByteArray& bytes, QSize minimumSize);

}  // namespace CmykJpegDecoder
