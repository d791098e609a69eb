/*
 * Builds and inspects test images for the alt-text embedder. Writers produce pictures with a
 * marked corner, encoded files, hand-assembled GIFs and multi-page TIFFs, HEIC files with EXIF and
 * XMP, and copies of JPEG, PNG or WebP files carrying prior metadata, a raw XMP packet, a large
 * EXIF thumbnail, a broken EXIF directory offset or an eXIf chunk. Readers turn bytes back into
 * ReadBack, TiffPage and HeicContents values through Exiv2, libheif and PngChunks, so a test can
 * embed text and check what each reader sees. readExif and readXmp are shared by the Exiv2, eXIf,
 * XMP-packet and HEIC readers, so every path fills ReadBack the same way.
 */
#include "EmbedderTestImages.h"

#include "Platform/HeifDecoding/HeifOwned.h"
#include "BrisfellCore/PngChunks.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSet>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace EmbedderTestImages {
namespace {

// The eight-byte application identifier and three-byte authentication code that follow a GIF
// application extension header when it holds XMP.
const QByteArray xmpIdentifier("XMP DataXMP");

// GIF stores its 16-bit fields low byte first: 8 becomes the bytes 08 00.
void appendLittle16(QByteArray& bytes, int value)
{
    bytes.append(char(value & 0xFF));
    bytes.append(char((value >> 8) & 0xFF));
}

// LZW with a clear code before every pair of pixels keeps the code width at its
// minimum: valid GIF data without a real compressor.
QByteArray lzwWithoutCompression(const QList<int>& indices)
{
    // With a minimum code size of 2, GIF fixes the clear code at 4, the end code at 5 and the
    // first code width at 3 bits; pixel indices must stay below 4.
    const int clearCode = 4;
    const int endCode = 5;
    const int codeWidth = 3;
    QList<int> codes;
    // A decoder adds a table entry only from the second code after a clear, so each clear and pair
    // adds at most one entry and the width never has to grow past 3 bits.
    for (qsizetype i = 0; i < indices.size(); i += 2) {
        codes.append(clearCode);
        codes.append(indices[i]);
        if (i + 1 < indices.size())
            codes.append(indices[i + 1]);
    }
    codes.append(endCode);

    QByteArray packed;
    quint32 buffer = 0;
    int bits = 0;
    // Codes are packed least significant bit first: eight 3-bit codes fill exactly three bytes,
    // and leftover bits wait in buffer for the next code.
    for (const int code : codes) {
        buffer |= quint32(code) << bits;
        bits += codeWidth;
        while (bits >= 8) {
            packed.append(char(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    }
    // The last partial byte goes out with its high bits zero.
    if (bits > 0)
        packed.append(char(buffer & 0xFF));

    QByteArray blocks;
    blocks.append(char(2));  // LZW minimum code size
    // Data goes out in sub-blocks of at most 255 bytes, each led by its length, and a zero-length
    // block ends the image data.
    for (qsizetype start = 0; start < packed.size(); start += 255) {
        const QByteArray chunk = packed.mid(start, 255);
        blocks.append(char(chunk.size()));
        blocks.append(chunk);
    }
    blocks.append(char(0));
    return blocks;
}

// Empty when the key is missing, so a test can tell an absent tag from an empty one.
std::optional<QString> stringOf(const Exiv2::ExifData& exif, const char* key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end())
        return std::nullopt;
    return QString::fromStdString(found->toString());
}

void readExif(const Exiv2::ExifData& exif, ReadBack& result)
{
    // Both are assigned even when missing, so a later call clears what an earlier one found;
    // orientation is set only when present.
    result.exifDescription = stringOf(exif, "Exif.Image.ImageDescription");
    result.captureDate = stringOf(exif, "Exif.Photo.DateTimeOriginal");
    const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (orientation != exif.end())
        result.orientation = int(orientation->toLong());
}

void readXmp(const Exiv2::XmpData& xmp, ReadBack& result)
{
    const auto description = xmp.findKey(Exiv2::XmpKey("Xmp.dc.description"));
    if (description != xmp.end()) {
        // A reference cast, so a description stored as anything but a language alternative throws
        // std::bad_cast.
        const auto& alternatives = dynamic_cast<const Exiv2::LangAltValue&>(description->value());
        // Every language is listed, but only the x-default text becomes xmpDescription.
        for (const auto& [language, text] : alternatives.value_)
            result.xmpDescriptionLanguages.append(QString::fromStdString(language));
        const auto preferred = alternatives.value_.find("x-default");
        if (preferred != alternatives.value_.end())
            result.xmpDescription = QString::fromStdString(preferred->second);
    }
    const auto subject = xmp.findKey(Exiv2::XmpKey("Xmp.dc.subject"));
    // Subjects are appended, so reading two packets into one ReadBack collects the subjects of
    // both.
    if (subject != xmp.end())
        for (long i = 0; i < subject->count(); ++i)
            result.xmpSubjects.append(QString::fromStdString(subject->toString(i)));
}

QByteArray bytesOf(Exiv2::Image& image)
{
    // After writeMetadata the image's in-memory IO holds the rewritten file, so reading its whole
    // size returns the new bytes.
    Exiv2::BasicIo& io = image.io();
    io.open();
    Exiv2::DataBuf data = io.read(io.size());
    io.close();
    return QByteArray(reinterpret_cast<const char*>(data.pData_), data.size_);
}

template <typename T>
using Owned = HeifOwned<T>;

// libheif writer callback: the user pointer is the QByteArray passed to heif_context_write, every
// chunk is appended and success is always reported.
heif_error appendTo(heif_context*, const void* data, size_t size, void* buffer)
{
    static_cast<QByteArray*>(buffer)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

}  // namespace

QImage picture(int width, int height, int seed)
{
    // Red rises with x and green with y, blue mixes seed with x*y; for width 100, x 50 gives red
    // 127. Different seeds give different pictures of one size.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 255) / width, (y * 255) / height, (seed * 40 + x * y) % 256));
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 4, height / 4, Qt::white);  // marks the top-left corner
    return image;
}

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // qFatal aborts the run, so callers never receive bytes from a failed write.
    if (!writer.write(image))
        qFatal("Qt cannot write %s: %s", format, qPrintable(writer.errorString()));
    return bytes;
}

QList<QImage> decodedFrames(const QByteArray& bytes)
{
    // QBuffer needs a non-const array, so the reader works on a copy.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Animated formats advance on every read; multi-page TIFF needs an explicit jump.
    const int count = std::max(reader.imageCount(), 1);
    QList<QImage> frames;
    for (int index = 0; index < count; ++index) {
        const QImage frame = reader.read();
        // A null frame means the reader has nothing more, so there may be fewer frames than count.
        if (frame.isNull())
            break;
        frames.append(frame);
        if (!reader.supportsAnimation() && index + 1 < count && !reader.jumpToNextImage())
            break;
    }
    return frames;
}

QByteArray animatedGif(int frameCount, bool version87a)
{
    const int size = 8;
    // GIF87a has no extension blocks, so that header gets no loop extension, comment or frame
    // delays.
    QByteArray gif(version87a ? "GIF87a" : "GIF89a");
    appendLittle16(gif, size);
    appendLittle16(gif, size);
    gif.append(char(0x81));  // a global colour table of 4 entries
    gif.append(char(0));
    gif.append(char(0));
    gif.append(QByteArray::fromHex("000000ff000000ff000000ff"));
    if (!version87a) {
        gif.append(QByteArray::fromHex("21ff0b") + "NETSCAPE2.0" + QByteArray::fromHex("0301000000"));
        const QByteArray comment("drawn by the test");
        gif.append(QByteArray::fromHex("21fe") + char(comment.size()) + comment + char(0));
    }
    for (int frame = 0; frame < frameCount; ++frame) {
        if (!version87a)
            gif.append(QByteArray::fromHex("21f904000a000000"));  // 100 ms, no transparency
        // Image descriptor: each frame sits at 0,0 and covers the whole 8 by 8 screen, with flags
        // 0 so the global colour table applies.
        gif.append(char(0x2C));
        appendLittle16(gif, 0);
        appendLittle16(gif, 0);
        appendLittle16(gif, size);
        appendLittle16(gif, size);
        gif.append(char(0));
        // Frame 0 repeats x%4 along each row; later frames mix in y and the frame number, so the
        // frames differ.
        QList<int> indices;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                indices.append((x + y * frame + frame) % 4);
        gif.append(lzwWithoutCompression(indices));
    }
    // 0x3B is the GIF trailer that ends the file.
    gif.append(char(0x3B));
    return gif;
}

QByteArray multiPageTiff(int pageCount, const TiffShape& shape)
{
    const int width = 8;
    const int height = 6;
    // Writes value in size bytes in the shape's byte order: 0x0102 in two bytes is 01 02
    // big-endian and 02 01 little-endian.
    const auto number = [&](quint32 value, int size) {
        QByteArray bytes;
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (shape.bigEndian ? size - 1 - i : i);
            bytes.append(char((value >> shift) & 0xFF));
        }
        return bytes;
    };
    QByteArray tiff = shape.bigEndian ? QByteArray("MM\0*", 4) : QByteArray("II*\0", 4);
    tiff += number(0, 4);  // patched with the first directory's offset
    // Where the next directory's offset goes; it starts at the header's first-directory field, so
    // page 0 patches the header.
    qsizetype previousNextPointer = 4;
    QList<quint32> directories;
    for (int page = 0; page < pageCount; ++page) {
        const quint32 dataOffset = quint32(tiff.size());
        // Each page's 48 pixel bytes come before its directory; the page number shifts the values
        // so pages differ.
        for (int i = 0; i < width * height; ++i)
            tiff.append(char((i * 5 + page * 60) % 256));
        // Padding keeps each directory at an even offset, as TIFF requires.
        if (tiff.size() % 2)
            tiff.append(char(0));
        const quint32 directoryOffset = quint32(tiff.size());
        directories.append(directoryOffset);
        tiff.replace(previousNextPointer, 4, number(directoryOffset, 4));
        struct Entry { int tag; int type; QByteArray value; };
        // Each entry's type is 3 (SHORT), 4 (LONG) or 2 (ASCII) in TIFF's numbering; every value
        // fits the 4-byte value field.
        QList<Entry> entries = {
            {254, 4, number(2, 4)},  // a page of a multi-page file
            {256, 3, number(width, 2)}, {257, 3, number(height, 2)}, {258, 3, number(8, 2)}, {259, 3, number(1, 2)},
            {262, 3, number(1, 2)}, {273, 4, number(dataOffset, 4)}, {277, 3, number(1, 2)},
            {278, 3, number(height, 2)}, {279, 4, number(quint32(width * height), 4)},
        };
        // On the chosen page the same tag is written twice with two different strings.
        if (page == shape.pageRepeatingATag)
            entries += {{305, 2, QByteArray("one", 4)}, {305, 2, QByteArray("two", 4)}};
        tiff += number(quint32(entries.size()), 2);
        for (const Entry& entry : entries) {
            tiff += number(quint32(entry.tag), 2) + number(quint32(entry.type), 2);
            // An entry is 12 bytes: tag, type, a count (the string length with its zero for ASCII,
            // else 1) and a 4-byte value, left-justified and zero-padded.
            tiff += number(entry.type == 2 ? quint32(entry.value.size()) : 1, 4);
            tiff += entry.value.leftJustified(4, '\0');
        }
        // The last directory's next pointer stays 0, ending the chain, unless patched below.
        previousNextPointer = tiff.size();
        tiff += number(0, 4);
    }
    // Pointing the last page back at an earlier directory turns the chain into a loop, which
    // tiffPageCount reports as nullopt.
    if (shape.lastPageLinksBackTo >= 0)
        tiff.replace(previousNextPointer, 4, number(directories[shape.lastPageLinksBackTo], 4));
    return tiff;
}

