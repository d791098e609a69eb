#include "BrisfellCore/JpegStructure.h"

#include <cstring>

namespace {

constexpr unsigned char markerStartOfImage = 0xD8;
constexpr unsigned char markerEndOfImage = 0xD9;
constexpr unsigned char markerStartOfScan = 0xDA;

bool isStandalone(unsigned char marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);  // TEM and restart markers carry no length
}

bool isStartOfFrame(unsigned char marker)
{
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<JpegStructure> JpegStructure::read(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < 3 || data[0] != 0xFF || data[1] != markerStartOfImage || data[2] != 0xFF)
        return std::nullopt;

    JpegStructure structure;
    bool seenScan = false;
    qsizetype position = 2;
    while (position < size) {
        if (data[position] != 0xFF)
            return structure;  // not a marker where one must be: the stream is damaged
        while (position < size && data[position] == 0xFF)
            ++position;  // fill bytes
        if (position >= size)
            return structure;
        const unsigned char marker = data[position++];
        if (marker == markerEndOfImage) {
            structure.isComplete = seenScan;
            return structure;
        }
        if (isStandalone(marker))
            continue;
        if (position + 2 > size)
            return structure;
        const int length = (data[position] << 8) | data[position + 1];
        if (length < 2 || position + length > size)
            return structure;
        if (isStartOfFrame(marker) && structure.componentCount == 0 && length >= 8)
            structure.componentCount = data[position + 7];
        position += length;
        if (marker != markerStartOfScan)
            continue;

        // Entropy-coded data: 0xFF occurs there only as a stuffed 0xFF00 or as a restart marker,
        // so the next other 0xFFxx is the next marker.
        seenScan = true;
        for (;;) {
            const void* found = std::memchr(data + position, 0xFF, size_t(size - position));
            if (!found)
                return structure;
            position = static_cast<const unsigned char*>(found) - data;
            if (position + 1 >= size)
                return structure;
            const unsigned char next = data[position + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                position += 2;
                continue;
            }
            if (next == 0xFF) {
                ++position;  // a fill byte before the marker
                continue;
            }
            break;
        }
    }
    return structure;
}
