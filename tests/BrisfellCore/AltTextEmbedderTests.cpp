/*
 * Tests AltTextEmbedder, which takes encoded image bytes and a description and returns new bytes
 * with that text written into the file's metadata, or throws an EmbedError that names a case.
 * Fixtures from EmbedderTestImages build JPEG, PNG, TIFF, WebP, GIF and HEIC inputs and read their
 * metadata back, so each test encodes an input, embeds once or twice, and compares what is read
 * before and after. Parameterised suites cover the common formats, the error cases and a range of
 * TIFF page layouts. Local helpers walk Photoshop image resources, JPEG segments and TIFF
 * directories to check that the IPTC digest matches the rewritten block. The last tests cover
 * writeTemporaryFile, which writes the result into the system temporary folder, and the equality
 * and hashing of errors.
 */
#include "BrisfellCore/AltTextEmbedder.h"
#include "BrisfellCore/FileSystemError.h"
#include "EmbedderTestImages.h"
#include "ImageNormalizerFixtures.h"
#include "Support/QStringPrinter.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCryptographicHash>
#include <QImageReader>
#include <QImageWriter>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <functional>

#include <unordered_set>

using namespace EmbedderTestImages;
using AltTextEmbedder::EmbedError;
using Case = EmbedError::Case;

namespace {

// Holds umlauts, guillemets and a code point outside the Basic Multilingual Plane, so every round
// trip must keep multi-byte UTF-8 and surrogate pairs intact.
const QString description = QStringLiteral("Ein B\u00e4cker reicht \u00ab\u00e9clairs\u00bb \u00fcber den Tresen \U0001F950");
// The text written first and then replaced; tests search the output for its UTF-8 bytes to prove
// that none are left.
const QString earlierDescription = QStringLiteral("Erste Beschreibung, die verschwinden muss");

// Takes the bytes by value so that QBuffer, which needs a non-const QByteArray pointer, can wrap
// the local copy. QImageReader::imageFormat detects the format from the content, not from a name.
QByteArray formatOf(QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader::imageFormat(&buffer);
}

// A successful embed gives nullopt, so an error case whose input is accepted fails its comparison
// instead of passing quietly.
std::optional<Case> errorOf(const QByteArray& bytes)
{
    try {
        AltTextEmbedder::embed(bytes, description);
    } catch (const EmbedError& error) {
        return error.kind();
    }
    return std::nullopt;
}

struct FormatCase {
    // Qt's format name: passed to the encoder and compared with the format detected in the output.
    const char* name;
    bool carriesIptc;  // WebP takes the caption as XMP instead
};

void PrintTo(const FormatCase& format, std::ostream* out)
{
    *out << format.name;
}

class ExivFormats : public ::testing::TestWithParam<FormatCase> {
protected:
    // A 40 × 30 picture with existing metadata, the keyword "harbour" and, if given, an earlier
    // XMP description, encoded in the format under test.
    QByteArray original(const std::optional<QString>& xmpDescription = std::nullopt) const
    {
        return withExistingMetadata(encoded(picture(40, 30), GetParam().name), "harbour", xmpDescription);
    }
};

TEST_P(ExivFormats, writesTheDescriptionIntoEveryFieldAndKeepsTheRest)
{
    // Reads back EXIF, IPTC and XMP in one pass so that each field can be checked against the same
    // text.
    const QByteArray input = original();
    const QByteArray output = AltTextEmbedder::embed(input, description);
    const ReadBack read = readWithExiv2(output);

    EXPECT_EQ(read.exifDescription, description);
    // The capture date comes from the existing metadata; it proves that fields other than the
    // description survive the rewrite.
    EXPECT_EQ(read.captureDate, QStringLiteral("2021:06:01 10:00:00"));
    if (GetParam().carriesIptc) {
        EXPECT_EQ(read.iptcCaption, description);
        // The IPTC character-set record must hold this escape sequence so that readers decode the
        // caption as declared.
        EXPECT_EQ(read.iptcCharacterSet, QByteArray("\x1b%G"));
        EXPECT_EQ(read.iptcKeywords, QStringList{QStringLiteral("harbour")});
    } else {
        EXPECT_EQ(read.xmpDescription, description);
        EXPECT_EQ(read.xmpSubjects, QStringList{QStringLiteral("harbour")});
    }
}

TEST_P(ExivFormats, keepsFormatFramesPixelsAndColourProfile)
{
    // A Display P3 colour space on the input checks that the embedded ICC profile is carried
    // through along with the pixels.
    QImage image = picture(40, 30);
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const QByteArray input = withExistingMetadata(encoded(image, GetParam().name), "harbour");
    const QByteArray output = AltTextEmbedder::embed(input, description);

    const QList<QImage> before = decodedFrames(input);
    const QList<QImage> after = decodedFrames(output);
    ASSERT_EQ(before.size(), 1);
    ASSERT_EQ(after.size(), before.size());
    // Equality of the decoded images: the rewrite must not re-encode or alter any pixel.
    EXPECT_EQ(after.first(), before.first());
    EXPECT_EQ(after.first().colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    EXPECT_EQ(formatOf(output), QByteArray(GetParam().name));
}

TEST_P(ExivFormats, embeddingTwiceLeavesOnlyTheSecondDescription)
{
    // Embedding into output that has already been embedded into checks that fields are replaced,
    // not appended.
    const QByteArray once = AltTextEmbedder::embed(original(), earlierDescription);
    const QByteArray twice = AltTextEmbedder::embed(once, description);
    const ReadBack read = readWithExiv2(twice);

    EXPECT_EQ(read.exifDescription, description);
    if (GetParam().carriesIptc) {
        EXPECT_EQ(read.iptcCaption, description);
        // A single caption record: a second Caption dataset beside the new one would keep the
        // older text readable.
        EXPECT_EQ(read.iptcCaptionCount, 1);
    } else {
        EXPECT_EQ(read.xmpDescription, description);
    }
    EXPECT_FALSE(twice.contains(earlierDescription.toUtf8()));
}

TEST_P(ExivFormats, replacesAnEarlierXmpDescriptionInEveryLanguage)
{
    const QByteArray output = AltTextEmbedder::embed(original(earlierDescription), description);
    const ReadBack read = readWithExiv2(output);

    EXPECT_EQ(read.xmpDescription, description);
    // Only the x-default entry may remain; an alternative in any other language would still carry
    // the older text.
    EXPECT_EQ(read.xmpDescriptionLanguages, QStringList{QStringLiteral("x-default")});
    EXPECT_EQ(read.xmpSubjects, QStringList{QStringLiteral("harbour")});
    EXPECT_FALSE(output.contains("Eine alte Beschreibung"));
}

INSTANTIATE_TEST_SUITE_P(AltTextEmbedder, ExivFormats,
                         ::testing::Values(FormatCase{"jpeg", true}, FormatCase{"png", true},
                                           FormatCase{"tiff", true}, FormatCase{"webp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where IPTC carries the caption, an XMP packet without a description is not rewritten.
TEST(AltTextEmbedder, keepsAnXmpPacketWithoutDescriptionByteForByte)
{
    // The attribute value with surrounding spaces would change if the packet were parsed and
    // serialised again, so an unchanged packet shows it was left untouched.
    const QByteArray packet = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:quay="http://example.org/quay/1.0/" quay:berth="  7  "/>
</rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)";
    // Only formats where IPTC carries the caption, so the XMP packet has no reason to be
    // rewritten.
    for (const char* format : {"jpeg", "png"}) {
        const QByteArray input = withRawXmpPacket(encoded(picture(16, 16), format), packet);
        ASSERT_EQ(xmpPacketOf(input), packet) << format;
        EXPECT_EQ(xmpPacketOf(AltTextEmbedder::embed(input, description)), packet) << format;
    }
}

TEST(AltTextEmbedder, replacesThePngDescriptionText)
{
    QByteArray input;
    QBuffer target(&input);
    target.open(QIODevice::WriteOnly);
    QImageWriter writer(&target, "png");
    // A PNG text entry under the key Description; the embedder must replace it while keeping the
    // Author entry beside it.
    writer.setText(QStringLiteral("Description"), earlierDescription);
    writer.setText(QStringLiteral("Author"), QStringLiteral("Harbour office"));
    ASSERT_TRUE(writer.write(picture(16, 16)));

    QByteArray output = AltTextEmbedder::embed(input, description);
    QBuffer source(&output);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source, "png");
    EXPECT_EQ(reader.text(QStringLiteral("Author")), QStringLiteral("Harbour office"));
    // The new text is read back through Exiv2's comment field, where the PNG description appears.
    EXPECT_EQ(readWithExiv2(output).comment, description);
    EXPECT_FALSE(output.contains(earlierDescription.toUtf8()));
}

TEST(AltTextEmbedder, convertsOlderLatin1IptcTextWhenDeclaringUtf8)
{
    // The keyword is the Latin-1 byte 0xE9 after "Caf"; once the block declares UTF-8 it must have
    // been converted, or readers would see an invalid byte.
    const QByteArray input = withExistingMetadata(encoded(picture(16, 16), "jpeg"), QByteArray("Caf\xe9"));
    const ReadBack read = readWithExiv2(AltTextEmbedder::embed(input, description));

    EXPECT_EQ(read.iptcCharacterSet, QByteArray("\x1b%G"));
    EXPECT_EQ(read.iptcKeywords, QStringList{QStringLiteral("Caf\u00e9")});
}

// The metadata writer carries four pages through a rewrite; longer files are refused
// (see the error cases) rather than cut short.
TEST(AltTextEmbedder, keepsEveryPageOfAMultiPageTiff)
{
    // Four pages is the most the embedder accepts; five is an error case below.
    const QByteArray input = multiPageTiff(4);
    const QList<QImage> before = decodedFrames(input);
    ASSERT_EQ(before.size(), 4);

    const QByteArray output = AltTextEmbedder::embed(input, description);
    EXPECT_EQ(readWithExiv2(output).exifDescription, description);
    EXPECT_EQ(decodedFrames(output), before);
}

TEST(AltTextEmbedder, gifKeepsEveryFrameByteForByteAndGainsXmp)
{
    const QByteArray input = animatedGif(12);
    ASSERT_EQ(decodedFrames(input).size(), 12);

    const QByteArray output = AltTextEmbedder::embed(input, description);
    const QList<QImage> frames = decodedFrames(output);
    EXPECT_EQ(frames.size(), 12);
    EXPECT_EQ(frames, decodedFrames(input));
    // Removing the added XMP extension gives back the input exactly, so frames, palette and other
    // extensions are copied byte for byte.
    EXPECT_EQ(gifWithoutXmp(output), input);
    // The const_cast only lets QBuffer wrap the array; the buffer is opened read-only.
    QBuffer buffer(const_cast<QByteArray*>(&output));
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader(&buffer).loopCount(), -1);  // the looping extension still counts

    // Exactly one packet: the embedder adds one extension and adds no second one.
    const QList<QByteArray> packets = gifXmpPackets(output);
    ASSERT_EQ(packets.size(), 1);
    EXPECT_EQ(readXmpPacket(packets.first()).xmpDescription, description);
}

TEST(AltTextEmbedder, gifEmbeddedTwiceHoldsOneExtensionWithTheSecondText)
{
    const QByteArray once = AltTextEmbedder::embed(animatedGif(3), earlierDescription);
    const QByteArray twice = AltTextEmbedder::embed(once, description);

    const QList<QByteArray> packets = gifXmpPackets(twice);
    ASSERT_EQ(packets.size(), 1);
    EXPECT_EQ(readXmpPacket(packets.first()).xmpDescription, description);
    EXPECT_FALSE(twice.contains(earlierDescription.toUtf8()));
    // The first extension was replaced, not joined by a second: stripping the single one left
    // gives back the original GIF.
    EXPECT_EQ(gifWithoutXmp(twice), animatedGif(3));
    EXPECT_EQ(decodedFrames(twice).size(), 3);
}

TEST(AltTextEmbedder, gifKeepsOtherPropertiesOfAnExistingXmpPacket)
{
    const QByteArray packet = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:subject><rdf:Bag><rdf:li>harbour</rdf:li></rdf:Bag></dc:subject>
<dc:description><rdf:Alt><rdf:li xml:lang="x-default">old text</rdf:li></rdf:Alt></dc:description>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)";
    QByteArray input = animatedGif(2);
    // The trailer built here is a byte 1, every value from 0xFF down to 0, and a closing zero: 258
    // bytes after the packet.
    QByteArray trailer(1, char(1));
    for (int value = 0xFF; value >= 0; --value)
        trailer.append(char(value));
    trailer.append(char(0));
    // Inserts a hand-made application extension holding the packet at byte 25, before the rest of
    // the file, so the embedder meets an XMP packet that it did not write.
    input.insert(13 + 12, QByteArray::fromHex("21ff0b") + "XMP DataXMP" + packet + trailer);
    // The inserted extension must not stop the GIF from decoding, or the test would check a broken
    // input.
    ASSERT_EQ(decodedFrames(input).size(), 2);

    const QByteArray output = AltTextEmbedder::embed(input, description);
    const QList<QByteArray> packets = gifXmpPackets(output);
    ASSERT_EQ(packets.size(), 1);
    const ReadBack read = readXmpPacket(packets.first());
    EXPECT_EQ(read.xmpDescription, description);
    // The subject comes only from the hand-made packet, so finding it proves that the packet was
    // merged, not replaced.
    EXPECT_EQ(read.xmpSubjects, QStringList{QStringLiteral("harbour")});
    EXPECT_EQ(gifWithoutXmp(output), animatedGif(2));
}

TEST(AltTextEmbedder, gif87aBecomes89aToCarryTheExtension)
{
    // The second argument asks for the older signature, which the test name says is 87a.
    const QByteArray input = animatedGif(1, true);
    const QByteArray output = AltTextEmbedder::embed(input, description);

    EXPECT_TRUE(output.startsWith("GIF89a"));
    EXPECT_EQ(decodedFrames(output), decodedFrames(input));
    // From byte 6 on, after the six-byte signature, the file only gains the extension; nothing
    // else changes.
    EXPECT_EQ(gifWithoutXmp(output).mid(6), input.mid(6));
}

class Heic : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips every HEIC test where no encoder is present, since the fixtures and the embedder
        // both need one.
        if (!heicEncoderAvailable())
            GTEST_SKIP() << "libheif has no HEVC encoder here";
    }
};

