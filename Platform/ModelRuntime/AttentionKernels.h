#pragma once

#include "Platform/ModelRuntime/KeyValueCache.h"
#include "Platform/ModelRuntime/TransformerOps.h"

#include <cstdint>

namespace ModelRuntime::TransformerOps {

// Causal attention over a layer of the cache. Queries are rows of `queries` (stride
// `queryStride`, shape.heads heads side by side); query i sits at position `queryOffset + i` and
// sees the cache's positions up to that one, of the first `keyCount`. Output rows have
// `heads * headDimension` values. The shape's kv heads and head dimension are the cache's.
void cachedAttention(const float* queries, int queryStride, int queryCount, const KeyValueCache& cache, int layer,
                     int keyCount, const AttentionShape& shape, int queryOffset, float* out, ThreadPool& pool,
                     KernelPath path);

}  // namespace ModelRuntime::TransformerOps

namespace ModelRuntime::AttentionDetail {

// Single-query attention of one kv group: `groupSize` query heads (headDimension values each,
// one after another) against the first `keyCount` positions of the group's key and value
// blocks. `scores` has room for groupSize * keyCount values.
struct GroupQuery {
    const float* queries = nullptr;
    float* out = nullptr;
    float* scores = nullptr;
    int groupSize = 1;
    int headDimension = 64;
    int keyCount = 0;
    float scale = 1.0f;
};

// Vectorised versions for head dimensions that are a multiple of the vector width (16 floats
// for AVX-512, 8 for AVX2).
void attendGroupAvx512(const GroupQuery& job, const float* keys, const float* values);
void attendGroupAvx512(const GroupQuery& job, const std::uint16_t* keys, const std::uint16_t* values);
void attendGroupAvx2(const GroupQuery& job, const float* keys, const float* values);
void attendGroupAvx2(const GroupQuery& job, const std::uint16_t* keys, const std::uint16_t* values);

}  // namespace ModelRuntime::AttentionDetail
