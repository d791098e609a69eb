#include "Platform/ModelRuntime/Mistral3/Mistral3Projector.h"

#include "Platform/ModelRuntime/TransformerOps.h"

namespace ModelRuntime {

Mistral3Projector::Mistral3Projector(const SafetensorsArchive& archive, const QuantizationConfig& quantization, const QString& prefix,
                                     const Mistral3Configuration& configuration)
    : visionWidth(configuration.vision.hiddenSize),
      textWidth(configuration.text.hiddenSize),
      merge(configuration.spatialMergeSize),
      normEps(configuration.text.rmsNormEps)
{
    const bool bias = configuration.projectorBias;
    norm = loadVector(archive, prefix + QStringLiteral(".norm.weight"), visionWidth);
    merger = LinearWeight::load(archive, quantization, prefix + QStringLiteral(".patch_merger.merging_layer"), visionWidth,
                                visionWidth * merge * merge, false);
    first = LinearWeight::load(archive, quantization, prefix + QStringLiteral(".linear_1"), textWidth, visionWidth, bias);
    second = LinearWeight::load(archive, quantization, prefix + QStringLiteral(".linear_2"), textWidth, textWidth, bias);
}

void Mistral3Projector::project(const float* patches, int rows, int cols, float* out, ThreadPool& pool, KernelPath path) const
{
    const std::size_t patchCount = std::size_t(rows) * cols;
    std::vector<float> normed(patchCount * visionWidth);
    TransformerOps::rmsNorm(patches, int(patchCount), visionWidth, norm, normEps, normed.data());

    const int mergedRows = rows / merge;
    const int mergedCols = cols / merge;
    const int tokens = mergedRows * mergedCols;
    const int squares = merge * merge;
    std::vector<float> folded(std::size_t(tokens) * visionWidth * squares);
    for (int by = 0; by < mergedRows; ++by) {
        for (int bx = 0; bx < mergedCols; ++bx) {
            float* token = folded.data() + std::size_t(by * mergedCols + bx) * visionWidth * squares;
            for (int i = 0; i < merge; ++i) {
                for (int j = 0; j < merge; ++j) {
                    const float* patch = normed.data() + (std::size_t(by * merge + i) * cols + std::size_t(bx * merge + j)) * visionWidth;
                    const int offset = i * merge + j;
                    for (int channel = 0; channel < visionWidth; ++channel)
                        token[std::size_t(channel) * squares + offset] = patch[channel];
                }
            }
        }
    }
    std::vector<float> merged(std::size_t(tokens) * visionWidth);
    Kernels::matMul(merger, folded.data(), tokens, merged.data(), pool, path);
    std::vector<float> inner(std::size_t(tokens) * textWidth);
    Kernels::matMul(first, merged.data(), tokens, inner.data(), pool, path);
    TransformerOps::geluErf(inner.data(), inner.size());
    Kernels::matMul(second, inner.data(), tokens, out, pool, path);
}

}  // namespace ModelRuntime
