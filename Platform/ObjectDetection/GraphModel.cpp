/*
 * Loads a graph model in two passes. First the model file is read up to a byte cap, parsed as
 * JSON, and turned into a node list with a name-to-index table. Then every group of the weights
 * manifest is parsed and checked before any weight file is read: weight names must be unique, the
 * widened total must stay within its cap, and the paths must be plain names of distinct regular
 * files whose sizes add up to the group's byte count. Only then are each group's files read and
 * joined, and each weight is widened from float16, float32 or int32 bytes into a float32 tensor
 * stored under its name.
 */
#include "Platform/ObjectDetection/GraphModel.h"

#include "Platform/ModelRuntime/TensorDType.h"
#include "Platform/ObjectDetection/GraphModelError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSet>

#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ObjectDetection {
namespace {

// The attributes of a model file, refused unless it is a regular file: a pipe or a device may
// never end, and a folder holds nothing to read.
struct stat regularFileAttributes(const QString& path)
{
    // stat follows symbolic links, so a link to a regular file is accepted and reports the
    // target's size and identity.
    struct stat attributes {};
    if (::stat(QFile::encodeName(path).constData(), &attributes) != 0)
        throw GraphModelError::missingFile(path);
    if (!S_ISREG(attributes.st_mode))
        throw GraphModelError::notRegularFile(path);
    return attributes;
}

// At most `limit` bytes of the file; a longer file gives limit + 1 of them, which the caller
// refuses. Opening does not wait for a pipe put in the file's place, and what was opened is
// checked again.
QByteArray readFile(const QString& path, qint64 limit)
{
    // O_NONBLOCK keeps open from waiting on a FIFO put at the path after it was checked. fstat
    // then tests the object actually opened, not whatever the path names now.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        throw GraphModelError::missingFile(path);
    struct stat attributes {};
    QFile file;
    // On success QFile owns the descriptor through AutoCloseHandle and closes it when the function
    // returns; only the failure path closes it by hand.
    if (::fstat(descriptor, &attributes) != 0 || !S_ISREG(attributes.st_mode)
        || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw GraphModelError::notRegularFile(path);
    }
    // Asking for one byte more tells an exact-size file from a longer one: a model file longer
    // than 8 MiB comes back as 8 MiB + 1 bytes. A weight file that grew since its stat comes back
    // one byte long and fails the group's size check.
    return file.read(limit + 1);
}

// A non-object entry reads as an empty object and so fails the name check below.
std::vector<GraphNode> parseNodes(const QJsonObject& topology)
{
    const QJsonValue list = topology.value(QStringLiteral("node"));
    if (!list.isArray())
        throw GraphModelError::malformedModel(QStringLiteral("it lists no nodes"));
    std::vector<GraphNode> nodes;
    for (const QJsonValue item : list.toArray()) {
        const QJsonObject object = item.toObject();
        GraphNode node;
        node.name = object.value(QStringLiteral("name")).toString();
        node.op = object.value(QStringLiteral("op")).toString();
        if (node.name.isEmpty() || node.op.isEmpty())
            throw GraphModelError::malformedModel(QStringLiteral("a node has no name or no operation"));
        for (const QJsonValue input : object.value(QStringLiteral("input")).toArray()) {
            const QString reference = input.toString();
            // References starting with '^' are TensorFlow's mark for a control dependency;
            // dropping them leaves node.inputs with only the values a node reads.
            if (!reference.startsWith(QLatin1Char('^')))
                node.inputs.append(reference);
        }
        // A node with no "attr" gets an empty object rather than an error.
        node.attributes = object.value(QStringLiteral("attr")).toObject();
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// One entry of the manifest: where its bytes start in its group and how to widen them.
struct ManifestWeight {
    QString name;
    std::vector<int> shape;
    enum class Storage { float32, float16, int32 } storage = Storage::float32;
    qint64 offset = 0;

    // Stored size is 2 bytes per float16 element and 4 otherwise, while the widened size is always
    // 4. For example, shape [3,3,16,32] has 4608 elements: 9216 bytes stored as float16 and 18432
    // widened.
    qint64 bytes() const { return qint64(GraphTensor::elementCount(shape)) * (storage == Storage::float16 ? 2 : 4); }
    qint64 widenedBytes() const { return qint64(GraphTensor::elementCount(shape)) * qint64(sizeof(float)); }
};

// One group of the manifest: weights that run on across its files, which are cut at fixed sizes.
struct ManifestGroup {
    std::vector<ManifestWeight> weights;
    qint64 bytes = 0;
    QStringList files;
    // Parallel to files: the size stat reported for each, which is later the read limit for that
    // file.
    std::vector<qint64> sizes;
    QString names;  // as the manifest names the files
};

ManifestWeight parseWeight(const QJsonObject& object)
{
    ManifestWeight weight;
    weight.name = object.value(QStringLiteral("name")).toString();
    if (weight.name.isEmpty())
        throw GraphModelError::malformedManifest(QStringLiteral("a weight has no name"));
    const QJsonValue shape = object.value(QStringLiteral("shape"));
    if (!shape.isArray())
        throw GraphModelError::malformedManifest(QStringLiteral("the weight “%1” has no shape").arg(weight.name));
    for (const QJsonValue dimension : shape.toArray()) {
        if (!dimension.isDouble())
            throw GraphModelError::malformedManifest(QStringLiteral("the weight “%1” has a dimension that is not a number").arg(weight.name));
        const double size = dimension.toDouble();
        // Weights take no free dimensions: -1, 2.5 or anything above GraphTensor::maximumDimension
        // is refused, while 0 is allowed and gives an empty tensor.
        if (size < 0 || size > GraphTensor::maximumDimension || size != std::floor(size))
            throw GraphModelError::malformedManifest(
                QStringLiteral("the weight “%1” has the dimension %2, which is not a whole number from 0 to %3")
                    .arg(weight.name, QString::number(size, 'g', QLocale::FloatingPointShortest))
                    .arg(GraphTensor::maximumDimension));
        weight.shape.push_back(int(size));
    }
    // Bounding the element count here also bounds bytes() and widenedBytes(), which multiply it by
    // 2 or 4 in 64 bits.
    if (!GraphTensor::checkedElementCount(weight.shape))
        throw GraphModelError::malformedManifest(
            QStringLiteral("the weight “%1” has more than %2 elements").arg(weight.name).arg(GraphTensor::maximumElements));
    const QString dtype = object.value(QStringLiteral("dtype")).toString();
    const QJsonValue quantization = object.value(QStringLiteral("quantization"));
    // A quantisation block is accepted only as float16 halves of a float32 weight; any other
    // pairing, or an unknown dtype without quantisation, is refused.
    if (quantization.isObject()) {
        if (dtype != QLatin1String("float32")
            || quantization.toObject().value(QStringLiteral("dtype")).toString() != QLatin1String("float16"))
            throw GraphModelError::malformedManifest(
                QStringLiteral("the weight “%1” uses a quantisation other than float16").arg(weight.name));
        weight.storage = ManifestWeight::Storage::float16;
    } else if (dtype == QLatin1String("float32")) {
        weight.storage = ManifestWeight::Storage::float32;
    } else if (dtype == QLatin1String("int32")) {
        weight.storage = ManifestWeight::Storage::int32;
    } else {
        throw GraphModelError::malformedManifest(
            QStringLiteral("the weight “%1” has the unsupported type “%2”").arg(weight.name, dtype));
    }
    return weight;
}

GraphTensor widen(const ManifestWeight& weight, const char* bytes)
{
    GraphTensor tensor(weight.shape);
    const std::size_t count = tensor.size();
    // An empty tensor has no storage to copy into.
    if (count == 0)
        return tensor;
    switch (weight.storage) {
    case ManifestWeight::Storage::float16:
        // The source may be unaligned, so it is passed as raw bytes and never read through a float
        // pointer.
        ModelRuntime::convertToFloat(reinterpret_cast<const std::byte*>(bytes), ModelRuntime::TensorDType::f16, count, tensor.data());
        break;
    case ManifestWeight::Storage::float32:
        std::memcpy(tensor.data(), bytes, count * sizeof(float));
        break;
    case ManifestWeight::Storage::int32:
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t value;
            // Offsets after a float16 weight can be 2 mod 4 (a 3-element float16 weight ends at
            // byte 6), so each int32 is copied out rather than read in place. Values beyond 2^24
            // in magnitude lose precision as floats.
            std::memcpy(&value, bytes + i * 4, 4);
            tensor.values[i] = float(value);
        }
        break;
    }
    return tensor;
}

}  // namespace

GraphModel GraphModel::load(const QString& modelFile)
{
    const QByteArray text = readFile(modelFile, maximumModelFileBytes);
    // Only a file longer than the cap can yield more than the cap, because readFile returns at
    // most limit + 1 bytes.
    if (text.size() > maximumModelFileBytes)
        throw GraphModelError::malformedModel(QStringLiteral("it is larger than %1 bytes").arg(maximumModelFileBytes));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw GraphModelError::malformedModel(parseError.errorString());
    if (!document.isObject())
        throw GraphModelError::malformedModel(QStringLiteral("it is not a JSON object"));
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toString() != QLatin1String("graph-model"))
        throw GraphModelError::malformedModel(QStringLiteral("its format is not “graph-model”"));