std::optional<int> tiffPageCount(const QByteArray& tiff)
{
    // Anything not starting MM is read as little-endian.
    const bool bigEndian = tiff.startsWith("MM");
    const auto number = [&](qsizetype at, int size) -> std::optional<quint32> {
        if (at < 0 || at + size > tiff.size())
            return std::nullopt;
        quint32 value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | uchar(tiff[at + (bigEndian ? i : size - 1 - i)]);
        return value;
    };
    QSet<quint32> seen;
    std::optional<quint32> directory = number(4, 4);
    for (int pages = 0;; ++pages) {
        // A directory seen before means a loop, a pointer past the end an unreadable chain; both
        // give nullopt instead of a count.
        if (!directory || seen.contains(*directory))
            return std::nullopt;
        if (*directory == 0)
            return pages;
        seen.insert(*directory);
        const std::optional<quint32> entries = number(*directory, 2);
        if (!entries)
            return std::nullopt;
        // The next pointer follows the 2-byte entry count and 12 bytes per entry: a directory at
        // 100 with 10 entries has it at 222.
        directory = number(qsizetype(*directory) + 2 + 12 * qsizetype(*entries), 4);
    }
}

QByteArray withExistingMetadata(const QByteArray& bytes, const QByteArray& keyword,
                                const std::optional<QString>& xmpDescription)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                           long(bytes.size()));
    image->readMetadata();
    image->exifData()["Exif.Photo.DateTimeOriginal"] = "2021:06:01 10:00:00";
    // The keyword goes to the XMP subject for WebP and to IPTC Keywords for every other format.
    if (image->imageType() == Exiv2::ImageType::webp) {
        image->xmpData()["Xmp.dc.subject"] = keyword.toStdString();
    } else {
        Exiv2::StringValue value(keyword.toStdString());
        image->iptcData().add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &value);
    }
    if (xmpDescription) {
        Exiv2::LangAltValue alternatives;
        // An x-default text and a German alternative, so the description holds two languages.
        alternatives.value_["x-default"] = xmpDescription->toStdString();
        alternatives.value_["de"] = "Eine alte Beschreibung";
        image->xmpData().add(Exiv2::XmpKey("Xmp.dc.description"), &alternatives);
        // WebP already holds the keyword as a subject from above; other formats add it here
        // alongside IPTC.
        if (image->imageType() != Exiv2::ImageType::webp)
            image->xmpData()["Xmp.dc.subject"] = keyword.toStdString();
    }
    image->writeMetadata();
    return bytesOf(*image);
}

