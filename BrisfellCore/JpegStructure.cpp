#include "BrisfellCore/JpegStructure.h"

#include <QBuffer>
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

// The next marker after a segment. libjpeg skips stray bytes (and FF 00 pairs) in front of
// it with a warning and decodes on, so they are skipped here too; -1 at the end.
int expectMarker(ByteStream& stream)
{
    for (;;) {
        if (!stream.advanceToFF())
            return -1;
        stream.next();
        const int code = markerCode(stream);
        if (code != 0x00)
            return code;
    }
}

bool isProgressiveFrame(int marker)
{
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

}  // namespace

std::optional<JpegStructure> JpegStructure::read(QIODevice& device)
{
    ByteStream stream(device);
    if (stream.next() != 0xFF || stream.next() != markerStartOfImage)
        return std::nullopt;

    JpegStructure structure;
    bool seenScan = false;
    int marker = expectMarker(stream);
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
            stream.next();  // precision
            const int heightHigh = stream.next();
            const int heightLow = stream.next();
            const int widthHigh = stream.next();
            const int widthLow = stream.next();
            structure.size = QSize(qMax(0, widthHigh) << 8 | qMax(0, widthLow), qMax(0, heightHigh) << 8 | qMax(0, heightLow));
            structure.componentCount = qMax(0, stream.next());
            structure.isProgressive = isProgressiveFrame(marker);
            remaining -= 6;
            for (int i = 0; i < structure.componentCount && remaining >= 3; ++i, remaining -= 3) {
                stream.next();  // identifier
                const int sampling = qMax(0, stream.next());
                stream.next();  // quantisation table
                structure.components.append({qMax(1, sampling >> 4), qMax(1, sampling & 0x0F)});
            }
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
        ++structure.scanCount;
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

std::optional<JpegStructure> JpegStructure::read(const QByteArray& bytes)
{
    QByteArray shared = bytes;
    QBuffer buffer(&shared);
    buffer.open(QIODevice::ReadOnly);
    return read(buffer);
}

qint64 JpegStructure::coefficientBufferBytes() const
{
    if (!isProgressive && scanCount <= 1)
        return 0;
    int maxHorizontal = 1;
    int maxVertical = 1;
    for (const Component& component : components) {
        maxHorizontal = qMax(maxHorizontal, component.horizontalSampling);
        maxVertical = qMax(maxVertical, component.verticalSampling);
    }
    // Each component holds one 8 x 8 block of 16-bit coefficients per 64 of its samples, in
    // whole rows and columns of blocks.
    const auto blocks = [](qint64 samples, int sampling, int maximum) {
        const qint64 componentSamples = (samples * sampling + maximum - 1) / maximum;
        return (componentSamples + 7) / 8;
    };
    qint64 bytes = 0;
    for (const Component& component : components)
        bytes += blocks(size.width(), component.horizontalSampling, maxHorizontal)
                 * blocks(size.height(), component.verticalSampling, maxVertical) * 64 * 2;
    return bytes;
}
