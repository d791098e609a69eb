/*
 * Reads and rewrites the image file directories (IFDs) of a classic TIFF held in memory. chainOf
 * walks the header's first-directory pointer and each directory's next pointer, recording a Layout
 * per page. The lookups use that chain to find one page's directory. withTags appends the new
 * values and a new directory to a copy of the file, then rewrites the single pointer that led to
 * the old directory. read yields 0 for any out-of-range position, which the chain walk takes as
 * its end.
 */
#include "BrisfellCore/TiffDirectoryEditor.h"

#include <QMap>
#include <QSet>
#include <QtEndian>

namespace TiffDirectoryEditor {
namespace {

// pointer defaults to 4, the header offset holding the first directory's offset; entryCount is the
// 16-bit count at the directory's start, each entry 12 bytes of tag, type, count and
// value-or-offset.
struct Layout {
    bool littleEndian = true;
    qsizetype pointer = 4;     // where the offset of the page's directory is stored
    qsizetype directory = 0;
    int entryCount = 0;
};

// Only sizes 2 and 4 are meaningful, and any size other than 2 reads four bytes.
quint32 read(const QByteArray& bytes, qsizetype position, int size, bool littleEndian)
{
    if (position < 0 || position + size > bytes.size())
        return 0;
    const uchar* data = reinterpret_cast<const uchar*>(bytes.constData()) + position;
    if (size == 2)
        return littleEndian ? qFromLittleEndian<quint16>(data) : qFromBigEndian<quint16>(data);
    return littleEndian ? qFromLittleEndian<quint32>(data) : qFromBigEndian<quint32>(data);
}

void append(QByteArray& bytes, quint32 value, int size, bool littleEndian)
{
    char field[4];
    if (size == 2)
        littleEndian ? qToLittleEndian(quint16(value), field) : qToBigEndian(quint16(value), field);
    else
        littleEndian ? qToLittleEndian(value, field) : qToBigEndian(value, field);
    bytes.append(field, size);
}

// Where the offset of the directory after this one is stored.
qsizetype nextPointer(const Layout& layout)
{
    // A directory at 8 with 3 entries stores its next pointer at 8 + 2 + 36 = 46.
    return layout.directory + 2 + 12 * qsizetype(layout.entryCount);
}

// Bytes per value of the TIFF field types; unknown types count as one byte.
int typeSize(quint16 type)
{
    switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
    }
}

// The main chain's directories in order, up to the first that does not fit in the file or that
// the chain has already passed: a chain that loops back ends there, as it does for readers.
struct Chain {
    QList<Layout> pages;
    bool loops = false;
};

Chain chainOf(const QByteArray& tiff)
{
    Chain chain;
    if (tiff.size() < 8 || !(tiff.startsWith("II*\0") || tiff.startsWith(QByteArray("MM\0*", 4))))
        return chain;
    Layout layout;
    layout.littleEndian = tiff.startsWith("II");
    QSet<qsizetype> visited;
    for (;;) {
        layout.directory = read(tiff, layout.pointer, 4, layout.littleEndian);
        // An offset of 0 ends the chain normally, and a directory whose count field lies past the
        // end ends it as well.
        if (layout.directory == 0 || layout.directory + 2 > tiff.size())
            return chain;
        if (visited.contains(layout.directory)) {
            chain.loops = true;
            return chain;
        }
        visited.insert(layout.directory);
        layout.entryCount = int(read(tiff, layout.directory, 2, layout.littleEndian));
        // The page counts only if all its entries and its 4-byte next pointer lie inside the file.
        if (layout.directory + 2 + 12 * qsizetype(layout.entryCount) + 4 > tiff.size())
            return chain;
        chain.pages.append(layout);
        layout.pointer = nextPointer(layout);
    }
}

// The page's entries by tag, in the ascending order TIFF requires; nothing when a tag appears
// twice, since one of the two would be lost.
std::optional<QMap<quint16, QByteArray>> entriesOf(const QByteArray& tiff, const Layout& layout)
{
    QMap<quint16, QByteArray> entries;
    for (int i = 0; i < layout.entryCount; ++i) {
        const qsizetype entry = layout.directory + 2 + 12 * qsizetype(i);
        const quint16 tag = quint16(read(tiff, entry, 2, layout.littleEndian));
        if (entries.contains(tag))
            return std::nullopt;
        entries.insert(tag, tiff.mid(entry, 12));
    }
    return entries;
}

std::optional<Layout> locate(const QByteArray& tiff, int page)
{
    const Chain chain = chainOf(tiff);
    if (page < 0 || page >= chain.pages.size())
        return std::nullopt;
    return chain.pages[page];
}

}  // namespace

