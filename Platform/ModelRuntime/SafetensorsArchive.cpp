/*
 * Memory-maps a snapshot's safetensors weights, either one file or the shards an index lists, and
 * parses each file's header into TensorViews that point straight into the read-only mapping. open
 * chooses the layout and calls mapFile for each file, which checks every tensor's type, shape and
 * byte range before recording it; tensor() then looks views up, optionally checking type and
 * shape. The mappings last until the archive is destroyed, so views are usable only while it
 * lives. releasePages drops the pages of chosen tensors, which later fault back in from the file.
 */
#include "Platform/ModelRuntime/SafetensorsArchive.h"

#include "Platform/ModelRuntime/SnapshotJson.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace ModelRuntime {

namespace {
constexpr auto singleFileName = "model.safetensors";
constexpr auto indexName = "model.safetensors.index.json";
// Upper bound on a header's JSON, 100 MiB, checked before parsing.
constexpr std::uint64_t largestHeader = 100ull * 1024 * 1024;

// Rejects empty names, path separators and the dot entries, so a shard name resolves inside the
// snapshot folder.
bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && name != QLatin1String("..")
           && name != QLatin1String(".");
}
}  // namespace

std::int64_t TensorView::elementCount() const
{
    // An empty shape is a scalar with one element; any zero extent gives zero elements.
    std::int64_t count = 1;
    for (std::int64_t extent : shape)
        count *= extent;
    return count;
}

