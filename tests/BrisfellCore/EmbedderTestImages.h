#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Builders and readers for the embedder tests: files made here, metadata read back
// independently of the embedder.
namespace EmbedderTestImages {

// An asymmetric colourful picture, so that a rotation or a lost frame shows.
QImage picture(int width, int height, int seed = 0);

// Encodes with Qt's own writer ("jpeg", "png", "tiff", "webp", "bmp").
QByteArray encoded(const QImage& image, const char* format);

// Every frame Qt decodes, in order.
QList<QImage> decodedFrames(const QByteArray& bytes);

// A hand-built animated GIF: a 4-colour palette, a looping extension, a comment and
// one graphic control extension per frame, each frame drawn differently.
QByteArray animatedGif(int frameCount, bool version87a = false);

// A hand-built uncompressed greyscale TIFF with one directory per page.
struct TiffShape {
    bool bigEndian = false;
    int lastPageLinksBackTo = -1;  // a page chain that loops back to that page
    int pageRepeatingATag = -1;    // lists Software twice, with different values
};
QByteArray multiPageTiff(int pageCount, const TiffShape& shape = {});

// The number of directories in a TIFF file's main chain, read link by link; nothing when the
// chain loops back or leaves the file.
std::optional<int> tiffPageCount(const QByteArray& tiff);

// Adds an IPTC keyword, an EXIF capture date and optionally an XMP description and
// subject to a file Exiv2 can write (a keyword needs IPTC, so WebP takes it in XMP).
QByteArray withExistingMetadata(const QByteArray& bytes, const QByteArray& keyword,
                                const std::optional<QString>& xmpDescription = std::nullopt);

// Stores an XMP packet exactly as given (Exiv2 would reformat it) in a JPEG APP1
// segment or a PNG iTXt chunk, and reads the stored packet back.
QByteArray withRawXmpPacket(const QByteArray& bytes, const QByteArray& packet);
QByteArray xmpPacketOf(const QByteArray& bytes);

struct ReadBack {
    std::optional<QString> exifDescription;
    std::optional<QString> iptcCaption;
    int iptcCaptionCount = 0;
    QByteArray iptcCharacterSet;
    std::optional<QString> xmpDescription;
    QStringList xmpDescriptionLanguages;
    QStringList iptcKeywords;
    QStringList xmpSubjects;
    std::optional<QString> captureDate;
    std::optional<int> orientation;
    QString comment;  // a PNG "Description" text or a JPEG comment
};

ReadBack readWithExiv2(const QByteArray& bytes);

// ImageDescription and IPTC Caption/Abstract of each page of a TIFF file, read from each
// directory's own tags.
struct TiffPage {
    std::optional<QString> description;
    std::optional<QString> iptcCaption;
};
QList<TiffPage> readTiffPages(const QByteArray& tiff);

// A JPEG whose EXIF block carries a thumbnail of `thumbnailBytes`, close to the segment limit.
QByteArray withLargeExifThumbnail(const QByteArray& jpeg, int thumbnailBytes);
// The size of the EXIF thumbnail, 0 without one.
int exifThumbnailSize(const QByteArray& jpeg);

// The JPEG with its EXIF directory offset pointing far past the end of its block.
QByteArray withExifDirectoryOutsideItsBlock(const QByteArray& jpeg);

// A PNG with a standard eXIf chunk holding a capture date, before its image data.
QByteArray withExifChunk(const QByteArray& png);
// The chunk types of a PNG in order, and the EXIF of its eXIf chunk read on its own.
QList<QByteArray> pngChunkTypes(const QByteArray& png);
ReadBack readExifChunk(const QByteArray& png);
ReadBack readXmpPacket(const QByteArray& packet, ReadBack into = {});

// The packets of every "XMP DataXMP" extension of a GIF, and the file without them.
QList<QByteArray> gifXmpPackets(const QByteArray& gif);
QByteArray gifWithoutXmp(const QByteArray& gif);

// HEIC through libheif: an RGB picture encoded with the given orientation box, EXIF
// (with a capture date and an orientation tag), XMP (with a subject) and an ICC profile.
bool heicEncoderAvailable();
QByteArray heic(const QImage& image, int orientation, const QByteArray& iccProfile);

struct HeicContents {
    QImage primary;  // decoded with its transformations, as a viewer shows it
    int storedWidth = 0;
    int storedHeight = 0;
    int topLevelImages = 0;
    int thumbnails = 0;
    QByteArray iccProfile;
    ReadBack metadata;
};

std::optional<HeicContents> readHeic(const QByteArray& bytes);

// The mean absolute difference of two same-sized images per channel, 0..255.
double meanDifference(const QImage& first, const QImage& second);

}  // namespace EmbedderTestImages
