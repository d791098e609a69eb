#include "BrisfellCore/AltTextEmbedder.h"

#include "BrisfellCore/EncodedImageChecks.h"
#include "BrisfellCore/FileSystemError.h"
#include "BrisfellCore/GifXmpWriter.h"
#include "BrisfellCore/HeifDescriptionWriter.h"
#include "BrisfellCore/IptcDigest.h"
#include "BrisfellCore/Logging.h"
#include "BrisfellCore/PngChunks.h"
#include "BrisfellCore/TiffDirectoryEditor.h"
#include "Platform/Metadata/DescriptionFields.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>

namespace AltTextEmbedder {

QString EmbedError::errorDescription() const
{
    return reasonText.isEmpty() ? rawValue(caseValue) : rawValue(caseValue) + QStringLiteral(": ") + reasonText;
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

// The JPEG without its EXIF segments, for a file whose EXIF block Exiv2 cannot read: such a
// frame has no readable properties and starts from an empty set. Nothing when no segment goes.
std::optional<QByteArray> jpegWithoutExif(const QByteArray& bytes)
{
    QByteArray kept = bytes.left(2);
    qsizetype position = 2;
    bool dropped = false;
    while (position + 4 <= bytes.size()) {
        if (uchar(bytes[position]) != 0xFF || uchar(bytes[position + 1]) == 0xFF) {
            kept += bytes[position++];  // stray and fill bytes stay as they were
            continue;
        }
        const uchar marker = uchar(bytes[position + 1]);
        if (marker == 0xDA || marker == 0xD9)
            break;
        const qsizetype end = position + 2 + (uchar(bytes[position + 2]) << 8 | uchar(bytes[position + 3]));
        if (end > bytes.size())
            return std::nullopt;
        if (marker == 0xE1 && QByteArrayView(bytes).sliced(position + 4).startsWith(QByteArrayView("Exif\0\0", 6)))
            dropped = true;
        else
            kept += QByteArrayView(bytes).sliced(position, end - position);
        position = end;
    }
    if (!dropped)
        return std::nullopt;
    return kept + bytes.mid(position);
}

// The image with its metadata read. Exiv2 reads from the buffer it is given and may write back
// into it (TIFF metadata is rewritten in place), so `bytes` must be the embedder's own copy.
Exiv2::Image::AutoPtr openWithMetadata(QByteArray& bytes, Format format)
{
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                               static_cast<long>(bytes.size()));
        image->readMetadata();
        return image;
    } catch (const Exiv2::AnyError& error) {
        // The pixels decode (checked before), so only the EXIF block is at fault.
        const auto withoutExif = format == Format::jpeg ? jpegWithoutExif(bytes) : std::nullopt;
        if (!withoutExif)
            throw EmbedError(Case::unreadableImage);
        qCWarning(logAltTextEmbedder) << "Writing into a JPEG whose EXIF block cannot be read:" << error.what();
        bytes = *withoutExif;
        return openWithMetadata(bytes, format);
    }
}

