#pragma once

#include "Platform/ModelRuntime/TensorDType.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace ModelRuntime {

// One tensor inside a memory-mapped safetensors file. The data stays in the map.
struct TensorView {
    QString name;
    QString fileName;
    TensorDType dtype = TensorDType::f32;
    std::vector<std::int64_t> shape;
    const std::byte* data = nullptr;
    std::size_t byteCount = 0;

    std::int64_t elementCount() const;
    QString shapeText() const;
};

// The weights of a snapshot folder: "model.safetensors", or the shards named by
// "model.safetensors.index.json", each mapped read-only. Every offset is checked against the
// file's size when the archive opens, so no later read leaves the map.
class SafetensorsArchive {
public:
    ~SafetensorsArchive();
    SafetensorsArchive(const SafetensorsArchive&) = delete;
    SafetensorsArchive& operator=(const SafetensorsArchive&) = delete;

    static std::shared_ptr<SafetensorsArchive> open(const QString& directory);

    bool contains(const QString& name) const { return tensors.contains(name); }
    // Throws ModelRuntimeError naming the weight file when the tensor is missing.
    const TensorView& tensor(const QString& name) const;
    // Also checks the shape and that the element type is one of `dtypes`.
    const TensorView& tensor(const QString& name, const std::vector<std::int64_t>& shape,
                             std::initializer_list<TensorDType> dtypes) const;
    QStringList names() const { return tensors.keys(); }
    std::size_t mappedByteCount() const;

private:
    struct MappedFile {
        QString name;
        void* base = nullptr;
        std::size_t size = 0;
    };

    SafetensorsArchive() = default;
    void mapFile(const QString& directory, const QString& fileName);

    std::vector<MappedFile> files;
    QHash<QString, TensorView> tensors;
    QString indexFileName;
};

}  // namespace ModelRuntime