TEST_F(Heic, reencodesWithTheDescriptionKeepingProfileMetadataAndOrientation)
{
    const QByteArray icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    const QByteArray input = heic(picture(64, 48), 6, icc);  // stored rotated by a quarter turn
    const auto before = readHeic(input);
    ASSERT_TRUE(before);
    // The quarter turn already shows in the size that readHeic reports: 64 × 48 reads as 48 × 64.
    ASSERT_EQ(before->primary.size(), QSize(48, 64));

    const QByteArray output = AltTextEmbedder::embed(input, description);
    const auto after = readHeic(output);
    ASSERT_TRUE(after);

    EXPECT_EQ(after->metadata.exifDescription, description);
    EXPECT_EQ(after->metadata.xmpDescription, description);
    EXPECT_EQ(after->metadata.captureDate, QStringLiteral("2021:06:01 10:00:00"));
    EXPECT_EQ(after->metadata.xmpSubjects, QStringList{QStringLiteral("harbour")});
    EXPECT_EQ(after->iccProfile, icc);
    // Thumbnails are compared whole between input and output, so re-encoding must not drop or
    // change them.
    EXPECT_EQ(after->thumbnails, before->thumbnails);
    // One top-level image: the re-encoded primary replaces the old one and is not added beside it.
    EXPECT_EQ(after->topLevelImages, 1);
    // Rotated once: the pixels are upright and nothing asks for the rotation again.
    EXPECT_EQ(after->primary.size(), QSize(48, 64));
    EXPECT_EQ(QSize(after->storedWidth, after->storedHeight), QSize(48, 64));
    // Orientation 1 after the pixels were turned upright, so no reader turns them a second time.
    EXPECT_EQ(after->metadata.orientation, 1);
    // Re-encoding changes pixels slightly; a mean difference under 4.0 allows that but catches a
    // wrong rotation or a wrong picture.
    EXPECT_LT(meanDifference(after->primary, before->primary), 4.0);
}

