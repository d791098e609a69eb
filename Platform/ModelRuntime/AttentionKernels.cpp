/*
 * Computes causal attention of a block of query rows against one layer of the key-value cache. It
 * picks one of four strategies by query count, head dimension and kernel path. cachedAttention
 * packs its arguments into a CachedAttention and runs it for the cache's element type: floats for
 * a float32 cache, 16-bit values otherwise. run then chooses among plain scalar loops, the
 * per-group vector kernels for a single query, bfloat16 tile products, and BLAS-backed matrix
 * products. Every strategy spreads heads or kv heads over the thread pool and keeps per-thread
 * scratch in thread_local vectors that only grow. Each one limits each query to the keys at or
 * before its position.
 */
#include "Platform/ModelRuntime/AttentionKernels.h"

#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/TensorDType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ModelRuntime::TransformerOps {

namespace {

// These overloads let the templated loops read either cache element type as a float; the float
// overload passes the value through unchanged.
inline float toFloat(float value)
{
    return value;
}

// The 16-bit overload treats the bits as an IEEE half and widens them with halfToFloat.
inline float toFloat(std::uint16_t bits)
{
    return halfToFloat(bits);
}

// The head's first `count` positions as floats: the block itself when it holds floats, else
// converted into `scratch`.
const float* floatBlock(const float* block, int count, int headDimension, std::vector<float>&)
{
    (void)count;
    (void)headDimension;
    return block;
}

// Converts count * headDimension halves into scratch and returns its data; for 300 keys of
// dimension 64 that is 19,200 floats. Scratch grows to the largest size seen and is never shrunk.
// The pointer stays valid only until the same scratch is converted into again, so a caller must
// finish reading one block before converting another into that vector.
const float* floatBlock(const std::uint16_t* block, int count, int headDimension, std::vector<float>& scratch)
{
    const std::size_t size = std::size_t(count) * std::size_t(headDimension);
    scratch.resize(std::max(scratch.size(), size));
    convertToFloat(reinterpret_cast<const std::byte*>(block), TensorDType::f16, size, scratch.data());
    return scratch.data();
}

// Holds one call's arguments so the strategies below can share them. It lives only for the length
// of cachedAttention, so the referenced cache and pool need to outlive just that call.
struct CachedAttention {
    const float* queries;
    int queryStride;
    int queryCount;
    const KeyValueCache& cache;
    int layer;
    int keyCount;
    AttentionShape shape;
    int queryOffset;
    float* out;
    ThreadPool& pool;
    KernelPath path;

    // Query head h reads kv head h / group(). With 32 heads and 8 kv heads the group is 4, so
    // heads 0 to 3 share kv head 0. The division truncates, so this mapping holds only when heads
    // is a multiple of kvHeads.
    int group() const { return shape.heads / shape.kvHeads; }
    int outStride() const { return shape.heads * shape.headDimension; }
    // The usual 1/sqrt(d) factor, computed in double and then narrowed; for d = 64 it is exactly
    // 0.125.
    float scale() const { return float(1.0 / std::sqrt(double(shape.headDimension))); }
    // Query i sits at position queryOffset + i and sees positions 0 through that one, which is
    // queryOffset + i + 1 keys, capped at keyCount. With queryOffset 10 and keyCount 20, query 3
    // sees 14 keys and query 15 sees all 20.
    int visibleKeys(int query) const { return std::min(keyCount, queryOffset + query + 1); }