QString TensorView::shapeText() const
{
    QStringList parts;
    for (std::int64_t extent : shape)
        parts << QString::number(extent);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

SafetensorsArchive::~SafetensorsArchive()
{
    // Views handed out point into these mappings and are invalid once this runs.
    for (const MappedFile& file : files) {
        if (file.base)
            ::munmap(file.base, file.size);
    }
}

std::shared_ptr<SafetensorsArchive> SafetensorsArchive::open(const QString& directory)
{
    std::shared_ptr<SafetensorsArchive> archive(new SafetensorsArchive());
    const QDir folder(directory);
    // An index takes precedence; model.safetensors is opened only when there is none.
    if (QFile::exists(folder.filePath(QLatin1String(indexName)))) {
        archive->indexFileName = QLatin1String(indexName);
        const JsonSection index = *JsonSection::read(directory, QLatin1String(indexName), true);
        const JsonSection weightMap = index.section(QStringLiteral("weight_map"));
        QStringList shardNames;
        // Collects each shard once, in the index's order, so each file is mapped only once.
        for (auto entry = weightMap.object().begin(); entry != weightMap.object().end(); ++entry) {
            const QString shard = weightMap.string(entry.key());
            if (!isPlainFileName(shard))
                throw weightMap.invalid(entry.key(), QStringLiteral("names a file outside the snapshot"));
            if (!shardNames.contains(shard))
                shardNames << shard;
        }
        if (shardNames.isEmpty())
            throw index.invalid(QStringLiteral("weight_map"), QStringLiteral("names no weight file"));
        for (const QString& shard : shardNames)
            archive->mapFile(directory, shard);
        // After mapping, every tensor the index lists must exist and come from the shard it names;
        // tensors found in shards but absent from the index are kept as well.
        for (auto entry = weightMap.object().begin(); entry != weightMap.object().end(); ++entry) {
            const auto found = archive->tensors.constFind(entry.key());
            if (found == archive->tensors.constEnd() || found->fileName != entry.value().toString())
                throw loadError(entry.value().toString(), QStringLiteral("tensor \u201c%1\u201d listed in %2 is missing")
                                                               .arg(entry.key(), QLatin1String(indexName)));
        }
    } else {
        archive->mapFile(directory, QLatin1String(singleFileName));
    }
    return archive;
}

void SafetensorsArchive::mapFile(const QString& directory, const QString& fileName)
{
    const QByteArray path = QFile::encodeName(QDir(directory).filePath(fileName));
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int descriptor = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw loadError(fileName, QStringLiteral("the file is missing or cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw loadError(fileName, QStringLiteral("it is not a regular file"));
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Eight bytes, the header length alone, are the least a file can hold.
    if (size < 8) {
        ::close(descriptor);
        throw loadError(fileName, QStringLiteral("the file is truncated (%1 bytes)").arg(size));
    }
    // The descriptor is closed right after mapping, and the mapping stays valid without it; a
    // private read-only map lets releasePages discard pages later.
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (base == MAP_FAILED)
        throw loadError(fileName, QStringLiteral("the file cannot be mapped (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // Recorded before the header is parsed, so if parsing throws, destroying the archive still
    // unmaps the file.
    files.push_back(MappedFile{fileName, base, size});
    const auto* bytes = static_cast<const std::byte*>(base);

    std::uint64_t headerSize = 0;
    // The first eight bytes give the header length in little-endian order: bytes 0x10 0x02
    // followed by zeros give 528.
    for (int i = 7; i >= 0; --i)
        headerSize = (headerSize << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    // size - 8 cannot wrap because size is at least 8 here; the header must fit inside the file.
    if (headerSize > largestHeader || headerSize > size - 8)
        throw loadError(fileName, QStringLiteral("the header is truncated or too large"));
    QJsonParseError parseError;
    // fromRawData wraps the mapped bytes for parsing without copying them.
    const QJsonDocument header = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes + 8), static_cast<qsizetype>(headerSize)), &parseError);
    if (parseError.error != QJsonParseError::NoError || !header.isObject())
        throw loadError(fileName, QStringLiteral("the header is not a JSON object"));
    // Tensor offsets count from the first byte after the header.
    const std::uint64_t dataSize = size - 8 - headerSize;
    const std::byte* dataStart = bytes + 8 + headerSize;

    const QJsonObject entries = header.object();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        // The metadata entry describes no tensor.
        if (entry.key() == QLatin1String("__metadata__"))
            continue;
        const auto bad = [&](const QString& why) {
            return loadError(fileName, QStringLiteral("tensor \u201c%1\u201d %2").arg(entry.key(), why));
        };
        if (!entry.value().isObject())
            throw bad(QStringLiteral("has no description"));
        const QJsonObject description = entry.value().toObject();
        TensorView view;
        view.name = entry.key();
        view.fileName = fileName;
        const auto dtype = tensorDTypeFromRawValue(description.value(QLatin1String("dtype")).toString());
        if (!dtype)
            throw bad(QStringLiteral("has an unknown element type"));
        view.dtype = *dtype;
        std::uint64_t elements = 1;
        const QJsonArray shape = description.value(QLatin1String("shape")).toArray();
        if (!description.value(QLatin1String("shape")).isArray())
            throw bad(QStringLiteral("has no shape"));
        for (const QJsonValue& extentValue : shape) {
            const double extent = extentValue.toDouble(-1);
            // Extents must be whole, non-negative and at most 1e15; JSON numbers arrive as
            // doubles, so the round trip through int64 catches fractions.
            if (!extentValue.isDouble() || extent < 0 || extent > 1e15 || extent != static_cast<double>(static_cast<std::int64_t>(extent)))
                throw bad(QStringLiteral("has an invalid shape"));
            const auto value = static_cast<std::uint64_t>(extent);
            // Keeps the element count below a sixteenth of the 64-bit range, leaving headroom for
            // the multiply by the element size in the byte check; a zero extent skips the test.
            if (value != 0 && elements > std::numeric_limits<std::uint64_t>::max() / 16 / value)
                throw bad(QStringLiteral("has an invalid shape"));
            elements *= value;
            view.shape.push_back(static_cast<std::int64_t>(value));
        }
        const QJsonArray offsets = description.value(QLatin1String("data_offsets")).toArray();
        if (offsets.size() != 2 || !offsets[0].isDouble() || !offsets[1].isDouble())
            throw bad(QStringLiteral("has no data offsets"));
        const double begin = offsets[0].toDouble();
        const double end = offsets[1].toDouble();
        // Bounding offsets by the data area keeps every view inside the mapped file.
        if (begin < 0 || end < begin || end > static_cast<double>(dataSize))
            throw bad(QStringLiteral("lies outside the file (the file is truncated)"));
        const auto beginOffset = static_cast<std::uint64_t>(begin);
        const auto endOffset = static_cast<std::uint64_t>(end);
        // The range must hold exactly the shape's elements; with an element size of 2, shape [2,
        // 3] needs 12 bytes.
        if (endOffset - beginOffset != elements * elementSize(view.dtype))
            throw bad(QStringLiteral("has %1 bytes for shape %2").arg(endOffset - beginOffset).arg(view.shapeText()));
        view.data = dataStart + beginOffset;
        view.byteCount = static_cast<std::size_t>(endOffset - beginOffset);
        // A name may appear in only one file across all shards.
        if (tensors.contains(view.name))
            throw bad(QStringLiteral("appears in two weight files"));
        tensors.insert(view.name, view);
    }
}

const TensorView& SafetensorsArchive::tensor(const QString& name) const
{
    const auto found = tensors.constFind(name);
    if (found == tensors.constEnd()) {
        // The error points at the index when there is one, since the tensor could have been in any
        // shard.
        const QString where = indexFileName.isEmpty() ? QLatin1String(singleFileName) : indexFileName;
        throw loadError(where, QStringLiteral("tensor \u201c%1\u201d is missing").arg(name));
    }
    return *found;
}

const TensorView& SafetensorsArchive::tensor(const QString& name, const std::vector<std::int64_t>& shape,
                                             std::initializer_list<TensorDType> dtypes) const
{
    const TensorView& view = tensor(name);
    bool typeAccepted = false;
    QStringList accepted;
    for (TensorDType dtype : dtypes) {
        // Every accepted type is still collected so the error can list them all.
        typeAccepted = typeAccepted || dtype == view.dtype;
        accepted << rawValue(dtype);
    }
    if (!typeAccepted)
        throw loadError(view.fileName, QStringLiteral("tensor \u201c%1\u201d is %2, expected %3")
                                           .arg(name, rawValue(view.dtype), accepted.join(QStringLiteral(" or "))));
    // Shapes must match exactly, rank included; the throwaway view only formats the expected
    // shape.
    if (view.shape != shape) {
        TensorView expected;
        expected.shape = shape;
        throw loadError(view.fileName, QStringLiteral("tensor \u201c%1\u201d has shape %2, expected %3")
                                           .arg(name, view.shapeText(), expected.shapeText()));
    }
    return view;
}

std::size_t SafetensorsArchive::mappedByteCount() const
{
    std::size_t total = 0;
    for (const MappedFile& file : files)
        total += file.size;
    return total;
}

std::size_t SafetensorsArchive::releasePages(const QStringList& names) const
{
    struct Span {
        std::size_t file;
        std::uintptr_t begin, end;
        bool operator<(const Span& other) const { return file != other.file ? file < other.file : begin < other.begin; }
    };
    std::vector<Span> spans;
    // Every name must exist, or tensor() throws before any page is released.
    for (const QString& name : names) {
        const TensorView& view = tensor(name);
        const auto begin = reinterpret_cast<std::uintptr_t>(view.data);
        for (std::size_t f = 0; f < files.size(); ++f) {
            const auto base = reinterpret_cast<std::uintptr_t>(files[f].base);
            // Zero-byte tensors are skipped; a tensor belongs to the mapping that holds its first
            // byte.
            if (view.byteCount > 0 && begin >= base && begin < base + files[f].size)
                spans.push_back({f, begin, begin + view.byteCount});
        }
    }
    // Sorting by file and then by start lets the loop below merge neighbours in one pass.
    std::sort(spans.begin(), spans.end());

    // Tensors lie back to back in the file, so a family of them becomes a few long runs and only
    // the runs' ends lose a partial page.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::size_t released = 0;
    const auto release = [&](const Span& run) {
        const auto base = reinterpret_cast<std::uintptr_t>(files[run.file].base);
        const std::uintptr_t fileEnd = base + files[run.file].size;
        // The start rounds up and, except at the file's end, the end rounds down to page
        // boundaries, so only whole pages inside the run are dropped: with 4096-byte pages, a run
        // from 5000 to 20000 releases 8192 to 16384.
        const std::uintptr_t first = (run.begin + page - 1) / page * page;
        // The map reaches the end of the file's last page; nothing else lives behind the file.
        const std::uintptr_t last = run.end == fileEnd ? (run.end + page - 1) / page * page : run.end / page * page;
        // MADV_DONTNEED on this private read-only mapping discards the pages; only calls that
        // succeed count toward the result.
        if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0)
            released += last - first;
    };
    for (std::size_t i = 0; i < spans.size();) {
        Span run = spans[i++];
        // Spans that overlap or touch, beginning no later than the run's end, join one run; a gap
        // starts a new run.
        while (i < spans.size() && spans[i].file == run.file && spans[i].begin <= run.end)
            run.end = std::max(run.end, spans[i++].end);
        release(run);
    }
    return released;
}

}  // namespace ModelRuntime
