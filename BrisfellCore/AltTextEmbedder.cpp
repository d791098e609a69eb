#include "BrisfellCore/AltTextEmbedder.h"

#include "BrisfellCore/DescriptionFields.h"
#include "BrisfellCore/FileWriteError.h"
#include "BrisfellCore/GifXmpWriter.h"
#include "BrisfellCore/HeifDescriptionWriter.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QUuid>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <string>

namespace AltTextEmbedder {

QString EmbedError::errorDescription() const
{
    return rawValue(caseValue);
}

QString rawValue(EmbedError::Case kind)
{
    switch (kind) {
    case EmbedError::Case::unreadableImage: return QStringLiteral("unreadableImage");
    case EmbedError::Case::unsupportedFormat: return QStringLiteral("unsupportedFormat");
    case EmbedError::Case::writeFailed: return QStringLiteral("writeFailed");
    }
    return QString();
}

size_t qHash(const EmbedError& error, size_t seed) noexcept
{
    return ::qHash(static_cast<int>(error.kind()), seed);
}

namespace {

using Case = EmbedError::Case;

enum class Format { jpeg, png, tiff, webp, gif, heic, otherHeif, other };

Format formatOf(const QByteArray& bytes)
{
    if (GifXmpWriter::isGif(bytes))
        return Format::gif;
    switch (HeifDescriptionWriter::containerOf(bytes)) {
    case HeifDescriptionWriter::Container::heic: return Format::heic;
    case HeifDescriptionWriter::Container::otherHeif: return Format::otherHeif;
    case HeifDescriptionWriter::Container::none: break;
    }
    int type = Exiv2::ImageType::none;
    try {
        type = Exiv2::ImageFactory::getType(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                            static_cast<long>(bytes.size()));
    } catch (const Exiv2::AnyError&) {
        return Format::other;
    }
    switch (type) {
    case Exiv2::ImageType::jpeg: return Format::jpeg;
    case Exiv2::ImageType::png: return Format::png;
    case Exiv2::ImageType::tiff: return Format::tiff;
    case Exiv2::ImageType::webp: return Format::webp;
    default: return Format::other;
    }
}

QString mimeTypeName(Format format)
{
    switch (format) {
    case Format::jpeg: return QStringLiteral("image/jpeg");
    case Format::png: return QStringLiteral("image/png");
    case Format::tiff: return QStringLiteral("image/tiff");
    case Format::webp: return QStringLiteral("image/webp");
    case Format::gif: return QStringLiteral("image/gif");
    case Format::heic: return QStringLiteral("image/heic");
    case Format::otherHeif:
    case Format::other: break;
    }
    return QString();
}

quint32 bigEndian32(const QByteArray& bytes, qsizetype position)
{
    const auto byte = [&](qsizetype offset) { return quint32(static_cast<unsigned char>(bytes[position + offset])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

quint32 littleEndian32(const QByteArray& bytes, qsizetype position)
{
    const auto byte = [&](qsizetype offset) { return quint32(static_cast<unsigned char>(bytes[position + offset])); };
    return byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
}

// A decoder fills a cut-off JPEG scan with grey and reports success, so the scan's end
// marker is looked for explicitly. Byte stuffing keeps FF D9 out of entropy-coded data.
bool jpegIsComplete(const QByteArray& bytes)
{
    qsizetype position = 2;
    while (position + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[position]) != 0xFF)
            return false;
        const unsigned marker = static_cast<unsigned char>(bytes[position + 1]);
        if (marker == 0xFF) {  // fill byte
            ++position;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            position += 2;
            continue;
        }
        const qsizetype length = static_cast<unsigned char>(bytes[position + 2]) << 8
                                 | static_cast<unsigned char>(bytes[position + 3]);
        if (marker == 0xDA)
            return bytes.indexOf(QByteArrayView("\xFF\xD9", 2), position + 2 + length) >= 0;
        position += 2 + length;
    }
    return false;
}

bool pngIsComplete(const QByteArray& bytes)
{
    qsizetype position = 8;
    while (position + 12 <= bytes.size()) {
        const qsizetype length = bigEndian32(bytes, position);
        if (bytes.mid(position + 4, 4) == "IEND")
            return true;
        position += 12 + length;
    }
    return false;
}

bool webpIsComplete(const QByteArray& bytes)
{
    return bytes.size() >= 12 && qsizetype(littleEndian32(bytes, 4)) + 8 <= bytes.size();
}

bool decodesWithQt(const QByteArray& bytes, const QByteArray& format = QByteArray())
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // Decoding at reduced size proves the data readable without paying for every pixel.
    if (reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize size = reader.size();
        if (size.isValid() && (size.width() > 256 || size.height() > 256))
            reader.setScaledSize(size.scaled(256, 256, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    return !reader.read().isNull();
}

void requireReadable(const QByteArray& bytes, Format format)
{
    bool complete = true;
    QByteArray qtFormat;
    switch (format) {
    case Format::jpeg: complete = jpegIsComplete(bytes); qtFormat = "jpeg"; break;
    case Format::png: complete = pngIsComplete(bytes); qtFormat = "png"; break;
    case Format::webp: complete = webpIsComplete(bytes); qtFormat = "webp"; break;
    case Format::tiff: qtFormat = "tiff"; break;
    case Format::gif: qtFormat = "gif"; break;
    default: break;
    }
    if (!complete || !decodesWithQt(bytes, qtFormat))
        throw EmbedError(Case::unreadableImage);
}

bool xmpPacketIsReadable(const std::string& packet)
{
    Exiv2::XmpData parsed;
    return packet.empty() || Exiv2::XmpParser::decode(parsed, packet) == 0;
}

QByteArray embedWithExiv2(const QByteArray& bytes, Format format, const std::string& text)
{
    Exiv2::Image::AutoPtr image;
    try {
        image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                          static_cast<long>(bytes.size()));
        image->readMetadata();
    } catch (const Exiv2::AnyError&) {
        throw EmbedError(Case::unreadableImage);
    }

    try {
        DescriptionFields::setExifDescription(image->exifData(), text);
        // Exiv2 cannot store IPTC in WebP; there XMP carries the caption instead.
        if (format != Format::webp)
            DescriptionFields::setIptcCaption(image->iptcData(), text);
        const bool rewriteXmp = format == Format::webp || DescriptionFields::hasXmpDescription(image->xmpData());
        if (rewriteXmp) {
            // A packet Exiv2 could not parse would be replaced by ours and lost.
            if (!xmpPacketIsReadable(image->xmpPacket()))
                throw EmbedError(Case::writeFailed);
            DescriptionFields::setXmpDescription(image->xmpData(), text);
        }
        // An untouched packet is written back exactly as it was read.
        image->writeXmpFromPacket(!rewriteXmp);
        image->writeMetadata();

        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0)
            throw EmbedError(Case::writeFailed);
        const Exiv2::DataBuf written = io.read(io.size());
        io.close();
        return QByteArray(reinterpret_cast<const char*>(written.pData_), written.size_);
    } catch (const Exiv2::AnyError&) {
        throw EmbedError(Case::writeFailed);
    }
}

QByteArray embedInGif(const QByteArray& bytes, const std::string& text)
{
    const auto layout = GifXmpWriter::parse(bytes);
    if (!layout)
        throw EmbedError(Case::unreadableImage);
    requireReadable(bytes, Format::gif);
    std::string packet;
    if (!DescriptionFields::packetWithDescription(layout->xmpPacket.value_or(std::string()), text, packet))
        throw EmbedError(Case::writeFailed);
    return GifXmpWriter::withXmpPacket(bytes, *layout, packet);
}

}  // namespace

QByteArray embed(const QByteArray& imageBytes, const QString& description)
{
    DescriptionFields::prepareExiv2();
    const std::string text = description.toStdString();
    const Format format = formatOf(imageBytes);
    switch (format) {
    case Format::jpeg:
    case Format::png:
    case Format::tiff:
    case Format::webp:
        requireReadable(imageBytes, format);
        return embedWithExiv2(imageBytes, format, text);
    case Format::gif:
        return embedInGif(imageBytes, text);
    case Format::heic:
        return HeifDescriptionWriter::embed(imageBytes, text);
    case Format::otherHeif:
        if (HeifDescriptionWriter::isReadable(imageBytes))
            throw EmbedError(Case::unsupportedFormat);
        throw EmbedError(Case::unreadableImage);
    case Format::other:
        // An image that decodes but whose format has no metadata this embedder can write.
        if (decodesWithQt(imageBytes))
            throw EmbedError(Case::unsupportedFormat);
        throw EmbedError(Case::unreadableImage);
    }
    throw EmbedError(Case::unreadableImage);
}

QUrl writeTemporaryFile(const QByteArray& imageBytes, const QString& description)
{
    const QByteArray embedded = embed(imageBytes, description);

    QString extension = QMimeDatabase().mimeTypeForName(mimeTypeName(formatOf(imageBytes))).preferredSuffix();
    if (extension.isEmpty())
        extension = QStringLiteral("jpg");
    const QString name = QStringLiteral("alt-text-embedded-")
                         + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper()
                         + QLatin1Char('.') + extension;
    const QString path = QDir(QDir::tempPath()).filePath(name);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(embedded) != embedded.size() || !file.commit())
        throw FileWriteError(path, file.errorString());
    return QUrl::fromLocalFile(path);
}

}  // namespace AltTextEmbedder
