/*
 * Splits a PNG byte stream into chunk records by following length fields from the signature to
 * IEND. It also builds new chunks with a computed CRC-32, so that edited streams stay valid.
 */
#include "BrisfellCore/PngChunks.h"

#include <QtEndian>

#include <array>

namespace PngChunks {
namespace {

const QByteArray signature("\x89PNG\r\n\x1A\n", 8);

quint32 crc32(const char* data, qsizetype size)
{
    // Byte-at-a-time lookup table for the reflected CRC-32 that PNG chunks carry, built once on
    // first call.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> entries{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void appendBigEndian(QByteArray& bytes, quint32 value)
{
    char field[4];
    qToBigEndian(value, field);
    bytes.append(field, 4);
}

}  // namespace

std::optional<QList<Chunk>> list(const QByteArray& bytes)
{
    if (!bytes.startsWith(signature))
        return std::nullopt;
    QList<Chunk> chunks;
    qsizetype position = signature.size();
    // Twelve bytes is the smallest chunk: length, type and checksum with no data.
    while (position + 12 <= bytes.size()) {
        Chunk chunk;
        chunk.begin = position;
        chunk.dataBegin = position + 8;
        chunk.dataLength = qFromBigEndian<quint32>(bytes.constData() + position);
        chunk.type = bytes.mid(position + 4, 4);
        // A stated length that runs past the stream rejects the whole stream; e.g. IHDR at offset
        // 8 with length 13 ends at 33, which must not exceed the size.
        if (chunk.dataLength > bytes.size() || chunk.end() > bytes.size())
            return std::nullopt;
        chunks.append(chunk);
        if (chunk.type == "IEND")
            return chunks;
        position = chunk.end();
    }
    // Running out of bytes before IEND means a truncated stream; bytes after IEND are never looked
    // at.
    return std::nullopt;
}

QByteArray chunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray bytes;
    bytes.reserve(data.size() + 12);
    appendBigEndian(bytes, quint32(data.size()));
    bytes += type;
    bytes += data;
    // The checksum covers type and data but not the length field: 13 data bytes give a 17-byte
    // checksum input and a 25-byte chunk.
    appendBigEndian(bytes, crc32(bytes.constData() + 4, bytes.size() - 4));
    return bytes;
}

}  // namespace PngChunks