    GraphModel model;
    model.graphNodes = parseNodes(root.value(QStringLiteral("modelTopology")).toObject());
    // Duplicate node names are refused so that indexOf names a single node.
    for (int i = 0; i < int(model.graphNodes.size()); ++i) {
        if (model.nodeIndex.contains(model.graphNodes[std::size_t(i)].name))
            throw GraphModelError::malformedModel(
                QStringLiteral("the node name “%1” occurs twice").arg(model.graphNodes[std::size_t(i)].name));
        model.nodeIndex.insert(model.graphNodes[std::size_t(i)].name, i);
    }

    const QJsonValue manifest = root.value(QStringLiteral("weightsManifest"));
    if (!manifest.isArray())
        throw GraphModelError::malformedManifest(QStringLiteral("there is no list of weight groups"));
    // Weight file names are resolved against the model file's own folder.
    const QDir folder = QFileInfo(modelFile).absoluteDir();
    // Everything is checked before any weight file is read, so that a wrong manifest costs no
    // reading and no memory.
    std::vector<ManifestGroup> groups;
    QSet<QString> weightNames;
    qint64 widenedBytes = 0;
    // A file named again would be read again and counted again against its listed size.
    std::set<std::pair<dev_t, ino_t>> namedFiles;
    for (const QJsonValue groupValue : manifest.toArray()) {
        const QJsonObject object = groupValue.toObject();
        const QJsonArray paths = object.value(QStringLiteral("paths")).toArray();
        const QJsonValue weightList = object.value(QStringLiteral("weights"));
        if (paths.isEmpty() || !weightList.isArray())
            throw GraphModelError::malformedManifest(QStringLiteral("a weight group has no files or no weights"));
        ManifestGroup group;
        for (const QJsonValue item : weightList.toArray()) {
            ManifestWeight weight = parseWeight(item.toObject());
            if (weightNames.contains(weight.name))
                throw GraphModelError::malformedManifest(QStringLiteral("the weight “%1” is listed twice").arg(weight.name));
            weightNames.insert(weight.name);
            widenedBytes += weight.widenedBytes();
            // The total is checked after each weight, so a huge manifest is refused at the first
            // weight that passes the cap.
            if (widenedBytes > maximumWeightBytes)
                throw GraphModelError::malformedManifest(
                    QStringLiteral("its weights take more than %1 bytes as float32").arg(maximumWeightBytes));
            // Offsets are running totals: stored sizes of 6 and 16 bytes give offsets 0 and 6 and
            // a group of 22 bytes.
            weight.offset = group.bytes;
            group.bytes += weight.bytes();
            group.weights.push_back(std::move(weight));
        }
        QStringList names;
        for (const QJsonValue path : paths) {
            const QString name = path.toString();
            if (name.isEmpty() || name.contains(QLatin1String("..")) || QDir::isAbsolutePath(name))
                throw GraphModelError::malformedManifest(QStringLiteral("a weight file path is not a plain name"));
            const QString file = folder.filePath(name);
            const struct stat attributes = regularFileAttributes(file);
            if (!namedFiles.insert({attributes.st_dev, attributes.st_ino}).second)
                throw GraphModelError::malformedManifest(QStringLiteral("the weight file “%1” is named more than once").arg(name));
            group.files.append(file);
            group.sizes.push_back(qint64(attributes.st_size));
            names.append(QStringLiteral("“%1”").arg(name));
        }
        group.names = names.join(QStringLiteral(", "));
        // The files' sizes must add up to exactly the group's bytes; a missing byte or a spare one
        // is refused before any reading.
        const qint64 found = std::accumulate(group.sizes.begin(), group.sizes.end(), qint64(0));
        if (found != group.bytes)
            throw GraphModelError::weightSizeMismatch(group.names, found, group.bytes);
        groups.push_back(std::move(group));
    }

    for (const ManifestGroup& group : groups) {
        QByteArray bytes;
        bytes.reserve(group.bytes);
        for (qsizetype i = 0; i < group.files.size(); ++i)
            bytes += readFile(group.files[i], group.sizes[std::size_t(i)]);
        // A file changed since its size was taken.
        if (bytes.size() != group.bytes)
            throw GraphModelError::weightSizeMismatch(group.names, bytes.size(), group.bytes);
        // The joined buffer has exactly group.bytes bytes, so each weight's offset plus bytes()
        // lies inside it.
        for (const ManifestWeight& weight : group.weights)
            model.weights.emplace(weight.name, widen(weight, bytes.constData() + weight.offset));
    }
    return model;
}

const GraphTensor* GraphModel::weight(const QString& name) const
{
    // The pointer refers into the model's own hash, so it stays valid only while the model exists
    // unchanged.
    const auto found = weights.constFind(name);
    return found == weights.constEnd() ? nullptr : &found.value();
}

}  // namespace ObjectDetection