TEST_F(Heic, embeddingTwiceLeavesOnlyTheSecondDescription)
{
    // Orientation 1 and no ICC profile, so only the description is tested here.
    const QByteArray once = AltTextEmbedder::embed(heic(picture(32, 32), 1, QByteArray()), earlierDescription);
    const auto after = readHeic(AltTextEmbedder::embed(once, description));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->metadata.exifDescription, description);
    EXPECT_EQ(after->metadata.xmpDescription, description);
}

struct ErrorCase {
    const char* name;
    // A function, not bytes, so that fixtures such as HEIC are built only when the case runs.
    std::function<QByteArray()> bytes;
    Case expected;
};

void PrintTo(const ErrorCase& error, std::ostream* out)
{
    *out << error.name;
}

// Integer halving: 1001 bytes keep their first 500.
QByteArray firstHalf(const QByteArray& bytes)
{
    return bytes.left(bytes.size() / 2);
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, reportTheRightCaseAndNoOutput)
{
    // Compares the optional case, so a wrong case and no error at all both fail.
    EXPECT_EQ(errorOf(GetParam().bytes()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AltTextEmbedder, Errors,
    ::testing::Values(
        ErrorCase{"empty", [] { return QByteArray(); }, Case::unreadableImage},
        ErrorCase{"text", [] { return QByteArray("this is not an image at all, only words"); }, Case::unreadableImage},
        ErrorCase{"jpegSignatureOnly", [] { return QByteArray::fromHex("ffd8ffe000104a46494600"); }, Case::unreadableImage},
        ErrorCase{"bmp", [] { return encoded(picture(20, 20), "bmp"); }, Case::unsupportedFormat},
        ErrorCase{"tiffOfFivePages", [] { return multiPageTiff(5); }, Case::unsupportedFormat},
        // Rewriting the directory could keep only one of the two entries.
        ErrorCase{"tiffRepeatingATagOnItsFirstPage", [] { return multiPageTiff(1, {.pageRepeatingATag = 0}); },
                  Case::writeFailed},
        ErrorCase{"tiffRepeatingATagOnALaterPage", [] { return multiPageTiff(2, {.pageRepeatingATag = 1}); },
                  Case::writeFailed},
        ErrorCase{"truncatedJpeg", [] { return firstHalf(encoded(picture(64, 64), "jpeg")); }, Case::unreadableImage},
        ErrorCase{"truncatedPng", [] { return firstHalf(encoded(picture(64, 64), "png")); }, Case::unreadableImage},
        ErrorCase{"truncatedTiff", [] { return firstHalf(encoded(picture(64, 64), "tiff")); }, Case::unreadableImage},
        ErrorCase{"truncatedWebp", [] { return firstHalf(encoded(picture(64, 64), "webp")); }, Case::unreadableImage},
        ErrorCase{"truncatedGif", [] { return firstHalf(animatedGif(4)); }, Case::unreadableImage},
        // Its header announces a bitmap of gigabytes: refused before any pixel is decoded.
        ErrorCase{"pngTooLargeToDecode",
                  [] { return ImageNormalizerFixtures::pngHeaderOnly(QSize(14000, 14000), 16, 6); },
                  Case::unreadableImage},
        ErrorCase{"truncatedHeic",
                  [] { return heicEncoderAvailable() ? firstHalf(heic(picture(64, 64), 1, QByteArray())) : QByteArray(); },
                  Case::unreadableImage}),
    [](const auto& info) { return std::string(info.param.name); });

// Exiv2 rewrites some files in the buffer it reads (a TIFF whose XMP already holds a
// description); the caller's bytes, and every QByteArray sharing them, must never change.
TEST(AltTextEmbedder, neverChangesItsInputInAnyFormat)
{
    // Each input is paired with a name for SCOPED_TRACE.
    QList<QPair<const char*, QByteArray>> inputs;
    for (const char* format : {"jpeg", "png", "tiff", "webp"})
        inputs.append({format, withExistingMetadata(encoded(picture(40, 30), format), "harbour", earlierDescription)});
    inputs.append({"multi-page tiff", multiPageTiff(3)});
    inputs.append({"gif", animatedGif(3)});
    if (heicEncoderAvailable())
        inputs.append({"heic", heic(picture(40, 30), 1, QByteArray())});
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        // Built from the raw pointer and size, so it owns a separate copy that an in-place change
        // to the shared buffer cannot reach.
        const QByteArray pristine(input.constData(), input.size());
        // Implicit sharing: both arrays refer to one buffer, and it is this one that is passed to
        // embed.
        const QByteArray shared = input;  // the same bytes, held twice
        // Two rounds, first with the earlier text and then with the final one, so the second embed
        // meets metadata that already holds a description.
        for (int round = 0; round < 2; ++round)
            EXPECT_NO_THROW(AltTextEmbedder::embed(shared, round ? description : earlierDescription));
        // The same data pointer means that shared never detached; any write into the buffer would
        // show in pristine's comparison below.
        EXPECT_EQ(shared.constData(), input.constData());
        EXPECT_EQ(input, pristine);
    }
}

struct TiffCase {
    const char* name;
    int pageCount;
    // Byte order and where the last page's next-directory link points; the default is a plain
    // chain in little-endian order.
    TiffShape shape;
};

void PrintTo(const TiffCase& tiff, std::ostream* out)
{
    *out << tiff.name;
}

class TiffPages : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffPages, everyPageCarriesTheDescriptionAndNoPageIsAdded)
{
    const int pageCount = GetParam().pageCount;
    const QByteArray input = multiPageTiff(pageCount, GetParam().shape);
    // An older caption on every page first: the new one must replace it on each.
    const QByteArray once = AltTextEmbedder::embed(input, earlierDescription);
    const QByteArray output = AltTextEmbedder::embed(once, description);
    // The page count must stay exact; a looping chain must not produce an extra or repeated page.
    EXPECT_EQ(tiffPageCount(output), pageCount);
    const QList<TiffPage> pages = readTiffPages(output);
    // Checks four slots whatever the page count; slots past the last page must have no
    // description.
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        if (page < pageCount) {
            EXPECT_EQ(pages[page].description, description);
            EXPECT_EQ(pages[page].iptcCaption, description);
        } else {
            EXPECT_FALSE(pages[page].description.has_value());
        }
    }
    // Compared with a plain TIFF of the same page count, so byte order and looping links must not
    // change any decoded pixel.
    EXPECT_EQ(decodedFrames(output), decodedFrames(multiPageTiff(pageCount)));
    // Describing the copy again with the same text changes no byte.
    EXPECT_EQ(AltTextEmbedder::embed(output, description), output);
}

