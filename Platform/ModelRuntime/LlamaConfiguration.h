#pragma once

#include "Platform/ModelRuntime/RopeSettings.h"
#include "Platform/ModelRuntime/SnapshotJson.h"

#include <vector>

namespace ModelRuntime {

// The dimensions of a Llama-style decoder, read from its "text_config".
struct LlamaConfiguration {
    int hiddenSize = 0;
    int layers = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDimension = 0;
    int intermediateSize = 0;
    int vocabularySize = 0;
    float rmsNormEps = 1e-5f;
    int maxPositionEmbeddings = 0;
    RopeSettings rope;
    bool tieWordEmbeddings = false;
    std::vector<int> eosTokenIds;

    static LlamaConfiguration read(const JsonSection& section);
};

}  // namespace ModelRuntime