// The TIFF file made ready for Exiv2, which writes the first page's metadata only: every later
// page gets ImageDescription and an IPTC block with the caption (its older IPTC fields kept), and
// a description in its own XMP packet is replaced. The first page loses its ImageDescription,
// which Exiv2 then adds anew: a tag it must add makes Exiv2 write the whole file afresh from what
// the directories reference, so that no replaced text (nor a directory edited here) stays behind
// in unreferenced bytes, and the same text written twice gives the same file. A page chain that
// loops back ends after its last page, so that no old directory stays reachable as a page.
QByteArray tiffPreparedForRewriting(QByteArray tiff, const std::string& text)
{
    constexpr quint16 imageDescription = 270;
    constexpr quint16 xmp = 700;
    constexpr quint16 iptc = 33723;
    const int pages = EncodedImageChecks::tiffDirectoryCount(tiff);
    for (int page = 0; page < pages; ++page) {
        if (TiffDirectoryEditor::repeatsATag(tiff, page))
            throw EmbedError(Case::writeFailed,
                             QStringLiteral("A page of this TIFF file lists the same tag twice, and a copy could keep "
                                            "only one of them."));
    }
    for (int page = 1; page < pages; ++page) {
        Exiv2::IptcData fields;
        if (const auto stored = TiffDirectoryEditor::tagValue(tiff, page, iptc)) {
            // An unreadable block starts from an empty set.
            if (Exiv2::IptcParser::decode(fields, reinterpret_cast<const Exiv2::byte*>(stored->constData()),
                                          uint32_t(stored->size()))
                != 0)
                fields.clear();
        }
        DescriptionFields::setIptcCaption(fields, text);
        const Exiv2::DataBuf encoded = Exiv2::IptcParser::encode(fields);
        QByteArray block(reinterpret_cast<const char*>(encoded.pData_), encoded.size_);
        block = block.leftJustified((block.size() + 3) / 4 * 4, '\0');  // stored as LONGs, as on the first page
        const QByteArray ascii = QByteArray::fromStdString(text) + '\0';
        QList<TiffDirectoryEditor::Tag> tags{{imageDescription, 2, quint32(ascii.size()), ascii},
                                             {iptc, 4, quint32(block.size() / 4), block}};
        if (const auto stored = TiffDirectoryEditor::tagValue(tiff, page, xmp)) {
            const std::string packet = stored->left(stored->indexOf('\0')).toStdString();
            Exiv2::XmpData parsed;
            // A packet that cannot be read would be lost when rewritten.
            if (Exiv2::XmpParser::decode(parsed, packet) != 0)
                throw EmbedError(Case::writeFailed);
            std::string rewritten;
            if (DescriptionFields::hasXmpDescription(parsed)) {
                if (!DescriptionFields::packetWithDescription(packet, text, rewritten))
                    throw EmbedError(Case::writeFailed);
                tags.append({xmp, 1, quint32(rewritten.size()), QByteArray::fromStdString(rewritten)});
            }
        }
        const auto edited = TiffDirectoryEditor::withTags(tiff, page, tags);
        if (!edited)
            throw EmbedError(Case::writeFailed);
        tiff = *edited;
    }
    const auto firstPage = TiffDirectoryEditor::withTags(tiff, 0, {}, {imageDescription});
    if (!firstPage)
        throw EmbedError(Case::writeFailed);
    return *firstPage;
}

std::set<std::string> exifKeys(const Exiv2::ExifData& exif)
{
    std::set<std::string> keys;
    for (const auto& datum : exif)
        keys.insert(datum.key());
    return keys;
}

// The EXIF keys a JPEG keeps when the block is written back as it is: Exiv2 leaves out, for
// every JPEG, directories and image-structure tags that have no place there.
std::set<std::string> keysAJpegKeeps(const Exiv2::ExifData& exif, Exiv2::ByteOrder order)
{
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif);
    Exiv2::ExifData written;
    if (!blob.empty())
        Exiv2::ExifParser::decode(written, blob.data(), uint32_t(blob.size()));
    return exifKeys(written);
}

// Exiv2 drops EXIF tags (the thumbnail first) without a word when the block would pass a JPEG
// segment's 64 KB; a copy that lost metadata that way is refused instead.
void requireExifKept(const std::set<std::string>& expected, const QByteArray& written)
{
    Exiv2::ExifData writtenExif;
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(written.constData()),
                                               static_cast<long>(written.size()));
        image->readMetadata();
        writtenExif = image->exifData();
    } catch (const Exiv2::AnyError&) {
        throw EmbedError(Case::writeFailed, QStringLiteral("The copy's metadata could not be read back."));
    }
    const std::set<std::string> kept = exifKeys(writtenExif);
    for (const std::string& key : expected) {
        if (!kept.count(key))
            throw EmbedError(Case::writeFailed,
                             QStringLiteral("The description does not fit beside the EXIF metadata this JPEG already "
                                            "holds: a JPEG keeps EXIF in one segment of at most 64 KB, and writing it "
                                            "there would drop %1.")
                                 .arg(QString::fromStdString(key)));
    }
}

// The TIFF structure that a PNG eXIf chunk holds, for the EXIF data as it stands.
QByteArray exifChunkData(const Exiv2::ExifData& exif, Exiv2::ByteOrder order)
{
    // TiffParser, unlike ExifParser, does not shrink the block to fit a JPEG segment.
    Exiv2::MemIo io;
    Exiv2::TiffParser::encode(io, nullptr, 0, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif,
                              Exiv2::IptcData(), Exiv2::XmpData());
    const Exiv2::DataBuf data = io.read(io.size());
    return QByteArray(reinterpret_cast<const char*>(data.pData_), data.size_);
}