QByteArray withRawXmpPacket(const QByteArray& bytes, const QByteArray& packet)
{
    QByteArray result = bytes;
    // A JPEG gets an APP1 segment right after its start marker; the 2-byte length counts itself
    // plus the namespace string, its terminating zero and the packet.
    if (bytes.startsWith("\xFF\xD8")) {
        const QByteArray payload = QByteArray("http://ns.adobe.com/xap/1.0/", 29) + packet;
        QByteArray segment = QByteArray::fromHex("ffe1");
        segment.append(char((payload.size() + 2) >> 8));
        segment.append(char((payload.size() + 2) & 0xFF));
        result.insert(2, segment + payload);
    } else {
        // Anything else is taken as PNG: an iTXt chunk whose keyword is followed by a zero
        // separator, zero compression flag and method, and empty language and translated keyword,
        // each ended by zero, 22 bytes in all.
        const QByteArray data = QByteArray("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet;
        // indexOf("IDAT") - 4 is the start of that chunk's length field, so the new chunk lands
        // before the first image data.
        result.insert(result.indexOf("IDAT") - 4, PngChunks::chunk("iTXt", data));
    }
    return result;
}

QByteArray xmpPacketOf(const QByteArray& bytes)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                           long(bytes.size()));
    image->readMetadata();
    image->writeXmpFromPacket(true);  // otherwise Exiv2 serialises its parsed copy
    return QByteArray::fromStdString(image->xmpPacket());
}

