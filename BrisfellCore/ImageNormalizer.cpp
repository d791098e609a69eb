#include "BrisfellCore/ImageNormalizer.h"

#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/CmykJpegDecoder.h"
#include "BrisfellCore/DecodeBudget.h"
#include "BrisfellCore/HeifDecoder.h"
#include "BrisfellCore/IccTransform.h"
#include "BrisfellCore/JpegStructure.h"
#include "BrisfellCore/PngHeader.h"
#include "BrisfellCore/RegularFile.h"
#include "Platform/Foundation/CancellationError.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>
#include <QTransform>

#include <cerrno>
#include <optional>

#include <unistd.h>

namespace ImageNormalizer {
namespace {

// Qt refuses to decode images above 128 MB by default. Sources up to the byte limit may hold
// far larger bitmaps (a 50 MB PNG of 60 megapixels); the decode budget, checked before each
// decode, is the rule that matters. The limit is process-wide, so it is set once at start-up.
constexpr int decodeAllocationLimitMegabytes = 1024;
[[maybe_unused]] const bool allocationLimitSet = [] {
    QImageReader::setAllocationLimit(decodeAllocationLimitMegabytes);
    return true;
}();

[[noreturn]] void throwUnreadable()
{
    throw BrisfellPipelineError(BrisfellPipelineError::Case::imageUnreadable);
}

// The size with its longer side at most maxPixelSize, aspect ratio kept, never enlarged.
QSize fittedSize(QSize size)
{
    const int longer = qMax(size.width(), size.height());
    if (longer <= maxPixelSize)
        return size;
    const double scale = double(maxPixelSize) / longer;
    return QSize(qMax(1, qMin(maxPixelSize, qRound(size.width() * scale))),
                 qMax(1, qMin(maxPixelSize, qRound(size.height() * scale))));
}

// The same steps QImageReader takes for auto-transform: mirror and flip, then a quarter turn.
QImage transformed(const QImage& image, QImageIOHandler::Transformations transformation)
{
    if (transformation == QImageIOHandler::TransformationNone)
        return image;
    if (transformation == QImageIOHandler::TransformationRotate270)
        return image.transformed(QTransform().rotate(270));
    QImage result = image.mirrored(transformation.testFlag(QImageIOHandler::TransformationMirror),
                                   transformation.testFlag(QImageIOHandler::TransformationFlip));
    if (transformation.testFlag(QImageIOHandler::TransformationRotate90))
        result = result.transformed(QTransform().rotate(90));
    return result;
}

struct DecodedFrame {
    QImage image;       // upright; may be larger than the final size
    QSize uprightSize;  // the full-resolution upright size the final size derives from
    QSize storedSize;   // as the source's properties report it; invalid when unknown
    int frameCount = 1;
};

// Encoded bytes behind a random-access device positioned at their start. Decoding reads through
// the device, so a file is never held whole in memory unless a decoder needs all of it at once.
struct EncodedSource {
    QIODevice& device;
    QByteArray heldBytes;  // all bytes when they are already in memory