// Exiv2 writes PNG EXIF as a legacy "Raw profile type exif" text chunk, which readers that know
// only the standard eXIf chunk do not find; a file that had eXIf keeps it as eXIf, in its place
// before the image data.
QByteArray withExifChunk(const QByteArray& png, const QByteArray& exif)
{
    const auto chunks = PngChunks::list(png);
    if (!chunks)
        throw EmbedError(Case::writeFailed);
    QByteArray result = png.left(8);
    bool placed = false;
    for (const PngChunks::Chunk& chunk : *chunks) {
        if (chunk.type == "eXIf")
            continue;
        if (!placed && (chunk.type == "IDAT" || chunk.type == "IEND")) {
            result += PngChunks::chunk("eXIf", exif);
            placed = true;
        }
        result += QByteArrayView(png).sliced(chunk.begin, chunk.end() - chunk.begin);
    }
    return result;
}

bool hasChunk(const QByteArray& png, const QByteArray& type)
{
    const auto chunks = PngChunks::list(png);
    return chunks && std::any_of(chunks->begin(), chunks->end(), [&](const PngChunks::Chunk& chunk) { return chunk.type == type; });
}

QByteArray embedWithExiv2(const QByteArray& input, Format format, const std::string& text)
{
    // A deep copy: Exiv2 may write into the buffer it reads, and the caller's bytes (and every
    // QByteArray sharing them) must never change.
    QByteArray bytes(input.constData(), input.size());
    if (format == Format::tiff)
        bytes = tiffPreparedForRewriting(bytes, text);
    Exiv2::Image::AutoPtr image = openWithMetadata(bytes, format);

    try {
        // Exiv2 hands out the packet as stored only while it writes from the packet;
        // otherwise it serialises its parsed copy.
        image->writeXmpFromPacket(true);
        const std::string storedPacket = image->xmpPacket();
        Exiv2::ExifData& exif = image->exifData();
        const std::set<std::string> exifBefore = format == Format::jpeg ? keysAJpegKeeps(exif, image->byteOrder())
                                                                        : std::set<std::string>();
        DescriptionFields::setExifDescription(exif, text);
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
        QByteArray exifChunk;
        if (format == Format::png && hasChunk(bytes, "eXIf")) {
            exifChunk = exifChunkData(exif, image->byteOrder());
            exif.clear();  // written as eXIf below, not as Exiv2's text chunk
        }
        // An untouched packet is written back exactly as it was read.
        image->writeXmpFromPacket(!rewriteXmp);
        image->writeMetadata();

        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0)
            throw EmbedError(Case::writeFailed);
        const Exiv2::DataBuf written = io.read(io.size());
        io.close();
        QByteArray output(reinterpret_cast<const char*>(written.pData_), written.size_);
        if (!exifChunk.isEmpty())
            output = withExifChunk(output, exifChunk);
        // Exiv2 rewrites the IPTC block inside Photoshop's image resources but not its digest.
        if (format == Format::jpeg)
            output = IptcDigest::refreshedInJpeg(output);
        if (format == Format::tiff)
            output = IptcDigest::refreshedInTiff(output);
        if (format == Format::jpeg)
            requireExifKept(exifBefore, output);
        return output;
    } catch (const Exiv2::AnyError& error) {
        throw EmbedError(Case::writeFailed, QString::fromLocal8Bit(error.what()));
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

QByteArray embed(const QByteArray& imageBytes, const QString& description, std::stop_token stop)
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
            return HeifDescriptionWriter::embed(imageBytes, text, stop);
        case Format::otherHeif:
            HeifDescriptionWriter::refuse(imageBytes, stop);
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

    // QDir::tempPath() gives an empty path for a TMPDIR that does not exist, which would put the
    // file into the working directory; the temporary directory must be there and be a folder.
    const QString configured = qEnvironmentVariable("TMPDIR");
    const QString directory = configured.isEmpty() ? QStringLiteral("/tmp") : configured;
    struct stat attributes {};
    if (::stat(QFile::encodeName(directory).constData(), &attributes) != 0)
        throw FileSystemError::fromErrno(directory, errno);
    if (!S_ISDIR(attributes.st_mode))
        throw FileSystemError::fromErrno(directory, ENOTDIR);
    const QString path = QDir(QDir::cleanPath(QFileInfo(directory).absoluteFilePath())).filePath(name);

    QSaveFile file(path);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly) || file.write(embedded) != embedded.size() || !file.commit()) {
        // QSaveFile may report only "Unknown error"; the system's own words say more.
        const int code = errno;
        const QString message = file.errorString();
        if (code != 0 && (message.isEmpty() || message == QStringLiteral("Unknown error")))
            throw FileSystemError::fromErrno(path, code);
        throw FileSystemError(path, code, message);
    }
    return QUrl::fromLocalFile(path);
}

}  // namespace AltTextEmbedder