ReadBack readWithExiv2(const QByteArray& bytes)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                           long(bytes.size()));
    image->readMetadata();
    ReadBack result;
    result.comment = QString::fromStdString(image->comment());
    readExif(image->exifData(), result);
    const Exiv2::IptcData& iptc = image->iptcData();
    for (const auto& datum : iptc) {
        if (datum.key() == "Iptc.Application2.Caption") {
            // Captions are counted and the last one read is kept, so a test can see duplicates.
            ++result.iptcCaptionCount;
            result.iptcCaption = QString::fromStdString(datum.toString());
        } else if (datum.key() == "Iptc.Application2.Keywords") {
            result.iptcKeywords.append(QString::fromStdString(datum.toString()));
        } else if (datum.key() == "Iptc.Envelope.CharacterSet") {
            result.iptcCharacterSet = QByteArray::fromStdString(datum.toString());
        }
    }
    readXmp(image->xmpData(), result);
    return result;
}

QList<TiffPage> readTiffPages(const QByteArray& tiff)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(tiff.constData()), long(tiff.size()));
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    QList<TiffPage> pages;
    // Four groups are read whatever the file holds, so a TIFF with fewer pages yields pages with
    // empty fields.
    for (const char* group : {"Image", "Thumbnail", "Image2", "Image3"}) {
        const std::string prefix = std::string("Exif.") + group + ".";
        TiffPage page;
        page.description = stringOf(exif, (prefix + "ImageDescription").c_str());
        const auto iptcBlock = exif.findKey(Exiv2::ExifKey(prefix + "IPTCNAA"));
        if (iptcBlock != exif.end()) {
            // The IPTC block is copied out in the file's byte order and parsed; a parse result
            // other than 0 leaves the caption empty.
            Exiv2::DataBuf raw(iptcBlock->size());
            iptcBlock->copy(raw.pData_, image->byteOrder());
            Exiv2::IptcData iptc;
            if (Exiv2::IptcParser::decode(iptc, raw.pData_, uint32_t(raw.size_)) == 0) {
                const auto caption = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
                if (caption != iptc.end())
                    page.iptcCaption = QString::fromStdString(caption->toString());
            }
        }
        pages.append(page);
    }
    // The first page's IPTC is read the way every reader reads it.
    pages[0].iptcCaption = readWithExiv2(tiff).iptcCaption;
    return pages;
}

