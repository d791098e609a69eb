#pragma once

#include "BrisfellCore/JpegStructure.h"
#include "BrisfellCore/PngHeader.h"

#include <QImage>
#include <QSize>
#include <QtGlobal>

#include <optional>

class QImageReader;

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

// How an image reaches its thumbnail through Qt's readers, and the working memory that takes.
struct ReaderRoad {
    bool decodesScaled = false;  // the reader decodes straight at reduced size
    qint64 workingBytes = 0;
};

// The road for an image Qt's readers decode, judged from its header: `stored` is the size the
// reader reports, `target` the size wanted in stored orientation.
ReaderRoad readerRoad(const std::optional<JpegStructure>& jpeg, const std::optional<PngHeader>& png,
                      const QImageReader& reader, const QByteArray& header, QSize stored, QSize target);

}  // namespace DecodeBudget
