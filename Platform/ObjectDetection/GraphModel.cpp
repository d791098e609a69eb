#include "Platform/ObjectDetection/GraphModel.h"

#include "Platform/ModelRuntime/TensorDType.h"
#include "Platform/ObjectDetection/GraphModelError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <cmath>
#include <cstring>
#include <numeric>

namespace ObjectDetection {
namespace {

// At most `limit` bytes of the file; a longer file gives limit + 1 of them, which the caller
// refuses. A device or pipe in place of the file reads no further either.
QByteArray readFile(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw GraphModelError::missingFile(path);
    return file.read(limit + 1);
}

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
            if (!reference.startsWith(QLatin1Char('^')))
                node.inputs.append(reference);
        }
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

    qint64 bytes() const
    {
        return qint64(GraphTensor::elementCount(shape)) * (storage == Storage::float16 ? 2 : 4);
    }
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
        if (size < 0 || size > GraphTensor::maximumDimension || size != std::floor(size))
            throw GraphModelError::malformedManifest(
                QStringLiteral("the weight “%1” has the dimension %2, which is not a whole number from 0 to %3")
                    .arg(weight.name, QString::number(size, 'g', QLocale::FloatingPointShortest))
                    .arg(GraphTensor::maximumDimension));
        weight.shape.push_back(int(size));
    }
    if (!GraphTensor::checkedElementCount(weight.shape))
        throw GraphModelError::malformedManifest(
            QStringLiteral("the weight “%1” has more than %2 elements").arg(weight.name).arg(GraphTensor::maximumElements));
    const QString dtype = object.value(QStringLiteral("dtype")).toString();
    const QJsonValue quantization = object.value(QStringLiteral("quantization"));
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
        ModelRuntime::convertToFloat(reinterpret_cast<const std::byte*>(bytes), ModelRuntime::TensorDType::f16, count, tensor.data());
        break;
    case ManifestWeight::Storage::float32:
        std::memcpy(tensor.data(), bytes, count * sizeof(float));
        break;
    case ManifestWeight::Storage::int32:
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t value;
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
    for (int i = 0; i < int(model.graphNodes.size()); ++i) {
        if (model.nodeIndex.contains(model.graphNodes[std::size_t(i)].name))
            throw GraphModelError::malformedModel(
                QStringLiteral("the node name “%1” occurs twice").arg(model.graphNodes[std::size_t(i)].name));
        model.nodeIndex.insert(model.graphNodes[std::size_t(i)].name, i);
    }

    const QJsonValue manifest = root.value(QStringLiteral("weightsManifest"));
    if (!manifest.isArray())
        throw GraphModelError::malformedManifest(QStringLiteral("there is no list of weight groups"));
    const QDir folder = QFileInfo(modelFile).absoluteDir();
    for (const QJsonValue groupValue : manifest.toArray()) {
        const QJsonObject group = groupValue.toObject();
        const QJsonArray paths = group.value(QStringLiteral("paths")).toArray();
        const QJsonValue weightList = group.value(QStringLiteral("weights"));
        if (paths.isEmpty() || !weightList.isArray())
            throw GraphModelError::malformedManifest(QStringLiteral("a weight group has no files or no weights"));
        std::vector<ManifestWeight> entries;
        qint64 needed = 0;
        for (const QJsonValue item : weightList.toArray()) {
            ManifestWeight weight = parseWeight(item.toObject());
            weight.offset = needed;
            needed += weight.bytes();
            entries.push_back(std::move(weight));
        }
        // A group's weights run on across its files, which are cut at fixed sizes. Their sizes on
        // disk are checked before any is read, so that a wrong file costs no reading.
        QStringList files, names;
        std::vector<qint64> sizes;
        for (const QJsonValue path : paths) {
            const QString name = path.toString();
            if (name.isEmpty() || name.contains(QLatin1String("..")) || QDir::isAbsolutePath(name))
                throw GraphModelError::malformedManifest(QStringLiteral("a weight file path is not a plain name"));
            const QFileInfo file(folder.filePath(name));
            if (!file.isFile())
                throw GraphModelError::missingFile(file.filePath());
            files.append(file.filePath());
            sizes.push_back(file.size());
            names.append(QStringLiteral("“%1”").arg(name));
        }
        const qint64 found = std::accumulate(sizes.begin(), sizes.end(), qint64(0));
        if (found != needed)
            throw GraphModelError::weightSizeMismatch(names.join(QStringLiteral(", ")), found, needed);
        QByteArray bytes;
        bytes.reserve(needed);
        for (qsizetype i = 0; i < files.size(); ++i)
            bytes += readFile(files[i], sizes[std::size_t(i)]);
        // A file changed since its size was taken.
        if (bytes.size() != needed)
            throw GraphModelError::weightSizeMismatch(names.join(QStringLiteral(", ")), bytes.size(), needed);
        for (const ManifestWeight& weight : entries) {
            if (model.weights.contains(weight.name))
                throw GraphModelError::malformedManifest(QStringLiteral("the weight “%1” is listed twice").arg(weight.name));
            model.weights.insert(weight.name, widen(weight, bytes.constData() + weight.offset));
        }
    }
    return model;
}

const GraphTensor* GraphModel::weight(const QString& name) const
{
    const auto found = weights.constFind(name);
    return found == weights.constEnd() ? nullptr : &found.value();
}

}  // namespace ObjectDetection
