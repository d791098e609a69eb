#pragma once

#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/ThreadPool.h"

#include <cstddef>
#include <vector>

namespace ModelRuntime::TransformerOps {

// Row-wise normalisations of `rows` vectors of `width` values (in place allowed).
void layerNorm(const float* x, int rows, int width, const std::vector<float>& weight, const std::vector<float>& bias, float eps,
               float* out);
void rmsNorm(const float* x, int rows, int width, const std::vector<float>& weight, float eps, float* out);

void geluTanh(float* values, std::size_t count);
// The same, vectorised on the fast paths.
void geluTanh(float* values, std::size_t count, KernelPath path);
// The exact GELU, x * Phi(x) with the error function.
void geluErf(float* values, std::size_t count);
// gate = silu(gate) * up
void siluMultiply(float* gate, const float* up, std::size_t count);
// The same on glibc's vector maths on the vector paths.
void siluMultiply(float* gate, const float* up, std::size_t count, KernelPath path);
void addInPlace(float* target, const float* values, std::size_t count);
void softmax(float* values, int count);
// The same on glibc's vector maths on the vector paths.
void softmax(float* values, int count, KernelPath path);

// Rotary position embedding on `heads` consecutive head vectors, halves rotated together (the
// non-interleaved layout).
class RotaryEmbedding {
public:
    RotaryEmbedding(int headDimension, double theta);
    // Scaled variants (YaRN) bring their own frequencies and a factor on cos and sin.
    RotaryEmbedding(std::vector<float> inverseFrequencies, float attentionFactor);
    void apply(float* vectors, int heads, int position) const;

private:
    int headDimension;
    std::vector<float> inverseFrequencies;
    float attentionFactor = 1.0f;
};

// Scaled dot-product attention with grouped key-value heads. Queries are rows of `queries`
// (stride `queryStride`, heads side by side), keys and values rows of the cache (stride
// `keyStride`). Query i sits at position `queryOffset + i` and, when `causal`, sees keys up to
// that position. Output rows have `heads * headDimension` values.
struct AttentionShape {
    int heads = 1;
    int kvHeads = 1;
    int headDimension = 64;
};
void attention(const float* queries, int queryStride, int queryCount, const float* keys, const float* values, int keyStride,
               int keyCount, const AttentionShape& shape, bool causal, int queryOffset, float* out, ThreadPool& pool,
               KernelPath path);

}  // namespace ModelRuntime::TransformerOps