QByteArray withLargeExifThumbnail(const QByteArray& jpeg, int thumbnailBytes)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.constData()), long(jpeg.size()));
    image->readMetadata();
    // A thumbnail of noise compresses badly, as a detailed photograph's does.
    QImage noise(400, 300, QImage::Format_RGB32);
    // A fixed-seed linear congruential generator gives the same noise each run; state >> 8 keeps
    // its top 24 bits as the pixel colour.
    quint32 state = 12345;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            noise.setPixel(x, y, state >> 8);
        }
    QByteArray thumbnail = encoded(noise, "jpeg");
    // The encoded noise must reach the requested size, or the run aborts.
    if (thumbnail.size() < thumbnailBytes)
        qFatal("noise thumbnail too small");
    // Cut to thumbnailBytes - 2 and given the two-byte end-of-image marker, so a request for 60000
    // gives exactly 60000 bytes that still end like a JPEG.
    thumbnail = thumbnail.left(thumbnailBytes - 2) + QByteArray("\xFF\xD9", 2);
    Exiv2::ExifThumb(image->exifData())
        .setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumbnail.constData()), long(thumbnail.size()));
    image->writeMetadata();
    return bytesOf(*image);
}

int exifThumbnailSize(const QByteArray& jpeg)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.constData()), long(jpeg.size()));
    image->readMetadata();
    return int(Exiv2::ExifThumbC(image->exifData()).copy().size_);
}

QByteArray withExifDirectoryOutsideItsBlock(const QByteArray& jpeg)
{
    QByteArray bytes = jpeg;
    // Only a little-endian TIFF header directly after the Exif identifier is matched; any other
    // file aborts the run.
    qsizetype header = bytes.indexOf(QByteArray("Exif\0\0II*\0", 10));
    if (header < 0)
        qFatal("no little-endian EXIF block");
    // The first directory's offset, right after the TIFF header's magic number.
    const QByteArray far = QByteArray::fromHex("f0ffff7f");
    // header + 10 skips the six-byte Exif identifier and the four-byte TIFF magic to reach the
    // directory offset, which is overwritten with far.
    bytes.replace(header + 10, 4, far);
    return bytes;
}

QByteArray withExifChunk(const QByteArray& png)
{
    Exiv2::ExifData exif;
    exif["Exif.Photo.DateTimeOriginal"] = "2021:06:01 10:00:00";
    exif["Exif.Image.Make"] = "Quillmoor Test Camera";
    Exiv2::Blob blob;
    // Encoded big-endian in its bare TIFF form, the form an eXIf chunk holds, then inserted before
    // the first IDAT chunk.
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    const QByteArray data(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
    const qsizetype idat = png.indexOf("IDAT") - 4;
    return png.left(idat) + PngChunks::chunk("eXIf", data) + png.mid(idat);
}

QList<QByteArray> pngChunkTypes(const QByteArray& png)
{
    QList<QByteArray> types;
    // A PNG that PngChunks::list cannot parse gives an empty list.
    if (const auto chunks = PngChunks::list(png))
        for (const PngChunks::Chunk& chunk : *chunks)
            types.append(chunk.type);
    return types;
}

ReadBack readExifChunk(const QByteArray& png)
{
    ReadBack result;
    const auto chunks = PngChunks::list(png);
    if (!chunks)
        return result;
    for (const PngChunks::Chunk& chunk : *chunks) {
        if (chunk.type != "eXIf")
            continue;
        Exiv2::ExifData exif;
        // Each eXIf chunk is decoded in turn; since readExif assigns description and date
        // outright, the last chunk decides them.
        Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(png.constData() + chunk.dataBegin),
                                  uint32_t(chunk.dataLength));
        readExif(exif, result);
    }
    return result;
}

