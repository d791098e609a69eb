/*
 * Reads a PNG's IHDR fields straight from a device. It then walks chunk headers by seeking, until
 * it finds an acTL frame count or reaches image data.
 */
#include "BrisfellCore/PngHeader.h"

#include <QByteArray>
#include <QtEndian>

namespace {

const QByteArray signature("\x89PNG\r\n\x1A\n", 8);

quint32 bigEndian32(const QByteArray& bytes, qsizetype position)
{
    return qFromBigEndian<quint32>(bytes.constData() + position);
}

}  // namespace

std::optional<PngHeader> PngHeader::read(QIODevice& device)
{
    if (!device.seek(0) || device.read(8) != signature)
        return std::nullopt;
    // Length, type and the 13 IHDR data bytes; the type must follow the signature directly.
    const QByteArray header = device.read(8 + 13);
    if (header.size() < 8 + 13 || header.mid(4, 4) != "IHDR")
        return std::nullopt;
    PngHeader png;
    const quint32 width = bigEndian32(header, 8);
    const quint32 height = bigEndian32(header, 12);
    // Clamped so that a stated width or height above INT_MAX still fits QSize.
    png.size = QSize(int(qMin<quint32>(width, INT_MAX)), int(qMin<quint32>(height, INT_MAX)));
    png.bitDepth = static_cast<unsigned char>(header[16]);
    png.colorType = static_cast<unsigned char>(header[17]);
    png.isInterlaced = header[20] != 0;

    // acTL must stand before the first IDAT; the walk seeks over chunk bodies.
    qint64 position = 8 + 8 + 13 + 4;
    // Capped at 1000 chunks; a failed seek or short read ends the walk and keeps the header with a
    // frame count of 0.
    for (int chunk = 0; chunk < 1000; ++chunk) {
        if (!device.seek(position))
            break;
        // Length, type and the first four data bytes, which for acTL hold the frame count.
        const QByteArray chunkHeader = device.read(8 + 4);
        if (chunkHeader.size() < 8)
            break;
        const quint32 length = bigEndian32(chunkHeader, 0);
        const QByteArray type = chunkHeader.mid(4, 4);
        if (type == "IDAT" || type == "IEND")
            break;
        if (type == "acTL" && length >= 8 && chunkHeader.size() == 12) {
            png.animationFrameCount = int(qMin<quint32>(bigEndian32(chunkHeader, 8), INT_MAX));
            break;
        }
        // Skips length, type, data and checksum: a 13-byte chunk moves the position 25 bytes.
        position += 12 + qint64(length);
    }
    return png;
}