    // Plain loops, one query and head at a time: the float32 reference, and the fallback for
    // processors without the vector paths.
    template <typename Element>
    void scalar() const
    {
        const int d = shape.headDimension;
        // Work items are (query, head) pairs with the head varying fastest, handed out one item
        // per grain.
        pool.parallelFor(shape.heads * queryCount, 1, [&](int begin, int end) {
            // Each thread keeps one scores row, reused across items and calls. An item writes and
            // reads only its first `visible` entries.
            thread_local std::vector<float> scores;
            scores.resize(std::max(scores.size(), std::size_t(keyCount)));
            for (int item = begin; item < end; ++item) {
                const int h = item % shape.heads;
                const int query = item / shape.heads;
                const Element* keys = cache.keys<Element>(layer, h / group());
                const Element* values = cache.values<Element>(layer, h / group());
                const float* q = queries + std::size_t(query) * queryStride + std::size_t(h) * d;
                const int visible = visibleKeys(query);
                for (int k = 0; k < visible; ++k) {
                    const Element* key = keys + std::size_t(k) * d;
                    float dot = 0.0f;
                    for (int i = 0; i < d; ++i)
                        dot += q[i] * toFloat(key[i]);
                    scores[std::size_t(k)] = dot * scale();
                }
                // Only the visible scores are normalised, so keys beyond a query's position get no
                // weight at all rather than weight zero after the fact.
                softmax(scores.data(), visible);
                float* result = out + std::size_t(query) * outStride() + std::size_t(h) * d;
                // The result slice is cleared first because the loop below accumulates weighted
                // values into it.
                std::fill(result, result + d, 0.0f);
                for (int k = 0; k < visible; ++k) {
                    const Element* value = values + std::size_t(k) * d;
                    const float weight = scores[std::size_t(k)];
                    for (int i = 0; i < d; ++i)
                        result[i] += weight * toFloat(value[i]);
                }
            }
        });
    }

    // One query: each kv group reads its keys and values once for all the heads it serves.
    template <typename Element>
    void singleQuery() const
    {
        const int d = shape.headDimension;
        // Parallel over kv heads, so a thread handles whole groups. With a single query, the heads
        // of one group lie side by side in queries and out, starting at kvHead * group * d.
        pool.parallelFor(shape.kvHeads, 1, [&](int begin, int end) {
            thread_local std::vector<float> scores;
            // GroupQuery needs group rows of keyCount scores each, stored one row after another.
            scores.resize(std::max(scores.size(), std::size_t(group()) * std::size_t(keyCount)));
            for (int kvHead = begin; kvHead < end; ++kvHead) {
                AttentionDetail::GroupQuery job;
                job.queries = queries + std::size_t(kvHead) * group() * d;
                job.out = out + std::size_t(kvHead) * group() * d;
                job.scores = scores.data();
                job.groupSize = group();
                job.headDimension = d;
                // With one query, this is min(keyCount, queryOffset + 1) keys.
                job.keyCount = visibleKeys(0);
                job.scale = scale();
                const Element* keys = cache.keys<Element>(layer, kvHead);
                const Element* values = cache.values<Element>(layer, kvHead);
                // run reaches this method only on the avx512 or avx2 path, with a head dimension
                // that is a multiple of that path's vector width. Any path other than avx512 takes
                // the AVX2 kernel.
                if (path == KernelPath::avx512)
                    AttentionDetail::attendGroupAvx512(job, keys, values);
                else
                    AttentionDetail::attendGroupAvx2(job, keys, values);
            }
        });
    }

