#include "BrisfellCore/DecodeBudget.h"

#include "BrisfellCore/Logging.h"

#include <QImageReader>

namespace DecodeBudget {
namespace {

// The smallest power-of-two reduction (at most 8) Qt's JPEG reader decodes at for a target.
int jpegReduction(QSize stored, QSize target)
{
    if (!stored.isValid() || !target.isValid() || target.isEmpty())
        return 1;
    const int ratio = qMin(stored.width() / target.width(), stored.height() / target.height());
    return ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;
}

}  // namespace


bool admits(qint64 workingBytes, QSize size, const char* decoder)
{
    if (workingBytes >= 0 && workingBytes <= workingBytesLimit)
        return true;
    qCWarning(logImageNormalizer).nospace()
        << "The image is too large to decode: " << size.width() << " x " << size.height() << " " << decoder
        << " needs about " << workingBytes / 1'000'000 << " MB of working memory, more than "
        << workingBytesLimit / 1'000'000 << " MB";
    return false;
}

qint64 bitmapBytes(QSize size, double bytesPerPixel)
{
    return qint64(double(qMax(0, size.width())) * double(qMax(0, size.height())) * bytesPerPixel);
}

QImage::Format scalableFormat(const QImage::Format decoded)
{
    const QPixelFormat pixel = QImage::toPixelFormat(decoded);
    const bool alpha = pixel.alphaUsage() == QPixelFormat::UsesAlpha;
    if (pixel.bitsPerPixel() > 32 || decoded == QImage::Format_Grayscale16)
        return alpha ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBX64;
    return alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
}

ReaderRoad readerRoad(const std::optional<JpegStructure>& jpeg, const std::optional<PngHeader>& png,
                      const QImageReader& reader, const QByteArray& header, QSize stored, QSize target)
{
    if (jpeg) {
        // libjpeg decodes at a reduced scale, holding the whole image's coefficients when the
        // stream is progressive; the reduced bitmap is then smoothed down (a second bitmap).
        const int reduction = jpegReduction(stored, target);
        const QSize reduced((stored.width() + reduction - 1) / reduction, (stored.height() + reduction - 1) / reduction);
        return {true, jpeg->coefficientBufferBytes() + bitmapBytes(reduced, 4 * 2)};
    }
    // Qt reduces 8-bit non-interlaced PNG row by row; every other case decodes the whole image.
    if (png && png->bitDepth <= 8 && !png->isInterlaced)
        return {true, bitmapBytes(target, 4 * 2)};
    const QByteArray format = reader.format();
    const QImage::Format decoded = reader.imageFormat();
    const int decodedBits = decoded == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(decoded).bitsPerPixel();
    const int scalableBits = QImage::toPixelFormat(scalableFormat(decoded)).bitsPerPixel();
    // Converting to a format the scaler takes happens in place only at the same depth.
    int bitsPerPixel = decodedBits == scalableBits ? decodedBits : decodedBits + scalableBits;
    // GIF frames are composed on a backing store of the whole screen; lossless WebP decodes
    // through a whole-image buffer of its own.
    if (format == "gif" || (format == "webp" && header.contains("VP8L")))
        bitsPerPixel += 32;
    return {false, bitmapBytes(stored, qMax(8, bitsPerPixel) / 8.0)};
}

}  // namespace DecodeBudget
