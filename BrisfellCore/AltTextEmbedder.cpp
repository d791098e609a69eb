#include "BrisfellCore/AltTextEmbedder.h"

#include "BrisfellCore/DescriptionFields.h"
#include "BrisfellCore/EncodedImageChecks.h"
#include "BrisfellCore/FileSystemError.h"
#include "BrisfellCore/GifXmpWriter.h"
#include "BrisfellCore/HeifDescriptionWriter.h"

#include <QDir>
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

void requireReadable(const QByteArray& bytes, Format format)
{
    bool complete = true;
    QByteArray qtFormat;
    switch (format) {
    case Format::jpeg: complete = EncodedImageChecks::jpegIsComplete(bytes); qtFormat = "jpeg"; break;
    case Format::png: complete = EncodedImageChecks::pngIsComplete(bytes); qtFormat = "png"; break;
    case Format::webp: complete = EncodedImageChecks::webpIsComplete(bytes); qtFormat = "webp"; break;
    case Format::tiff: qtFormat = "tiff"; break;
    case Format::gif: qtFormat = "gif"; break;
    default: break;
    }
    if (!complete || !EncodedImageChecks::decodes(bytes, qtFormat))
        throw EmbedError(Case::unreadableImage);
    // Exiv2 rewrites only the first four directories of a TIFF file and drops the rest.
    if (format == Format::tiff && EncodedImageChecks::tiffDirectoryCount(bytes) > 4)
        throw EmbedError(Case::unsupportedFormat);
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
        // Exiv2 hands out the packet as stored only while it writes from the packet;
        // otherwise it serialises its parsed copy.
        image->writeXmpFromPacket(true);
        const std::string storedPacket = image->xmpPacket();
        DescriptionFields::setExifDescription(image->exifData(), text);
        // Exiv2 cannot store IPTC in WebP; there XMP carries the caption instead.
        if (format != Format::webp)
            DescriptionFields::setIptcCaption(image->iptcData(), text);
        const bool rewriteXmp = format == Format::webp || DescriptionFields::hasXmpDescription(image->xmpData());
        if (rewriteXmp) {
            // A packet Exiv2 could not parse would be replaced by ours and lost.
            if (!xmpPacketIsReadable(storedPacket))
                throw EmbedError(Case::writeFailed);
            DescriptionFields::setXmpDescription(image->xmpData(), text);
        }
        // PNG's own "Description" text, which Exiv2 reads as the comment, would otherwise
        // contradict the new description.
        if (format == Format::png && !image->comment().empty())
            image->setComment(text);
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
    try {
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
            if (EncodedImageChecks::decodes(imageBytes))
                throw EmbedError(Case::unsupportedFormat);
            throw EmbedError(Case::unreadableImage);
        }
    } catch (const Exiv2::AnyError&) {
        // Reading has been checked by now, so Exiv2 fails while building the new metadata.
        throw EmbedError(Case::writeFailed);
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
        throw FileSystemError(path, 0, file.errorString());
    return QUrl::fromLocalFile(path);
}

}  // namespace AltTextEmbedder