    // Many queries: each head's scores and their product with the values go to OpenBLAS on one
    // thread, heads spread over the pool. Queries go in blocks, each against only the keys its
    // last query sees, so a causal prompt skips the hidden half of its score matrix.
    template <typename Element>
    void manyQueries() const
    {
        constexpr int queryBlock = 128;
        const int d = shape.headDimension;
        // Each head's products run on a single BLAS thread, because the pool already supplies the
        // parallelism across heads.
        Kernels::setBlasThreads(1);
        pool.parallelFor(shape.heads, 1, [&](int begin, int end) {
            thread_local std::vector<float> scores, keyScratch, valueScratch;
            // scores holds one block of at most min(128, queryCount) rows by keyCount columns.
            // Each block uses its own `seen` as the row stride, which fits within that room.
            scores.resize(std::max(scores.size(), std::size_t(std::min(queryBlock, queryCount)) * keyCount));
            int convertedHead = -1;
            const float* keys = nullptr;
            const float* values = nullptr;
            for (int h = begin; h < end; ++h) {
                // Heads of one group follow each other, so a range converts each block once.
                if (const int kvHead = h / group(); kvHead != convertedHead) {
                    // For float caches floatBlock hands back the cache's own memory. Otherwise it
                    // converts all keyCount positions into the thread's key and value scratch,
                    // which covers every block below.
                    keys = floatBlock(cache.keys<Element>(layer, kvHead), keyCount, d, keyScratch);
                    values = floatBlock(cache.values<Element>(layer, kvHead), keyCount, d, valueScratch);
                    convertedHead = kvHead;
                }
                // Queries are processed in blocks of 128. For example, 300 queries give blocks
                // starting at 0, 128 and 256, holding 128, 128 and 44 queries.
                for (int first = 0; first < queryCount; first += queryBlock) {
                    const int count = std::min(queryBlock, queryCount - first);
                    // seen is the key count of the block's last query, the widest in the block.
                    // With queryOffset 0, the block starting at 128 with 128 queries has seen =
                    // 256, and its earlier rows mask their extra columns below.
                    const int seen = visibleKeys(first + count - 1);
                    // Computes scores (count x seen) = scale * Q Kᵀ, reading head h's slice of
                    // each query row at queryStride. The beta of 0 overwrites whatever the scratch
                    // held.
                    Kernels::multiplyTransposed(count, seen, d, queries + std::size_t(first) * queryStride + std::size_t(h) * d, queryStride,
                                                keys, d, scores.data(), seen, scale(), 0.0f, path);
                    for (int query = 0; query < count; ++query) {
                        float* row = scores.data() + std::size_t(query) * seen;
                        const int visible = visibleKeys(first + query);
                        // Each row is softmaxed over its own visible keys. The columns from there
                        // up to seen are then zeroed so the product with the values gives those
                        // keys weight 0.
                        softmax(row, visible, path);
                        std::fill(row + visible, row + seen, 0.0f);
                    }
                    // Computes P (count x seen) times V (seen x d) into head h's slice of each
                    // output row, stepping by outStride. The beta of 0 replaces the previous
                    // output.
                    Kernels::multiply(count, d, seen, scores.data(), seen, values, d, out + std::size_t(first) * outStride() + std::size_t(h) * d,
                                      outStride(), 0.0f, path);
                }
            }
        });
    }