std::optional<Range> tagValueRange(const QByteArray& tiff, int page, quint16 tag)
{
    const auto layout = locate(tiff, page);
    if (!layout)
        return std::nullopt;
    for (int i = 0; i < layout->entryCount; ++i) {
        const qsizetype entry = layout->directory + 2 + 12 * qsizetype(i);
        if (read(tiff, entry, 2, layout->littleEndian) != tag)
            continue;
        // A byte count up to 8 × (2^32 − 1) fits in qint64, so the product cannot overflow.
        const qint64 size = qint64(typeSize(quint16(read(tiff, entry + 2, 2, layout->littleEndian))))
                            * read(tiff, entry + 4, 4, layout->littleEndian);
        // Values of up to four bytes sit in the entry itself: two SHORTs (4 bytes) are inline,
        // while three (6 bytes) sit at the stored offset.
        const qint64 at = size <= 4 ? entry + 8 : qint64(read(tiff, entry + 8, 4, layout->littleEndian));
        if (at + size > tiff.size())
            return std::nullopt;
        return Range{qsizetype(at), qsizetype(size)};
    }
    return std::nullopt;
}

std::optional<QByteArray> tagValue(const QByteArray& tiff, int page, quint16 tag)
{
    const auto range = tagValueRange(tiff, page, tag);
    if (!range)
        return std::nullopt;
    return tiff.mid(range->offset, range->size);
}

bool repeatsATag(const QByteArray& tiff, int page)
{
    const auto layout = locate(tiff, page);
    return layout && !entriesOf(tiff, *layout);
}

std::optional<QByteArray> withTags(const QByteArray& tiff, int page, const QList<Tag>& tags,
                                   const QList<quint16>& removed)
{
    const Chain chain = chainOf(tiff);
    if (page < 0 || page >= chain.pages.size())
        return std::nullopt;
    const Layout& layout = chain.pages[page];
    const bool little = layout.littleEndian;
    auto entries = entriesOf(tiff, layout);
    if (!entries)
        return std::nullopt;
    QByteArray result = tiff;
    // Left looping, the chain would run from the new directory on through the old one, which
    // readers would then take for a page of its own.
    if (chain.loops)
        result.replace(nextPointer(chain.pages.last()), 4, QByteArray(4, '\0'));
    for (const Tag& tag : tags) {
        QByteArray entry;
        append(entry, tag.tag, 2, little);
        append(entry, tag.type, 2, little);
        append(entry, tag.count, 4, little);
        // Short values are padded with zero bytes to fill the 4-byte value field.
        if (tag.value.size() <= 4) {
            entry += tag.value.leftJustified(4, '\0');
        } else {
            if (result.size() % 2)
                result.append('\0');  // values start on a word boundary
            append(entry, quint32(result.size()), 4, little);
            result += tag.value;
        }
        // Inserting by tag replaces an existing entry of that tag, and QMap keeps the entries in
        // ascending tag order.
        entries->insert(tag.tag, entry);
    }
    // Removals run after additions, so a tag that is both given and removed ends up absent.
    for (const quint16 tag : removed)
        entries->remove(tag);
    if (result.size() % 2)
        result.append('\0');
    const quint32 directory = quint32(result.size());
    append(result, quint32(entries->size()), 2, little);
    for (const QByteArray& entry : std::as_const(*entries))
        result += entry;
    // The new directory copies the old one's next pointer, read from the still-unchanged old
    // bytes; for the last page of a looping chain this is the zero written above.
    append(result, read(result, nextPointer(layout), 4, little), 4, little);
    QByteArray pointer;
    append(pointer, directory, 4, little);
    // Patching the one pointer that led to the old directory makes the new one take its place in
    // the chain.
    result.replace(layout.pointer, 4, pointer);
    return result;
}

}  // namespace TiffDirectoryEditor
