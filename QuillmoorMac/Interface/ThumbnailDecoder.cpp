#include "QuillmoorMac/Interface/ThumbnailDecoder.h"

#include "BrisfellCore/HeifDecoder.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "BrisfellCore/RegularFile.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMutex>
#include <QThread>

#include <unistd.h>

namespace ThumbnailDecoder {
namespace {

QMutex observerMutex;
std::function<void(QThread*)> decodeObserver;

void notifyObserver()
{
    QMutexLocker lock(&observerMutex);
    if (decodeObserver)
        decodeObserver(QThread::currentThread());
}

QSize bounded(QSize size, int maximumPixelSize)
{
    if (size.isEmpty())
        return size;
    if (std::max(size.width(), size.height()) <= maximumPixelSize)
        return size;
    return size.scaled(maximumPixelSize, maximumPixelSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

std::optional<QImage> fromReader(QImageReader& reader, int maximumPixelSize)
{
    reader.setAutoTransform(true);
    QSize stored = reader.size();
    if (!stored.isValid())
        return std::nullopt;
    // The reader scales before it applies the orientation: bound the stored size, whose
    // longest side is the upright image's longest side as well.
    reader.setScaledSize(bounded(stored, maximumPixelSize));
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return image;
}

std::optional<QImage> fromHeif(const QByteArray& bytes, int maximumPixelSize)
{
    if (!HeifDecoder::recognizes(bytes))
        return std::nullopt;
    std::optional<HeifDecoder::Decoded> decoded = HeifDecoder::decode(bytes);
    if (!decoded || decoded->image.isNull())
        return std::nullopt;
    return decoded->image.scaled(bounded(decoded->image.size(), maximumPixelSize), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
}

}  // namespace

std::optional<QImage> thumbnail(const QByteArray& data, int maximumPixelSize)
{
    notifyObserver();
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (std::optional<QImage> image = fromReader(reader, maximumPixelSize))
        return image;
    return fromHeif(data, maximumPixelSize);
}

std::optional<QImage> thumbnail(const QUrl& fileUrl, int maximumPixelSize)
{
    notifyObserver();
    if (!fileUrl.isLocalFile())
        return std::nullopt;
    // The file may have become a pipe, a device or a huge file since import: it is refused
    // before any read, never waited on.
    int descriptor = -1;
    try {
        descriptor = RegularFile::openImage(fileUrl.toLocalFile(), ImageNormalizer::sizeLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return std::nullopt;
    }
    {
        QImageReader reader(&file);
        if (std::optional<QImage> image = fromReader(reader, maximumPixelSize))
            return image;
    }
    file.seek(0);
    const QByteArray head = file.read(64);
    if (!HeifDecoder::recognizes(head))
        return std::nullopt;
    file.seek(0);
    // The file may have grown since its size was checked: it is read only up to the limit.
    try {
        return fromHeif(RegularFile::readOpened(file, fileUrl.toLocalFile(), ImageNormalizer::sizeLimit),
                        maximumPixelSize);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void setDecodeObserver(std::function<void(QThread*)> observer)
{
    QMutexLocker lock(&observerMutex);
    decodeObserver = std::move(observer);
}

}  // namespace ThumbnailDecoder
