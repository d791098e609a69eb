#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// The chunk layout of a PNG stream, for the edits Exiv2 cannot make itself.
namespace PngChunks {

struct Chunk {
    QByteArray type;
    qsizetype begin = 0;       // the length field
    qsizetype dataBegin = 0;
    qsizetype dataLength = 0;
    qsizetype end() const { return dataBegin + dataLength + 4; }  // after the checksum
};

// Every chunk up to and including IEND; nothing when the stream is not a whole PNG.
std::optional<QList<Chunk>> list(const QByteArray& bytes);

// A complete chunk: length, type, data and checksum.
QByteArray chunk(const QByteArray& type, const QByteArray& data);

}  // namespace PngChunks
