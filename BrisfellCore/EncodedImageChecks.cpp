#include "BrisfellCore/EncodedImageChecks.h"

#include "BrisfellCore/DecodeBudget.h"
#include "BrisfellCore/JpegStructure.h"
#include "BrisfellCore/PngHeader.h"
#include "BrisfellCore/PngChunks.h"

#include <QBuffer>
#include <QImageReader>
#include <QSet>

namespace EncodedImageChecks {
namespace {

unsigned byteAt(const QByteArray& bytes, qsizetype position)
{
    return static_cast<unsigned char>(bytes[position]);
}

quint32 read32(const QByteArray& bytes, qsizetype position, bool littleEndian)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value |= quint32(byteAt(bytes, position + i)) << (littleEndian ? 8 * i : 8 * (3 - i));
    return value;
}

quint32 read16(const QByteArray& bytes, qsizetype position, bool littleEndian)
{
    return littleEndian ? byteAt(bytes, position) | byteAt(bytes, position + 1) << 8
                        : byteAt(bytes, position) << 8 | byteAt(bytes, position + 1);
}

}  // namespace

// A decoder fills a cut-off JPEG scan with grey and reports success, so the end marker
// is looked for explicitly.
bool jpegIsComplete(const QByteArray& bytes)
{
    const auto structure = JpegStructure::read(bytes);
    return structure && structure->isComplete;
}

bool pngIsComplete(const QByteArray& bytes)
{
    return PngChunks::list(bytes).has_value();
}

bool webpIsComplete(const QByteArray& bytes)
{
    return bytes.size() >= 12 && qsizetype(read32(bytes, 4, true)) + 8 <= bytes.size();
}

int tiffDirectoryCount(const QByteArray& bytes)
{
    if (bytes.size() < 8)
        return 0;
    const bool littleEndian = bytes.startsWith("II");
    QSet<quint32> visited;  // a chain that loops back is counted once
    int count = 0;
    for (quint32 offset = read32(bytes, 4, littleEndian); offset != 0 && !visited.contains(offset);) {
        visited.insert(offset);
        if (qsizetype(offset) + 2 > bytes.size())
            break;
        ++count;
        const qsizetype next = qsizetype(offset) + 2 + 12 * qsizetype(read16(bytes, offset, littleEndian));
        if (next + 4 > bytes.size())
            break;
        offset = read32(bytes, next, littleEndian);
    }
    return count;
}

bool decodes(const QByteArray& bytes, const QByteArray& format)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const std::optional<JpegStructure> jpeg = JpegStructure::read(bytes);
    const std::optional<PngHeader> png = PngHeader::read(buffer);
    buffer.seek(0);
    QImageReader reader(&buffer, format);
    const QSize size = reader.size();
    // Decoding at reduced size proves the data readable without paying for every pixel; where
    // the reader can only decode the whole image, it does so once, within the decode budget.
    const QSize target = size.isValid() ? size.scaled(256, 256, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)).boundedTo(size)
                                        : QSize();
    const DecodeBudget::ReaderRoad road =
        DecodeBudget::readerRoad(jpeg, png, reader, bytes.left(4096), size, target);
    if (!DecodeBudget::admits(road.workingBytes, size, reader.format().constData()))
        return false;
    if (road.decodesScaled && target.isValid() && target != size)
        reader.setScaledSize(target);
    return !reader.read().isNull();
}

}  // namespace EncodedImageChecks
