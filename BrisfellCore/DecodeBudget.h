#pragma once

#include <QImage>
#include <QSize>
#include <QtGlobal>

// One rule for every decoder: a decode starts only when the working memory its header implies
// (every whole-image buffer the decoder and the normaliser hold at once) fits the limit. With
// what the libraries and the result add on top, no decode peaks above about 1.5 GB, while 8-bit
// photographs and panoramas of 200 megapixels pass.
namespace DecodeBudget {

inline constexpr qint64 workingBytesLimit = 1'200'000'000;

// Whether a decode needing `workingBytes` may start. Logs that the image is too large when not.
bool admits(qint64 workingBytes, QSize size, const char* decoder);

// width x height x bytesPerPixel, without overflow for any 32-bit size.
qint64 bitmapBytes(QSize size, double bytesPerPixel);

// A bitmap format that Qt's smooth scaling takes as it is, so a whole-size bitmap can be
// converted to it in place before scaling instead of being copied by the scaler.
QImage::Format scalableFormat(const QImage::Format decoded);

}  // namespace DecodeBudget
