#pragma once

#include "Platform/ModelRuntime/SnapshotJson.h"

#include <optional>
#include <vector>

namespace ModelRuntime {

// Rotary position settings of a decoder: the plain frequencies of `theta`, or YaRN's blend of
// interpolated and extrapolated frequencies, and the optional position-dependent query scaling
// that keeps attention sharp past the original context length.
struct RopeSettings {
    enum class Kind { standard, yarn };

    double theta = 10000.0;
    Kind kind = Kind::standard;
    double factor = 1.0;
    double betaFast = 32.0;
    double betaSlow = 1.0;
    int originalMaxPositions = 0;
    bool truncate = true;
    // Multiplies cos and sin; YaRN derives it from the factor and the two mscale values.
    double attentionFactor = 1.0;
    std::optional<double> queryScalingBeta;

    // Reads "rope_parameters", or "rope_scaling" with "rope_theta" beside it, of a text config.
    static RopeSettings read(const JsonSection& section, int maxPositionEmbeddings);

    // headDimension / 2 inverse frequencies, rounded to float as float32 implementations keep them.
    std::vector<float> inverseFrequencies(int headDimension) const;
    // The factor queries at `position` are multiplied by (1 without query scaling).
    float queryScale(int position) const;
};

}  // namespace ModelRuntime