    // Many queries on bfloat16 products, where the processor has them. Each kv head's keys, and
    // its values transposed (so a query's probabilities are the inputs of one product), are
    // rounded to bfloat16 once per range of heads; each block of queries, scaled first, and its
    // probabilities are rounded as they go in. Blocks meet only the keys their last query sees;
    // an odd count of them is padded with the next key (or a zero one), which gets probability 0.
    template <typename Element>
    void manyQueriesBfloat16() const
    {
        constexpr int queryBlock = 128;
        const int d = shape.headDimension;
        // keyCount rounded up to an even number (7 becomes 8, 8 stays 8). It is the row length of
        // the transposed values and the stride passed to the second product.
        const int paddedKeys = keyCount + keyCount % 2;
        const int block = std::min(queryBlock, queryCount);
        pool.parallelFor(shape.heads, 1, [&](int begin, int end) {
            thread_local std::vector<float> scores, floats;
            thread_local std::vector<std::uint16_t> keys, values, rounded;
            scores.resize(std::max(scores.size(), std::size_t(block) * paddedKeys));
            // rounded holds either a block of scaled query rows (d wide) or a block of
            // probabilities (up to paddedKeys wide), so it is sized for the wider of the two.
            rounded.resize(std::max(rounded.size(), std::size_t(block) * std::max(paddedKeys, d)));
            keys.resize(std::max(keys.size(), std::size_t(keyCount) * d));
            // The transposed values take d rows of paddedKeys entries each.
            values.resize(std::max(values.size(), std::size_t(d) * paddedKeys));
            int convertedHead = -1;
            for (int h = begin; h < end; ++h) {
                if (const int kvHead = h / group(); kvHead != convertedHead) {
                    // Keys and then values are converted through the same `floats` scratch. The
                    // key conversion has finished reading it before the values overwrite it.
                    KernelsDetail::convertToBfloat16(floatBlock(cache.keys<Element>(layer, kvHead), keyCount, d, floats),
                                                     std::size_t(keyCount) * d, keys.data());
                    KernelsDetail::transposeToBfloat16(floatBlock(cache.values<Element>(layer, kvHead), keyCount, d, floats), keyCount,
                                                       std::size_t(d), d, paddedKeys, values.data());
                    convertedHead = kvHead;
                }
                for (int first = 0; first < queryCount; first += queryBlock) {
                    const int count = std::min(queryBlock, queryCount - first);
                    const int seen = visibleKeys(first + count - 1);
                    // The score rows use an even stride too: a block that sees 5 keys has rows of
                    // 6.
                    const int paddedSeen = seen + seen % 2;
                    // Queries are multiplied by scale before rounding, so the score tile needs no
                    // scaling afterwards.
                    KernelsDetail::roundRowsToBfloat16(queries + std::size_t(first) * queryStride + std::size_t(h) * d, count,
                                                       std::size_t(queryStride), d, scale(), rounded.data());
                    KernelsDetail::bfloat16TileAvx512(KernelsDetail::bfloat16Matrix(keys.data(), seen, d), rounded.data(), 0, seen, 0, count,
                                                      scores.data(), paddedSeen);
                    for (int query = 0; query < count; ++query) {
                        float* row = scores.data() + std::size_t(query) * paddedSeen;
                        const int visible = visibleKeys(first + query);
                        softmax(row, visible, path);
                        // Zeroing runs up to paddedSeen, so the padding column that exists when
                        // seen is odd also ends up with probability 0.
                        std::fill(row + visible, row + paddedSeen, 0.0f);
                    }
                    // The block's probabilities are rounded into `rounded`, replacing the query
                    // rows, which the score tile has already consumed.
                    KernelsDetail::convertToBfloat16(scores.data(), std::size_t(count) * paddedSeen, rounded.data());
                    KernelsDetail::bfloat16TileAvx512(KernelsDetail::bfloat16Matrix(values.data(), d, paddedSeen), rounded.data(), 0, d, 0,
                                                      count, out + std::size_t(first) * outStride() + std::size_t(h) * d, outStride(),
                                                      paddedKeys);
                }
            }
        });
    }

    template <typename Element>
    void run() const
    {
        // The vector kernels need the head dimension to be a whole number of vectors: 16 floats
        // for AVX-512, 8 for AVX2.
        const bool vectorised = (path == KernelPath::avx512 && shape.headDimension % 16 == 0)
                                || (path == KernelPath::avx2 && shape.headDimension % 8 == 0);
        // Decoding one query with d = 64 on avx2 goes to singleQuery, while d = 72 on avx512 falls
        // back to scalar. Several queries go to the bfloat16 tiles when the path supports them and
        // d is even, and to the BLAS products otherwise.
        if (path == KernelPath::reference || (queryCount == 1 && !vectorised))
            scalar<Element>();
        else if (queryCount == 1)
            singleQuery<Element>();
        else if (KernelsDetail::bfloat16TilesRunOn(path) && shape.headDimension % 2 == 0)
            manyQueriesBfloat16<Element>();
        else
            manyQueries<Element>();
    }
};

}  // namespace

void cachedAttention(const float* queries, int queryStride, int queryCount, const KeyValueCache& cache, int layer,
                     int keyCount, const AttentionShape& shape, int queryOffset, float* out, ThreadPool& pool,
                     KernelPath path)
{
    const CachedAttention attention{queries, queryStride, queryCount, cache, layer, keyCount, shape, queryOffset, out, pool, path};
    // A float32 cache is read as floats; every other precision is read as 16-bit elements.
    if (cache.precision() == CachePrecision::float32)
        attention.run<float>();
    else
        attention.run<std::uint16_t>();
}

}  // namespace ModelRuntime::TransformerOps
