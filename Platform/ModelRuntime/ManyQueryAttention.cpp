#include "Platform/ModelRuntime/ManyQueryAttention.h"

#include <algorithm>
#include <cmath>

namespace ModelRuntime {

namespace {

// Queries per block: a block's scores (queries x keys) should fit the core's second-level cache
// beside the keys and values it reads.
int queryBlock(int keyCount)
{
    return std::clamp((192 * 1024 / std::max(1, keyCount)) / 16 * 16, 16, 256);
}

}  // namespace

void manyQueryAttention(const float* queries, int queryStride, int queryCount, const float* keys, const float* values,
                        int keyStride, int keyCount, const TransformerOps::AttentionShape& shape, float* out, ThreadPool& pool,
                        KernelPath path)
{
    if (path == KernelPath::reference || queryCount < 2) {
        TransformerOps::attention(queries, queryStride, queryCount, keys, values, keyStride, keyCount, shape, false, 0, out, pool,
                                  path);
        return;
    }
    const int d = shape.headDimension;
    const int group = shape.heads / shape.kvHeads;
    const float scale = float(1.0 / std::sqrt(double(d)));
    const int outStride = shape.heads * d;
    const int block = queryBlock(keyCount);
    const int blocksPerHead = (queryCount + block - 1) / block;
    Kernels::setBlasThreads(1);
    pool.parallelFor(shape.heads * blocksPerHead, 1, [&](int begin, int end) {
        thread_local std::vector<float> scores;
        scores.resize(std::max(scores.size(), std::size_t(block) * keyCount));
        for (int item = begin; item < end; ++item) {
            const int h = item / blocksPerHead;
            const int first = (item % blocksPerHead) * block;
            const int count = std::min(block, queryCount - first);
            const int kvHead = h / group;
            Kernels::multiplyTransposed(count, keyCount, d, queries + std::size_t(first) * queryStride + std::size_t(h) * d,
                                        queryStride, keys + std::size_t(kvHead) * d, keyStride, scores.data(), keyCount, scale,
                                        0.0f, path);
            for (int query = 0; query < count; ++query) {
                float* row = scores.data() + std::size_t(query) * keyCount;
                TransformerOps::softmax(row, keyCount, path);
            }
            Kernels::multiply(count, d, keyCount, scores.data(), keyCount, values + std::size_t(kvHead) * d, keyStride,
                              out + std::size_t(first) * outStride + std::size_t(h) * d, outStride, 0.0f, path);
        }
    });
}

}  // namespace ModelRuntime