INSTANTIATE_TEST_SUITE_P(
    AltTextEmbedder, TiffPages,
    ::testing::Values(TiffCase{"twoPages", 2, {}}, TiffCase{"threePages", 3, {}}, TiffCase{"fourPages", 4, {}},
                      TiffCase{"bigEndianThreePages", 3, {.bigEndian = true}},
                      // The last page links back to an earlier one (or itself): the chain ends there for readers.
                      TiffCase{"loopingTwoPages", 2, {.lastPageLinksBackTo = 0}},
                      TiffCase{"loopingTwoPagesBigEndian", 2, {.bigEndian = true, .lastPageLinksBackTo = 0}},
                      TiffCase{"loopingFourPagesIntoTheSecond", 4, {.lastPageLinksBackTo = 1}},
                      TiffCase{"onePageLinkingToItself", 1, {.lastPageLinksBackTo = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A replaced or cleared description may be private: no byte of it may stay anywhere in the file,
// and describing again with the same text must not grow the file.
TEST(AltTextEmbedder, aReplacedOrClearedTiffDescriptionLeavesNoTrace)
{
    // Distinct markers so that any leftover byte of the private text or of the older XMP caption
    // can be found with contains.
    const QByteArray marker = "QZX-private-marker-7431";
    const QByteArray xmpMarker = "QZX-older-xmp-caption";
    for (int pageCount = 1; pageCount <= 4; ++pageCount) {
        SCOPED_TRACE(pageCount);
        const QByteArray input = withExistingMetadata(multiPageTiff(pageCount), "harbour", QString::fromUtf8(xmpMarker));
        const QList<QImage> pixels = decodedFrames(input);
        ASSERT_EQ(pixels.size(), pageCount);

        // Longer than the text that replaces it, so that the new one fits in its place.
        const QByteArray described = AltTextEmbedder::embed(
            input, QString::fromUtf8(marker) + " at the harbour, a private note longer than what replaces it");
        ASSERT_TRUE(described.contains(marker));
        // The first embed already removes the older XMP caption.
        EXPECT_FALSE(described.contains(xmpMarker));
        const QByteArray replaced = AltTextEmbedder::embed(described, description);
        // An empty QString clears the description; the cleared file must keep no trace of either
        // marker.
        const QByteArray cleared = AltTextEmbedder::embed(replaced, QString());
        for (const auto& [name, output] : {std::pair{"replaced", replaced}, std::pair{"cleared", cleared}}) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(output.contains(marker));
            EXPECT_FALSE(output.contains(xmpMarker));
            EXPECT_EQ(decodedFrames(output), pixels);
        }
        const QList<TiffPage> replacedPages = readTiffPages(replaced).first(pageCount);
        for (const TiffPage& page : replacedPages) {
            EXPECT_EQ(page.description, description);
            EXPECT_EQ(page.iptcCaption, description);
        }
        for (const TiffPage& page : readTiffPages(cleared).first(pageCount))
            EXPECT_EQ(page.description.value_or(QStringLiteral("absent")), QString());
        EXPECT_EQ(readWithExiv2(replaced).xmpDescription, description);

        // The same text again gives the same bytes, however often.
        const QByteArray again = AltTextEmbedder::embed(replaced, description);
        // Same size on the second embed with the same text, so the replaced file does not grow.
        EXPECT_EQ(again.size(), replaced.size());
        EXPECT_EQ(AltTextEmbedder::embed(again, description), again);
        // Clearing an already cleared file keeps its size.
        EXPECT_EQ(AltTextEmbedder::embed(cleared, QString()).size(), cleared.size());
    }
}

// One Photoshop image resource: signature, id, an empty name padded to even length, the size and
// the data padded to even length.
QByteArray imageResource(quint16 id, const QByteArray& data)
{
    QByteArray resource("8BIM");
    resource += char(id >> 8);
    resource += char(id & 0xFF);
    // The empty name: a zero length byte and one padding byte make it even.
    resource += QByteArray(2, '\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        resource += char((data.size() >> shift) & 0xFF);
    // Data of odd size gets one zero byte: 5 bytes of data give a size field of 5 and a resource
    // of 4 + 2 + 2 + 4 + 5 + 1 = 18 bytes.
    return resource + data + QByteArray(data.size() % 2, '\0');
}

QByteArray iptcBlock(const std::string& caption, const std::string& keyword)
{
    Exiv2::IptcData iptc;
    iptc["Iptc.Application2.Caption"] = caption;
    iptc["Iptc.Application2.Keywords"] = keyword;
    // Exiv2's own encoder produces the IPTC block, so the fixture matches what Exiv2 parses.
    const Exiv2::DataBuf encoded = Exiv2::IptcParser::encode(iptc);
    return QByteArray(reinterpret_cast<const char*>(encoded.pData_), encoded.size_);
}

// Image resources as Photoshop writes them: resolution info, the IPTC block and its digest.
QByteArray photoshopResources(const QByteArray& iptc)
{
    return imageResource(0x03ED, QByteArray("\0\x48\0\0\0\x01\0\x01\0\x48\0\0\0\x01\0\x01", 16))
           + imageResource(0x0404, iptc)
           + imageResource(0x0425, QCryptographicHash::hash(iptc, QCryptographicHash::Md5));
}

// The data of each resource, by id, from a resource series.
QMap<quint16, QByteArray> resourcesIn(const QByteArray& series)
{
    QMap<quint16, QByteArray> found;
    qsizetype at = 0;
    // Stops at the first entry that is not an 8BIM resource or that has fewer than 12 bytes left
    // for a header.
    while (at + 12 <= series.size() && series.sliced(at, 4) == "8BIM") {
        const quint16 id = quint16(uchar(series[at + 4]) << 8 | uchar(series[at + 5]));
        // Name length byte plus name, padded to even: a length of 0 takes 2 bytes, a length of 3
        // takes 4.
        const qsizetype name = (1 + uchar(series[at + 6]) + 1) / 2 * 2;
        const qsizetype sizeAt = at + 6 + name;
        qsizetype size = 0;
        for (int i = 0; i < 4; ++i)
            size = size << 8 | uchar(series[sizeAt + i]);
        found.insert(id, series.mid(sizeAt + 4, size));
        // Skips the data and its padding byte when the size is odd.
        at = sizeAt + 4 + size + size % 2;
    }
    return found;
}

QByteArray jpegPhotoshopSeries(const QByteArray& jpeg)
{
    // The signature includes its trailing zero, hence the explicit length of 14.
    const QByteArray signature("Photoshop 3.0\0", 14);
    QByteArray series;
    // Starts after the two-byte start-of-image marker and walks segment by segment until start of
    // scan (0xDA), after which there are no more segment headers.
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF && uchar(jpeg[at + 1]) != 0xDA) {
        // The big-endian length includes its own two bytes, so the payload is length − 2 and the
        // next marker is 2 + length further on.
        const qsizetype length = uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]);
        const QByteArray payload = jpeg.mid(at + 4, length - 2);
        // APP13 segments carrying the Photoshop signature; the resources of several segments are
        // joined in file order.
        if (uchar(jpeg[at + 1]) == 0xED && payload.startsWith(signature))
            series += payload.mid(signature.size());
        at += 2 + length;
    }
    return series;
}

// The bytes of a tag of a little-endian TIFF file's first directory, as stored.
QByteArray firstPageTag(const QByteArray& tiff, quint16 wanted)
{
    // Reads little-endian: bytes 08 00 00 00 give 8, the last byte being the most significant.
    const auto number = [&](qsizetype at, int size) {
        quint32 value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | uchar(tiff[at + i]);
        return value;
    };
    // The first directory's offset is at byte 4 of the header.
    const qsizetype directory = number(4, 4);
    for (quint32 i = 0; i < number(directory, 2); ++i) {
        const qsizetype entry = directory + 2 + 12 * qsizetype(i);
        if (number(entry, 2) != wanted)
            continue;
        const quint32 unit = number(entry + 2, 2) == 4 ? 4 : 1;  // LONG or a byte type
        // Count times unit size; values of up to four bytes are stored in the entry itself at
        // offset 8, longer ones at the offset written there.
        const qsizetype size = qsizetype(unit * number(entry + 4, 4));
        return tiff.mid(size <= 4 ? entry + 8 : qsizetype(number(entry + 8, 4)), size);
    }
    return QByteArray();
}

std::optional<QString> captionIn(const QByteArray& iptc)
{
    Exiv2::IptcData decoded;
    // A nonzero result means the block did not parse, which counts as no caption.
    if (Exiv2::IptcParser::decode(decoded, reinterpret_cast<const Exiv2::byte*>(iptc.constData()), uint32_t(iptc.size())) != 0)
        return std::nullopt;
    const auto caption = decoded.findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
    if (caption == decoded.end())
        return std::nullopt;
    return QString::fromStdString(caption->toString());
}

// Readers that honour Photoshop's IPTC digest take a caption whose digest does not match for
// stale; every rewrite of the IPTC block must leave the digest of the new block beside it.
TEST(AltTextEmbedder, keepsPhotoshopsIptcDigestCurrent)
{
    const QByteArray oldIptc = iptcBlock("An older caption", "harbour");
    const QByteArray resources = photoshopResources(oldIptc);

    QByteArray jpeg = encoded(picture(40, 30), "jpeg");
    // An APP13 payload: the signature followed by the resource series.
    const QByteArray payload = QByteArray("Photoshop 3.0\0", 14) + resources;
    QByteArray segment("\xFF\xED", 2);
    // The segment length counts its two length bytes, so the payload size plus 2.
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xFF);
    // Assumes the encoder writes APP0 right after start of image: its length sits at bytes 4–5 and
    // counts itself, so with a length of 16 the new segment goes in at byte 20.
    const qsizetype afterApp0 = 4 + (uchar(jpeg[4]) << 8 | uchar(jpeg[5]));
    jpeg.insert(afterApp0, segment + payload);
    // Confirms that Exiv2 reads the hand-built caption before the embedder touches the file.
    ASSERT_EQ(readWithExiv2(jpeg).iptcCaption, QStringLiteral("An older caption"));

    // Exiv2 keeps a TIFF file's IPTC in its own tag when the file had one, and otherwise only in
    // the image resources; readers take the digest of whichever holds it.
    const auto exiv2Written = [](QByteArray bytes, const std::function<void(Exiv2::Image&)>& change) {
        // Opens the bytes in memory; after writeMetadata the image's own io holds the rewritten
        // file, which is read out whole.
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
        image->readMetadata();
        change(*image);
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        io.open();
        const Exiv2::DataBuf written = io.read(io.size());
        return QByteArray(reinterpret_cast<const char*>(written.pData_), written.size_);
    };
    const auto withCaption = [](Exiv2::Image& image) {
        image.iptcData()["Iptc.Application2.Caption"] = "An older caption";
        image.iptcData()["Iptc.Application2.Keywords"] = "harbour";
    };
    const auto withResources = [&](Exiv2::Image& image) {
        Exiv2::DataValue irb(Exiv2::undefined);
        irb.read(reinterpret_cast<const Exiv2::byte*>(resources.constData()), long(resources.size()));
        image.exifData().add(Exiv2::ExifKey("Exif.Image.ImageResources"), &irb);
    };
    const QByteArray plainTiff = encoded(picture(40, 30), "tiff");
    // Two passes: the first gives the file an IPTC tag, and the second, which adds the resources,
    // keeps the caption in that tag.
    const QByteArray tiffWithTag = exiv2Written(exiv2Written(plainTiff, withCaption), withResources);
    // A single pass with both changes leaves the IPTC only in the image resources, as the two
    // asserts below confirm.
    const QByteArray tiffWithoutTag = exiv2Written(plainTiff, [&](Exiv2::Image& image) {
        withCaption(image);
        withResources(image);
    });
    ASSERT_FALSE(firstPageTag(tiffWithTag, 33723).isEmpty());
    ASSERT_TRUE(firstPageTag(tiffWithoutTag, 33723).isEmpty());

    const auto tiffSeries = [](const QByteArray& bytes) {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
        image->readMetadata();
        const auto found = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.ImageResources"));
        if (found == image->exifData().end())
            return QByteArray();
        // Copies the tag's value in the file's own byte order to get the resource series as
        // stored.
        Exiv2::DataBuf raw(found->size());
        found->copy(raw.pData_, image->byteOrder());
        return QByteArray(reinterpret_cast<const char*>(raw.pData_), raw.size_);
    };
    // Both TIFF inputs must carry a digest before embedding, or the checks below would pass
    // without testing a replacement.
    for (const QByteArray& tiff : {tiffWithTag, tiffWithoutTag})
        ASSERT_FALSE(resourcesIn(tiffSeries(tiff)).value(0x0425).isEmpty());

    // The IPTC block the digest must match: the resource beside it, or a TIFF file's own tag as stored.
    struct File {
        const char* name;
        QByteArray bytes;
        std::function<QByteArray(const QByteArray&)> series;
        std::function<QByteArray(const QByteArray&)> iptc;
    };
    const QList<File> files{
        {"jpeg", jpeg, jpegPhotoshopSeries,
         [](const QByteArray& bytes) { return resourcesIn(jpegPhotoshopSeries(bytes)).value(0x0404); }},
        {"tiff with an IPTC tag", tiffWithTag, tiffSeries,
         [](const QByteArray& bytes) { return firstPageTag(bytes, 33723); }},
        {"tiff without one", tiffWithoutTag, tiffSeries,
         [&](const QByteArray& bytes) { return resourcesIn(tiffSeries(bytes)).value(0x0404); }},
    };
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        // Both a description and an empty text, so clearing the caption must also update the
        // digest.
        for (const QString& text : {description, QString()}) {
            const QByteArray output = AltTextEmbedder::embed(file.bytes, text);
            const QMap<quint16, QByteArray> stored = resourcesIn(file.series(output));
            const QByteArray iptc = file.iptc(output);
            ASSERT_FALSE(iptc.isEmpty());
            EXPECT_EQ(captionIn(iptc).value_or(QString()), text);  // an empty caption may be left out
            // The digest beside the new block must be the MD5 of exactly the bytes that file.iptc
            // found.
            EXPECT_EQ(stored.value(0x0425), QCryptographicHash::hash(iptc, QCryptographicHash::Md5));
            // The resolution resource must pass through unchanged while the IPTC and digest
            // resources are rewritten.
            EXPECT_EQ(stored.value(0x03ED), resourcesIn(resources).value(0x03ED)) << "other resources stay";
            EXPECT_EQ(readWithExiv2(output).iptcKeywords, QStringList{QStringLiteral("harbour")});
        }
    }
}

