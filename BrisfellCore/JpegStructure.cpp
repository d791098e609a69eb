#include "BrisfellCore/JpegStructure.h"

#include <QByteArray>

#include <cstring>

namespace {

constexpr int markerStartOfImage = 0xD8;
constexpr int markerEndOfImage = 0xD9;
constexpr int markerStartOfScan = 0xDA;

bool isStandalone(int marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);  // TEM and restart markers carry no length
}

bool isStartOfFrame(int marker)
{
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Sequential reading through one reused buffer, so that scanning a large file allocates little.
class ByteStream {
public:
    explicit ByteStream(QIODevice& device) : device(device), buffer(1 << 16, Qt::Uninitialized) {}

    // The next byte, or -1 at the end.
    int next()
    {
        if (position == end && !refill())
            return -1;
        return static_cast<unsigned char>(buffer[position++]);
    }

    bool skip(qint64 count)
    {
        const qint64 buffered = qMin(count, qint64(end - position));
        position += qsizetype(buffered);
        count -= buffered;
        return count == 0 || device.skip(count) == count;
    }

    // Moves to the next 0xFF byte without consuming it; false at the end.
    bool advanceToFF()
    {
        for (;;) {
            if (position == end && !refill())
                return false;
            const void* found = std::memchr(buffer.constData() + position, 0xFF, size_t(end - position));
            if (found) {
                position = static_cast<const char*>(found) - buffer.constData();
                return true;
            }
            position = end;
        }
    }

private:
    bool refill()
    {
        const qint64 count = device.read(buffer.data(), buffer.size());
        if (count <= 0)
            return false;
        position = 0;
        end = qsizetype(count);
        return true;
    }

    QIODevice& device;
    QByteArray buffer;
    qsizetype position = 0;
    qsizetype end = 0;
};

// The marker code after an 0xFF already consumed, skipping fill bytes; -1 at the end.
int markerCode(ByteStream& stream)
{
    int code = stream.next();
    while (code == 0xFF)
        code = stream.next();
    return code;
}

// The next marker where one must begin; -1 when something else stands there.
int expectMarker(ByteStream& stream)
{
    return stream.next() == 0xFF ? markerCode(stream) : -1;
}

}  // namespace

std::optional<JpegStructure> JpegStructure::read(QIODevice& device)
{
    ByteStream stream(device);
    if (stream.next() != 0xFF || stream.next() != markerStartOfImage || stream.next() != 0xFF)
        return std::nullopt;

    JpegStructure structure;
    bool seenScan = false;
    int marker = markerCode(stream);
    while (marker >= 0) {
        if (marker == markerEndOfImage) {
            structure.isComplete = seenScan;
            return structure;
        }
        if (isStandalone(marker)) {
            marker = expectMarker(stream);
            continue;
        }
        const int high = stream.next();
        const int low = stream.next();
        if (high < 0 || low < 0)
            return structure;
        int remaining = ((high << 8) | low) - 2;
        if (remaining < 0)
            return structure;
        if (isStartOfFrame(marker) && structure.componentCount == 0 && remaining >= 6) {
            for (int i = 0; i < 5; ++i)
                stream.next();  // precision, height, width
            structure.componentCount = qMax(0, stream.next());
            remaining -= 6;
        }
        if (!stream.skip(remaining))
            return structure;
        if (marker != markerStartOfScan) {
            marker = expectMarker(stream);
            continue;
        }

        // Entropy-coded data: 0xFF occurs there only as a stuffed 0xFF00 or before a restart
        // marker, so the next other 0xFFxx is the next marker.
        seenScan = true;
        marker = -1;
        while (stream.advanceToFF()) {
            stream.next();
            const int code = markerCode(stream);
            if (code == 0x00 || (code >= 0xD0 && code <= 0xD7))
                continue;
            marker = code;
            break;
        }
    }
    return structure;
}
