#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>
#include <string>

// XMP in a GIF file lives in the standard "XMP DataXMP" application extension: the
// packet's bytes as they are, followed by a "magic trailer" that lets a reader that
// walks data sub-blocks skip the packet. Only that extension is touched; the header,
// every frame and every other block stay byte for byte.
namespace GifXmpWriter {

struct GifLayout {
    int frameCount = 0;
    // Where the XMP extension starts and ends, or where a new one goes (just after the
    // logical screen descriptor and global colour table), with an empty range.
    qsizetype xmpBegin = 0;
    qsizetype xmpEnd = 0;
    std::optional<std::string> xmpPacket;  // the existing packet, if any
    // Further XMP extensions after the first: dropped, so that the file keeps one description.
    QList<QPair<qsizetype, qsizetype>> redundantXmp;
};

bool isGif(const QByteArray& bytes);

// Walks every block of the file. Gives nothing when the file is truncated or malformed.
std::optional<GifLayout> parse(const QByteArray& bytes);

// The bytes of a complete XMP application extension carrying the packet. The packet
// must not contain a zero byte (UTF-8 XML never does).
QByteArray xmpExtension(const std::string& packet);

// The file with its XMP extension replaced (or inserted) by one carrying the packet.
QByteArray withXmpPacket(const QByteArray& bytes, const GifLayout& layout, const std::string& packet);

}  // namespace GifXmpWriter