ReadBack readXmpPacket(const QByteArray& packet, ReadBack into)
{
    Exiv2::XmpData xmp;
    // A packet Exiv2 cannot parse returns into unchanged; otherwise readXmp adds to it, keeping
    // the caller's earlier fields.
    if (Exiv2::XmpParser::decode(xmp, packet.toStdString()) != 0)
        return into;
    readXmp(xmp, into);
    return into;
}

QList<QByteArray> gifXmpPackets(const QByteArray& gif)
{
    QList<QByteArray> packets;
    const QByteArray marker = QByteArray::fromHex("21ff0b") + xmpIdentifier;
    // Each packet runs from just after the marker to the end of the closing xpacket instruction.
    for (qsizetype start = gif.indexOf(marker); start >= 0; start = gif.indexOf(marker, start + 1)) {
        const qsizetype packetStart = start + marker.size();
        const qsizetype packetEnd = gif.indexOf("<?xpacket end=", packetStart);
        packets.append(gif.mid(packetStart, gif.indexOf("?>", packetEnd) + 2 - packetStart));
    }
    return packets;
}

QByteArray gifWithoutXmp(const QByteArray& gif)
{
    QByteArray result = gif;
    const QByteArray marker = QByteArray::fromHex("21ff0b") + xmpIdentifier;
    // The GIF XMP trailer: a 1, then every byte from 0xFF down to 0, then a 0 block terminator;
    // each removal runs from the marker through it.
    QByteArray trailer(1, char(1));
    for (int value = 0xFF; value >= 0; --value)
        trailer.append(char(value));
    trailer.append(char(0));
    // Searching from the start after each removal finds the next block; a block with no trailer
    // makes the whole result empty.
    for (qsizetype start = result.indexOf(marker); start >= 0; start = result.indexOf(marker)) {
        const qsizetype end = result.indexOf(trailer, start);
        if (end < 0)
            return QByteArray();
        result.remove(start, end + trailer.size() - start);
    }
    return result;
}

bool heicEncoderAvailable()
{
    return heif_have_encoder_for_format(heif_compression_HEVC);
}

QByteArray heic(const QImage& source, int orientation, const QByteArray& iccProfile)
{
    // RGB888 gives three bytes per pixel, the layout of the interleaved RGB plane.
    const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
    heif_image* imagePointer = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &imagePointer);
    Owned<heif_image> image(imagePointer);
    heif_image_add_plane(imagePointer, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(imagePointer, heif_channel_interleaved, &stride);
    // Rows are copied one by one because libheif's stride and QImage's line length can differ.
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + y * stride, rgb.constScanLine(y), size_t(rgb.width() * 3));
    if (!iccProfile.isEmpty())
        heif_image_set_raw_color_profile(imagePointer, "prof", iccProfile.constData(), size_t(iccProfile.size()));

    Owned<heif_context> context(heif_context_alloc());
    heif_encoder* encoderPointer = nullptr;
    heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoderPointer);
    Owned<heif_encoder> encoder(encoderPointer);
    heif_encoder_set_lossy_quality(encoderPointer, 95);
    Owned<heif_encoding_options> options(heif_encoding_options_alloc());
    // The orientation goes into the encoding options and also into the EXIF written below.
    options->image_orientation = heif_orientation(orientation);
    heif_image_handle* handlePointer = nullptr;
    heif_context_encode_image(context.get(), imagePointer, encoderPointer, options.get(), &handlePointer);
    Owned<const heif_image_handle> handle(handlePointer);
    // Adds a thumbnail of at most 16 pixels on its longer side, so readers find one thumbnail.
    heif_context_encode_thumbnail(context.get(), imagePointer, handlePointer, encoderPointer, options.get(), 16,
                                  nullptr);

    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = uint16_t(orientation);
    exif["Exif.Photo.DateTimeOriginal"] = "2021:06:01 10:00:00";
    Exiv2::Blob exifBlob;
    Exiv2::ExifParser::encode(exifBlob, Exiv2::littleEndian, exif);
    heif_context_add_exif_metadata(context.get(), handlePointer, exifBlob.data(), int(exifBlob.size()));

    Exiv2::XmpData xmp;
    xmp["Xmp.dc.subject"] = "harbour";
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    heif_context_add_XMP_metadata(context.get(), handlePointer, packet.data(), int(packet.size()));

    QByteArray bytes;
    // Writer API version 1 with appendTo, which receives &bytes as its user pointer.
    heif_writer writer{1, appendTo};
    heif_context_write(context.get(), &writer, &bytes);
    return bytes;
}

