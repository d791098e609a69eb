#pragma once

#include "Platform/ModelRuntime/LinearWeight.h"
#include "Platform/ModelRuntime/LlamaConfiguration.h"
#include "Platform/ModelRuntime/RgbImage.h"
#include "Platform/ModelRuntime/SnapshotJson.h"

#include <array>
#include <vector>

namespace ModelRuntime {

struct PixtralConfiguration {
    int hiddenSize = 0;
    int layers = 0;
    int heads = 0;
    int headDimension = 0;
    int intermediateSize = 0;
    int patchSize = 14;
    int imageSize = 1540;
    double ropeTheta = 10000.0;
    // The tower's norms run with this fixed value; the config has no key for it.
    float rmsNormEps = 1e-5f;

    static PixtralConfiguration read(const JsonSection& section);
};

// Where the image goes and how its pixels are prepared, from processor_config.json (its
// "image_processor" entry) or preprocessor_config.json.
struct PixtralProcessorConfiguration {
    int longestEdge = 1540;
    int patchSize = 14;
    int mergeSize = 2;
    bool rescale = true;
    bool normalize = true;
    double rescaleFactor = 1.0 / 255.0;
    std::array<float, 3> mean{0.48145466f, 0.4578275f, 0.40821073f};
    std::array<float, 3> std{0.26862954f, 0.26130258f, 0.27577711f};
    ResampleFilter filter = ResampleFilter::bicubic;
    QString imageToken = QStringLiteral("[IMG]");
    QString imageBreakToken = QStringLiteral("[IMG_BREAK]");
    QString imageEndToken = QStringLiteral("[IMG_END]");
    QString fileName;  // the file the settings came from, for later messages

    static PixtralProcessorConfiguration read(const QString& directory);
};

struct Mistral3Configuration {
    LlamaConfiguration text;
    PixtralConfiguration vision;
    PixtralProcessorConfiguration processor;
    QuantizationConfig quantization;
    int imageTokenId = 10;
    int spatialMergeSize = 2;
    // How many tower layers feed the projector (the config's feature layer, resolved).
    int visionLayersUsed = 0;
    bool projectorBias = false;
    // End-of-sequence ids of config.json and generation_config.json.
    std::vector<int> stopIds;

    static Mistral3Configuration read(const QString& directory, const JsonSection& config);
};

}  // namespace ModelRuntime