    QByteArray allBytes()
    {
        if (!heldBytes.isNull())
            return heldBytes;
        device.seek(0);
        return device.read(sizeLimit);
    }
};

DecodedFrame decodeHeif(const QByteArray& bytes, const std::stop_token& stop)
{
    auto heif = HeifDecoder::decode(bytes, stop);
    if (!heif)
        throwUnreadable();
    return DecodedFrame{heif->image, heif->image.size(), heif->storedSize, heif->frameCount};
}

DecodedFrame decodeWithReader(EncodedSource& source)
{
    QIODevice& device = source.device;
    const QByteArray signature = device.peek(8);
    std::optional<JpegStructure> jpeg;
    std::optional<PngHeader> png;
    if (signature.startsWith(QByteArrayView("\xFF\xD8"))) {
        // libjpeg paints whatever a cut-off file lacks in grey and only warns; such a file is
        // not the image its owner meant, so it counts as unreadable.
        jpeg = JpegStructure::read(device);
        if (!jpeg || !jpeg->isComplete)
            throwUnreadable();
    } else if (signature.startsWith(QByteArrayView("\x89PNG"))) {
        png = PngHeader::read(device);
    }
    device.seek(0);

    DecodedFrame frame;
    QByteArray format;
    {
        // Some handlers (TIFF) count frames only from the start of the device, so counting gets
        // a reader of its own.
        QImageReader counter(&device);
        counter.setDecideFormatFromContent(true);
        if (!counter.canRead())
            throwUnreadable();
        format = counter.format();
        frame.frameCount = qMax(1, counter.imageCount());
    }
    // Qt reads only the first frame of an animated PNG and counts one.
    if (png)
        frame.frameCount = qMax(frame.frameCount, png->animationFrameCount);
    device.seek(0);
    const QByteArray header = device.peek(4096);
    QImageReader reader(&device, format);
    frame.storedSize = reader.size();
    if (jpeg && jpeg->size.isValid() && !frame.storedSize.isValid())
        frame.storedSize = jpeg->size;
    const QImageIOHandler::Transformations transformation = reader.transformation();
    const bool turnsQuarter = transformation.testFlag(QImageIOHandler::TransformationRotate90);
    const QSize storedTarget = frame.storedSize.isValid() ? fittedSize(frame.storedSize) : QSize();

    const DecodeBudget::ReaderRoad road = DecodeBudget::readerRoad(jpeg, png, reader, header, frame.storedSize, storedTarget);
    if (!DecodeBudget::admits(road.workingBytes, frame.storedSize, format.constData()))
        throwUnreadable();

    if (jpeg && jpeg->componentCount == 4) {
        auto cmyk = CmykJpegDecoder::decode(source.allBytes(), storedTarget);
        if (!cmyk)
            throwUnreadable();
        frame.image = transformed(*cmyk, transformation);
    } else if (road.decodesScaled) {
        reader.setAutoTransform(true);
        // The scaled size is in stored orientation; the reader decodes at a reduced scale covering
        // it and smooths down to it.
        if (storedTarget.isValid() && storedTarget != frame.storedSize)
            reader.setScaledSize(storedTarget);
        frame.image = reader.read();
    } else {
        // Scaling and turning the whole bitmap would each copy it, so it is reduced first (after
        // an in-place conversion the scaler takes as it is) and turned once small.
        QImage image = reader.read();
        if (!image.isNull() && storedTarget.isValid() && image.size() != storedTarget) {
            image.convertTo(DecodeBudget::scalableFormat(image.format()));
            image = image.scaled(storedTarget, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        frame.image = transformed(image, transformation);
    }
    if (frame.image.isNull())
        throwUnreadable();
    frame.uprightSize = frame.storedSize.isValid() ? (turnsQuarter ? frame.storedSize.transposed() : frame.storedSize)
                                                   : frame.image.size();
    return frame;
}

DecodedFrame decodeEncoded(EncodedSource& source, const std::stop_token& stop)
{
    const QByteArray head = source.device.peek(4096);
    if (head.isEmpty())
        throwUnreadable();
    return HeifDecoder::recognizes(head) ? decodeHeif(source.allBytes(), stop) : decodeWithReader(source);
}

// Redraws any bitmap as sRGB, 8 bits per channel, premultiplied R, G, B, A. Untagged pixels
// count as sRGB, as do pixels whose profile fits no conversion. Converts in place when the
// pixels are not shared.
QImage redrawnInSRgb(QImage image)
{
    const QColorSpace colorSpace = image.colorSpace();
    if (colorSpace.isValid()) {
        if (colorSpace != QColorSpace(QColorSpace::SRgb)) {
            const bool wide = image.depth() > 32 || image.format() == QImage::Format_Grayscale16;
            image.convertTo(wide ? (image.hasAlphaChannel() ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                 : (image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32));
            image.convertToColorSpace(QColorSpace::SRgb);
        }
    } else if (!colorSpace.iccProfile().isEmpty()) {
        // QColorSpace keeps a profile it cannot represent (lookup tables, CMYK) without using it.
        if (auto converted = IccTransform::convertedToSRgb(image, colorSpace.iccProfile()))
            image = std::move(*converted);
    }
    image.convertTo(QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull())
        throwUnreadable();
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

NormalizedImage normalizeEncoded(EncodedSource& source, const std::stop_token& stop)
{
    DecodedFrame frame = decodeEncoded(source, stop);
    throwIfCancelled(stop);
    const QSize target = fittedSize(frame.uprightSize);
    QImage thumbnail = std::move(frame.image);
    if (thumbnail.size() != target)
        thumbnail = thumbnail.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    throwIfCancelled(stop);

    const QSizeF normalizedDimensions(thumbnail.size());
    QSizeF originalDimensions(qMax(0, frame.storedSize.width()), qMax(0, frame.storedSize.height()));
    if (originalDimensions.width() == 0 && originalDimensions.height() == 0)
        originalDimensions = normalizedDimensions;
    return NormalizedImage{
        redrawnInSRgb(std::move(thumbnail)),
        originalDimensions,
        normalizedDimensions,
        frame.storedSize.width() > maxPixelSize || frame.storedSize.height() > maxPixelSize,
        frame.frameCount > 1,
        true,
    };
}

NormalizedImage normalizeData(const QByteArray& bytes, const std::stop_token& stop)
{
    if (bytes.size() > sizeLimit)
        throw BrisfellPipelineError::imageTooLarge(bytes.size());
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    EncodedSource source{buffer, bytes};
    return normalizeEncoded(source, stop);
}

NormalizedImage normalizeFile(const QUrl& url, const std::stop_token& stop)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.path();
    // A folder or a file that cannot be opened is the file system's error, as a missing file is.
    const int descriptor = RegularFile::openImage(path, sizeLimit);
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throwUnreadable();
    }
    EncodedSource source{file, QByteArray()};
    return normalizeEncoded(source, stop);
}

NormalizedImage normalizeDecoded(const QImage& image)
{
    if (image.isNull())
        throwUnreadable();
    const QSizeF dimensions(image.size());
    return NormalizedImage{
        redrawnInSRgb(image),
        dimensions,
        dimensions,
        image.width() > maxPixelSize || image.height() > maxPixelSize,
        false,
        false,
    };
}

}  // namespace

NormalizedImage normalize(const Source& source, std::stop_token stop)
{
    throwIfCancelled(stop);
    return std::visit(
        [&stop](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Payload, QUrl>)
                return normalizeFile(payload, stop);
            else if constexpr (std::is_same_v<Payload, QByteArray>)
                return normalizeData(payload, stop);
            else
                return normalizeDecoded(payload);
        },
        source.value());
}

}  // namespace ImageNormalizer
