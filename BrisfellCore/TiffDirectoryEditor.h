#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// Tags of one page of a classic TIFF file, read and set without touching image data. Exiv2
// writes metadata into the first page only; later pages are edited here before Exiv2 writes the
// file afresh.
namespace TiffDirectoryEditor {

struct Tag {
    quint16 tag = 0;
    quint16 type = 0;    // TIFF field type: 2 ASCII, 4 LONG, 7 UNDEFINED
    quint32 count = 0;
    QByteArray value;    // count values in the file's byte order
};

// Where the value bytes of a tag of page `page` (0 is the first) lie in the file; nothing when
// the tag is absent or its value runs past the end.
struct Range {
    qsizetype offset = 0;
    qsizetype size = 0;
};
std::optional<Range> tagValueRange(const QByteArray& tiff, int page, quint16 tag);

// The value bytes of that tag.
std::optional<QByteArray> tagValue(const QByteArray& tiff, int page, quint16 tag);

// Pages are the directories of the main chain up to the first one the chain passes again: a
// chain that loops back ends there.

// Whether the page's directory lists a tag more than once.
bool repeatsATag(const QByteArray& tiff, int page);

// The file with the page's directory written anew at its end, holding every entry it had with
// the given tags added or replaced and the removed ones left out; the chain is relinked to it and
// all other bytes stay where they were (the old directory and values stay, unreferenced), except
// that a chain looping back ends after its last page. Nothing when the file has no such page or
// its directory repeats a tag (one entry would be lost).
std::optional<QByteArray> withTags(const QByteArray& tiff, int page, const QList<Tag>& tags,
                                   const QList<quint16>& removed = {});

}  // namespace TiffDirectoryEditor
