#include "BrisfellCore/DecodeBudget.h"

#include "BrisfellCore/Logging.h"

namespace DecodeBudget {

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

}  // namespace DecodeBudget
