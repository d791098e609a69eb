#pragma once

#include "Platform/ModelRuntime/SafetensorsArchive.h"
#include "Platform/ModelRuntime/SnapshotJson.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace ModelRuntime {

// Affine quantisation as the snapshots store it: each group of `groupSize` weights is
// scale * q + bias with q an unsigned `bits`-bit integer packed into uint32 from the low bits.
struct QuantizationSettings {
    int groupSize = 64;
    int bits = 4;
};

// The config's "quantization" entry: defaults plus per-module exceptions keyed by module path.
class QuantizationConfig {
public:
    QuantizationConfig() = default;
    // Reads the "quantization" (or "quantization_config") entry of config.json, if any.
    static QuantizationConfig read(const JsonSection& config);
    // The settings for the module at `path`; none when the module is stored unquantised.
    std::optional<QuantizationSettings> forModule(const QString& path) const;
    bool present() const { return defaults.has_value(); }

private:
    std::optional<QuantizationSettings> defaults;
    std::optional<JsonSection> entry;
};

// The weight of a linear layer (rows = output features, columns = input features), read in
// place from the mapped snapshot: either quantised or dense float (f32, f16 or bf16).
struct LinearWeight {
    QString name;
    int rows = 0;
    int columns = 0;

    const std::byte* packed = nullptr;  // rows x (columns * bits / 32) uint32
    const std::byte* scales = nullptr;  // rows x (columns / groupSize)
    const std::byte* biases = nullptr;
    TensorDType scaleType = TensorDType::f16;
    int groupSize = 64;
    int bits = 4;

    const std::byte* dense = nullptr;  // rows x columns
    TensorDType denseType = TensorDType::f32;

    std::vector<float> bias;  // output bias, empty when the layer has none

    bool quantized() const { return packed != nullptr; }
    int groupsPerRow() const { return columns / groupSize; }
    std::size_t packedRowBytes() const { return std::size_t(columns) * bits / 8; }
    // Bytes a product with one input vector reads.
    std::size_t weightByteCount() const;

    // Writes row `row` as float32 into `out` (columns values).
    void dequantizeRow(int row, float* out) const { dequantizeColumns(row, 0, columns, out); }
    // Writes `count` values of row `row` from column `first` (for quantised weights both a
    // multiple of the group size, or reaching the row's end).
    void dequantizeColumns(int row, int first, int count, float* out) const;

    // Loads "<prefix>.weight" (quantised when "<prefix>.scales" exists) and, when `withBias`,
    // "<prefix>.bias". `denseShape` overrides the dense weight's stored shape (convolutions).
    static LinearWeight load(const SafetensorsArchive& archive, const QuantizationConfig& quantization,
                             const QString& prefix, int rows, int columns, bool withBias,
                             const std::vector<std::int64_t>& denseShape = {});
};

// A 1-D float parameter (norm weights and biases), converted to float32 at load.
std::vector<float> loadVector(const SafetensorsArchive& archive, const QString& name, int size);

}  // namespace ModelRuntime