TEST(AltTextEmbedder, neverDropsExifThatNearlyFillsTheJpegSegment)
{
    // A large EXIF thumbnail fills most of the JPEG's metadata segment, leaving room for a short
    // description only.
    const QByteArray input = withLargeExifThumbnail(withExistingMetadata(encoded(picture(64, 48), "jpeg"), "harbour"), 63'551);
    ASSERT_EQ(exifThumbnailSize(input), 63'551);

    // A short description fits beside the thumbnail, which stays.
    const QByteArray output = AltTextEmbedder::embed(input, description);
    EXPECT_EQ(readWithExiv2(output).exifDescription, description);
    EXPECT_EQ(exifThumbnailSize(output), 63'551);

    // A long one does not: the writer would drop the thumbnail, so nothing is written.
    try {
        // 2000 characters do not fit beside the thumbnail, so embed must throw instead of writing
        // a file without it.
        AltTextEmbedder::embed(input, QString(2000, QLatin1Char('a')));
        ADD_FAILURE() << "a description that pushes metadata out was written";
    } catch (const EmbedError& error) {
        EXPECT_EQ(error.kind(), Case::writeFailed);
        // errorDescription joins the case name and the reason as "case: reason".
        EXPECT_TRUE(error.errorDescription().startsWith(QStringLiteral("writeFailed: ")));
        EXPECT_TRUE(error.reason().contains(QStringLiteral("64 KB"))) << error.reason().toStdString();
    }
}

TEST(AltTextEmbedder, embedsIntoAJpegWhoseExifBlockCannotBeRead)
{
    const QByteArray input =
        withExifDirectoryOutsideItsBlock(withExistingMetadata(encoded(picture(64, 48), "jpeg"), "harbour"));
    // The image still decodes although its EXIF block cannot be read, so it must be embedded into,
    // not refused.
    ASSERT_FALSE(decodedFrames(input).isEmpty());
    const ReadBack written = readWithExiv2(AltTextEmbedder::embed(input, description));
    EXPECT_EQ(written.exifDescription, description);
    EXPECT_EQ(written.iptcCaption, description);
    EXPECT_EQ(written.iptcKeywords, QStringList{QStringLiteral("harbour")});
}

TEST(AltTextEmbedder, keepsAPngExifChunkAsEXif)
{
    const QByteArray input = withExifChunk(encoded(picture(40, 30), "png"));
    const QByteArray output = AltTextEmbedder::embed(input, description);
    const QList<QByteArray> types = pngChunkTypes(output);
    // Exactly one eXIf chunk, placed before the image data.
    EXPECT_EQ(types.count("eXIf"), 1);
    EXPECT_LT(types.indexOf("eXIf"), types.indexOf("IDAT"));
    // The EXIF must not also be written into a text chunk under this key.
    EXPECT_FALSE(output.contains("Raw profile type exif"));
    const ReadBack exif = readExifChunk(output);
    EXPECT_EQ(exif.exifDescription, description);
    EXPECT_EQ(exif.captureDate, QStringLiteral("2021:06:01 10:00:00"));
    EXPECT_EQ(readWithExiv2(output).iptcCaption, description);

    // Embedding again still leaves one eXIf chunk with the newer text.
    const QByteArray twice = AltTextEmbedder::embed(output, earlierDescription);
    EXPECT_EQ(pngChunkTypes(twice).count("eXIf"), 1);
    EXPECT_EQ(readExifChunk(twice).exifDescription, earlierDescription);
}

TEST(AltTextEmbedder, embedsFromManyThreadsAtOnce)
{
    const QByteArray input = withExistingMetadata(encoded(picture(32, 32), "jpeg"), "harbour", earlierDescription);
    // Sixteen elements give sixteen concurrent embeds of the same input; the values themselves are
    // ignored.
    QList<int> runs(16);
    const QList<QString> results = QtConcurrent::blockingMapped(runs, [&](int) {
        // A missing XMP description becomes an empty string, which then fails the comparison
        // below.
        return readWithExiv2(AltTextEmbedder::embed(input, description)).xmpDescription.value_or(QString());
    });
    for (const QString& result : results)
        EXPECT_EQ(result, description);
}

TEST(AltTextEmbedder, temporaryFileIsNamedAfterAFreshIdAndTheFormat)
{
    const QByteArray input = encoded(picture(16, 16), "png");
    // Returns a file URL; the test removes the file once it has read it.
    const QUrl url = AltTextEmbedder::writeTemporaryFile(input, description);
    ASSERT_TRUE(url.isLocalFile());
    const QFileInfo file(url.toLocalFile());
    QFile written(file.filePath());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray contents = written.readAll();
    written.remove();

    EXPECT_EQ(file.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    // The name is the fixed prefix, eight uppercase hexadecimal digits and the format's extension.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^alt-text-embedded-[0-9A-F]{8}\\.png$")).match(file.fileName()).hasMatch())
        << file.fileName().toStdString();
    EXPECT_EQ(readWithExiv2(contents).exifDescription, description);

    const QUrl jpeg = AltTextEmbedder::writeTemporaryFile(encoded(picture(16, 16), "jpeg"), description);
    QFile::remove(jpeg.toLocalFile());
    EXPECT_TRUE(jpeg.fileName().endsWith(QStringLiteral(".jpg")));
    // The 18-character prefix plus the 8-digit id make 26 characters, so differing prefixes mean
    // each call drew a fresh id.
    EXPECT_NE(jpeg.fileName().left(26), file.fileName().left(26));
}

TEST(AltTextEmbedder, temporaryFileWritesNothingWhenEmbeddingFails)
{
    // Entries with the prefix from before the call, so files left by other tests do not count.
    const QStringList before = QDir::temp().entryList({QStringLiteral("alt-text-embedded-*")});
    // BMP is refused, and no file must be created before the refusal.
    EXPECT_THROW(AltTextEmbedder::writeTemporaryFile(encoded(picture(8, 8), "bmp"), description), EmbedError);
    EXPECT_EQ(QDir::temp().entryList({QStringLiteral("alt-text-embedded-*")}), before);
}

TEST(AltTextEmbedder, temporaryFilePassesTheFileSystemErrorOn)
{
    QTemporaryDir folder;
    const QString notADirectory = folder.filePath(QStringLiteral("plain-file"));
    QFile file(notADirectory);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case {
        const char* name;
        QString temporaryDirectory;
        // Checked only where the system's wording is known; otherwise any non-empty message other
        // than "Unknown error" passes.
        std::optional<QString> expected;  // the system's words; any but "Unknown error" when unset
    };
    const QList<Case> cases = {
        {"a plain file", notADirectory, QStringLiteral("Not a directory")},
        {"missing", folder.filePath(QStringLiteral("gone")), QStringLiteral("No such file or directory")},
        {"a folder nothing can be created in", QStringLiteral("/proc"), std::nullopt},
    };
    // Saved to be restored at the end, since QDir::tempPath follows TMPDIR on Unix.
    const QByteArray previous = qgetenv("TMPDIR");
    const QString workingDirectory = QDir::currentPath();
    // The working directory is the test folder, so a fallback that wrote into it would show up in
    // the check below.
    QDir::setCurrent(folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case points the temporary folder somewhere a file cannot be created, so
        // writeTemporaryFile must throw a FileSystemError.
        qputenv("TMPDIR", c.temporaryDirectory.toUtf8());
        try {
            AltTextEmbedder::writeTemporaryFile(encoded(picture(8, 8), "png"), description);
            ADD_FAILURE() << "written";
        } catch (const FileSystemError& error) {
            if (c.expected) {
                EXPECT_EQ(error.errorDescription(), *c.expected);
            }
            EXPECT_FALSE(error.errorDescription().isEmpty());
            EXPECT_NE(error.errorDescription(), QStringLiteral("Unknown error"));
        }
        // Never into the working directory instead.
        EXPECT_TRUE(QDir(folder.path()).entryList({QStringLiteral("alt-text-embedded-*")}).isEmpty());
    }
    // Restores the working directory and TMPDIR so that later tests see the usual temporary
    // folder.
    QDir::setCurrent(workingDirectory);
    qputenv("TMPDIR", previous);
}

TEST(AltTextEmbedder, errorsCompareAndHashByCase)
{
    // Errors compare by case alone: a reason given to one side does not make them differ.
    EXPECT_EQ(EmbedError(Case::writeFailed), EmbedError(Case::writeFailed));
    EXPECT_NE(EmbedError(Case::writeFailed), EmbedError(Case::unreadableImage));
    // Two equal errors collapse into one set element, so qHash must agree with equality.
    const QSet<EmbedError> qtSet{EmbedError(Case::writeFailed), EmbedError(Case::writeFailed),
                                 EmbedError(Case::unsupportedFormat)};
    EXPECT_EQ(qtSet.size(), 2);
    // std::hash also exists for EmbedError, and equal errors produce a single entry.
    const std::unordered_set<EmbedError> standardSet{EmbedError(Case::unreadableImage),
                                                     EmbedError(Case::unreadableImage)};
    EXPECT_EQ(standardSet.size(), 1u);
    // Without a reason, errorDescription is just the case name.
    EXPECT_EQ(EmbedError(Case::unsupportedFormat).errorDescription(), QStringLiteral("unsupportedFormat"));
    const EmbedError explained(Case::writeFailed, QStringLiteral("It does not fit."));
    EXPECT_EQ(explained, EmbedError(Case::writeFailed));
    EXPECT_EQ(explained.errorDescription(), QStringLiteral("writeFailed: It does not fit."));
}

}  // namespace