std::optional<HeicContents> readHeic(const QByteArray& bytes)
{
    Owned<heif_context> context(heif_context_alloc());
    // Reads without copying, so bytes must outlive the context, which ends with this function.
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()), nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    HeicContents contents;
    contents.topLevelImages = heif_context_get_number_of_top_level_images(context.get());
    heif_image_handle* handlePointer = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &handlePointer).code != heif_error_Ok)
        return std::nullopt;
    Owned<const heif_image_handle> handle(handlePointer);
    // The stored size from the ispe property, as against primary, the decoded pixels.
    contents.storedWidth = heif_image_handle_get_ispe_width(handlePointer);
    contents.storedHeight = heif_image_handle_get_ispe_height(handlePointer);
    contents.thumbnails = heif_image_handle_get_number_of_thumbnails(handlePointer);

    heif_image* imagePointer = nullptr;
    if (heif_decode_image(handlePointer, &imagePointer, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    Owned<const heif_image> image(imagePointer);
    const int width = heif_image_get_width(imagePointer, heif_channel_interleaved);
    const int height = heif_image_get_height(imagePointer, heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(imagePointer, heif_channel_interleaved, &stride);
    // copy() gives the QImage its own pixels instead of pointing into the plane libheif owns.
    contents.primary = QImage(plane, width, height, stride, QImage::Format_RGB888).copy();

    // A profile size of 0 leaves iccProfile empty and skips the read.
    contents.iccProfile.resize(qsizetype(heif_image_handle_get_raw_color_profile_size(handlePointer)));
    if (!contents.iccProfile.isEmpty())
        heif_image_handle_get_raw_color_profile(handlePointer, contents.iccProfile.data());

    const int count = heif_image_handle_get_number_of_metadata_blocks(handlePointer, nullptr);
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(handlePointer, nullptr, ids.data(), count);
    for (const heif_item_id id : ids) {
        QByteArray data(qsizetype(heif_image_handle_get_metadata_size(handlePointer, id)), Qt::Uninitialized);
        heif_image_handle_get_metadata(handlePointer, id, data.data());
        const QByteArray type = heif_image_handle_get_metadata_type(handlePointer, id);
        if (type == "Exif") {
            // An EXIF block starts with a 4-byte big-endian offset to the TIFF header after it:
            // offset 0 puts the header at byte 4.
            const quint32 offset = quint32(quint8(data[0])) << 24 | quint32(quint8(data[1])) << 16
                                   | quint32(quint8(data[2])) << 8 | quint8(data[3]);
            const QByteArray tiff = data.mid(4 + offset);
            Exiv2::ExifData exif;
            Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.constData()),
                                      uint32_t(tiff.size()));
            readExif(exif, contents.metadata);
        } else if (type == "mime") {
            contents.metadata = readXmpPacket(data, contents.metadata);
        }
    }
    return contents;
}

double meanDifference(const QImage& first, const QImage& second)
{
    const QImage a = first.convertToFormat(QImage::Format_RGB888);
    const QImage b = second.convertToFormat(QImage::Format_RGB888);
    // Different sizes give 255, the largest possible mean, so a size mismatch never passes a
    // tolerance.
    if (a.size() != b.size())
        return 255.0;
    double total = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* lineA = a.constScanLine(y);
        const uchar* lineB = b.constScanLine(y);
        for (int x = 0; x < a.width() * 3; ++x)
            total += std::abs(int(lineA[x]) - int(lineB[x]));
    }
    // Mean absolute difference per byte over all three channels: 0 for identical images, 255 for
    // black against white.
    return total / (double(a.width()) * a.height() * 3);
}

}  // namespace EmbedderTestImages
