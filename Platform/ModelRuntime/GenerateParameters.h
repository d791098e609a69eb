#pragma once

#include <QSize>

#include <cstdint>
#include <optional>

namespace ModelRuntime {

// How a chat session samples its answer. The defaults are neutral; the service sets its own.
struct GenerateParameters {
    std::optional<int> maxTokens;
    std::optional<int> maxKVSize;        // none: the key-value cache grows without bound
    std::optional<int> kvBits;           // none: the key-value cache is not quantised
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    float temperature = 0.6f;            // 0 samples greedily
    float topP = 1.0f;
    int topK = 0;                        // 0: off
    float minP = 0.0f;                   // 0: off
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
    int prefillStepSize = 512;
    std::optional<std::uint64_t> seed;   // none: seeded from the clock
};

// How a session prepares images before the vision tower sees them.
struct ProcessingSettings {
    std::optional<QSize> resize;  // resized to exactly this size first, when set
};

}  // namespace ModelRuntime
