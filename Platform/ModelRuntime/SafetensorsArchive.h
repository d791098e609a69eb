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

    // Drops the pages of the named tensors from the process's resident memory. Their data stays
    // valid: the next read faults the pages back in from the file (usually from the page cache).
    // Only pages that lie wholly inside the tensors' bytes are dropped (the partial page at the
    // end of a file counts as inside), so neighbouring tensors stay resident. Returns the bytes
    // advised (some of which may not have been resident). Throws like tensor() for a name the
    // archive lacks.
    std::size_t releasePages(const QStringList& names) const;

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
