#include "BrisfellCore/AltTextEmbedder.h"
#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "ImageNormalizerFixtures.h"

#include <QLoggingCategory>
#include <QtEndian>

#include <gtest/gtest.h>

#include <random>

// Cut-off, bit-flipped and length-rewritten copies of a file in every format the normaliser
// reads, from a fixed seed: each must end in a result or a clean error, never a crash or a hang.
namespace {

using namespace ImageNormalizerFixtures;
using Source = ImageNormalizer::Source;

struct Seed {
    const char* name;
    QByteArray bytes;
};

QList<Seed> seeds()
{
    const QImage picture = twoColorImage(QSize(48, 32), QColor(200, 30, 30), QColor(20, 40, 220));
    const uchar ink[4] = {30, 200, 10, 0};
    QList<Seed> list = {
        {"jpeg", encoded(picture, "JPEG")},
        {"progressive jpeg", encoded(picture, "JPEG", true)},
        {"cmyk jpeg", cmykJpeg(QSize(48, 32), ink, CmykLayout::adobeInverted)},
        {"png", encoded(picture, "PNG")},
        {"animated png", withAnimationControl(encoded(picture, "PNG"), 2)},
        {"gif", gif({qRgb(255, 0, 0), qRgb(0, 0, 255)})},
        {"tiff", multiPageTiff({200, 50})},
        {"webp", encoded(picture, "WEBP")},
        {"bmp", encoded(picture, "BMP")},
    };
    // HEIC decodes in a helper process, so a decoder fault on a damaged stream ends only the helper.
    if (auto heicBytes = heic(picture))
        list.append({"heic", *heicBytes});
    return list;
}

// Positions of length fields: JPEG segment lengths and PNG chunk lengths; elsewhere any
// 32-bit aligned position.
QList<qsizetype> lengthFields(const QByteArray& bytes)
{
    QList<qsizetype> positions;
    if (bytes.startsWith("\xFF\xD8")) {
        for (qsizetype i = 2; i + 3 < bytes.size(); ++i)
            if (uchar(bytes[i]) == 0xFF && uchar(bytes[i + 1]) >= 0xC0 && uchar(bytes[i + 1]) != 0xFF)
                positions.append(i + 2);
    } else if (bytes.startsWith("\x89PNG")) {
        for (qsizetype at = 8; at + 8 <= bytes.size();) {
            positions.append(at);
            at += 12 + qsizetype(qFromBigEndian<quint32>(bytes.constData() + at));
        }
    }
    if (positions.isEmpty())
        for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4)
            positions.append(i);
    return positions;
}

QByteArray mutated(const QByteArray& original, std::mt19937& random, int kind)
{
    QByteArray bytes = original;
    const auto below = [&](qsizetype bound) { return qsizetype(random() % quint32(qMax<qsizetype>(1, bound))); };
    switch (kind) {
    case 0:  // truncation
        bytes.truncate(below(bytes.size()));
        break;
    case 1:  // a few flipped bits
        for (int flips = 1 + int(below(8)); flips > 0; --flips)
            bytes[below(bytes.size())] ^= char(1 << below(8));
        break;
    default: {  // a length field set to an extreme or random value
        const QList<qsizetype> fields = lengthFields(bytes);
        const qsizetype at = fields[below(fields.size())];
        const quint32 values[] = {0, 1, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, quint32(random())};
        const quint32 value = values[below(6)];
        const int width = bytes.startsWith("\xFF\xD8") ? 2 : 4;
        for (int i = 0; i < width && at + i < bytes.size(); ++i)
            bytes[at + i] = char((value >> (8 * (width - 1 - i))) & 0xFF);
        break;
    }
    }
    return bytes;
}

TEST(DecoderMutations, EndInAResultOrACleanError)
{
    // Decoders warn about every broken file; the run would drown in it.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
    std::mt19937 random(20261216);
    constexpr int mutationsPerFormat = 90;
    for (const Seed& seed : seeds()) {
        SCOPED_TRACE(seed.name);
        int decoded = 0;
        for (int round = 0; round < mutationsPerFormat; ++round) {
            const QByteArray bytes = mutated(seed.bytes, random, round % 3);
            try {
                const NormalizedImage image = ImageNormalizer::normalize(Source::data(bytes));
                EXPECT_FALSE(image.cgImage.isNull());
                EXPECT_LE(qMax(image.cgImage.width(), image.cgImage.height()), ImageNormalizer::maxPixelSize);
                ++decoded;
            } catch (const BrisfellPipelineError& error) {
                EXPECT_EQ(error.kind(), BrisfellPipelineError::Case::imageUnreadable);
            }
            try {
                AltTextEmbedder::embed(bytes, QStringLiteral("A harbour at dusk"));
            } catch (const AltTextEmbedder::EmbedError&) {
            }
        }
        // The mutations are not all fatal: some leave a readable image.
        EXPECT_GT(decoded, 0);
    }
    QLoggingCategory::setFilterRules(QString());
}

}  // namespace
