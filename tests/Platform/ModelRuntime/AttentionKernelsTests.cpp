#include "KernelTestSupport.h"

#include "Platform/ModelRuntime/AttentionKernels.h"
#include "Platform/ModelRuntime/KeyValueCache.h"
#include "Platform/ModelRuntime/TensorDType.h"

#include <gtest/gtest.h>

#include <random>

using namespace ModelRuntime;

namespace {

// Rows of kvHeads * headDimension values for `count` positions, as the decoder's projections
// produce them.
struct CacheRows {
    std::vector<float> keys;
    std::vector<float> values;
};

CacheRows randomRows(int count, int kvHeads, int headDimension, std::mt19937& random)
{
    const std::size_t size = std::size_t(count) * kvHeads * headDimension;
    return {randomVector(size, random), randomVector(size, random)};
}

// The values a half-precision cache holds for `values`.
std::vector<float> roundedToHalf(const std::vector<float>& values)
{
    std::vector<float> rounded(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        rounded[i] = halfToFloat(floatToHalf(values[i]));
    return rounded;
}

struct AttentionCase {
    const char* name;
    int heads;
    int kvHeads;
    int headDimension;
    int cached;   // positions already in the cache
    int queries;  // positions the call adds
};

// One key; key counts that are no multiple of the vector width; head dimensions of both models;
// grouped and ungrouped heads; a head dimension no vector path takes; causal prefill after
// cached positions, within one block of queries and across several (the last one short).
const AttentionCase attentionCases[] = {
    {"one key", 4, 4, 64, 0, 1},
    {"ungrouped decode", 4, 4, 64, 36, 1},
    {"grouped decode, dimension 128", 8, 2, 128, 100, 1},
    {"groups of eight", 16, 2, 64, 20, 1},
    {"dimension 24", 2, 1, 24, 9, 1},
    {"prefill after cached positions", 6, 2, 64, 30, 7},
    {"prefill from empty, dimension 128", 4, 1, 128, 0, 19},
    {"long prefill after cached positions", 4, 2, 64, 13, 300},
};

}  // namespace

// The cache-reading attention on every path and precision against the plain attention over
// position-major rows (keys and values rounded as the cache stores them).
TEST(CachedAttention, matchesPlainAttentionOverTheSameRows)
{
    std::mt19937 random(23);
    ThreadPool pool(3);
    std::vector<KernelPath> paths = fastPaths();
    paths.push_back(KernelPath::reference);
    for (const AttentionCase& testCase : attentionCases) {
        SCOPED_TRACE(testCase.name);
        const int d = testCase.headDimension;
        const int total = testCase.cached + testCase.queries;
        const CacheRows rows = randomRows(total, testCase.kvHeads, d, random);
        const int queryWidth = testCase.heads * d;
        std::vector<float> queries = randomVector(std::size_t(testCase.queries) * queryWidth, random);
        // Larger queries give peaked attention, where a wrong key shows.
        for (float& value : queries)
            value *= 4.0f;
        const TransformerOps::AttentionShape shape{testCase.heads, testCase.kvHeads, d};
        for (CachePrecision precision : {CachePrecision::float32, CachePrecision::float16}) {
            const bool half = precision == CachePrecision::float16;
            const std::vector<float> keys = half ? roundedToHalf(rows.keys) : rows.keys;
            const std::vector<float> values = half ? roundedToHalf(rows.values) : rows.values;
            std::vector<float> expected(std::size_t(testCase.queries) * queryWidth);
            TransformerOps::attention(queries.data(), queryWidth, testCase.queries, keys.data(), values.data(),
                                      testCase.kvHeads * d, total, shape, true, testCase.cached, expected.data(), pool,
                                      KernelPath::reference);

            // Filled in two steps from a small start, as prefill and decode fill it.
            KeyValueCache cache(2, testCase.kvHeads, d, 1, precision);
            const std::size_t split = std::size_t(testCase.cached) * testCase.kvHeads * d;
            cache.reserve(testCase.cached);
            cache.store(1, 0, testCase.cached, rows.keys.data(), rows.values.data());
            cache.advance(testCase.cached);
            cache.reserve(total);
            cache.store(1, testCase.cached, testCase.queries, rows.keys.data() + split, rows.values.data() + split);
            for (KernelPath path : paths) {
                for (bool bfloat16 : {false, true}) {
                    // Only many queries take bfloat16 products, and only where the processor has them.
                    if (bfloat16 && (testCase.queries == 1 || !KernelsDetail::bfloat16TilesRunOn(path)))
                        continue;
                    SCOPED_TRACE(rawValue(path).toStdString() + " " + rawValue(precision).toStdString() + (bfloat16 ? " bfloat16" : ""));
                    const DotProductTiles tiles(bfloat16);
                    std::vector<float> actual(expected.size(), -7.0f);
                    TransformerOps::cachedAttention(queries.data(), queryWidth, testCase.queries, cache, 1, total, shape,
                                                    testCase.cached, actual.data(), pool, path);
                    // Rounding queries, keys, probabilities and values to 8 significant bits moves an
                    // output (an average of values within 1) by a hundredth at most.
                    expectClose(actual, expected, bfloat16 ? 1e-2f : 2e-5f);
                }
            }
        }
    }
}

TEST(KeyValueCache, growingKeepsEveryHeadsPositionsAndGrowsGeometrically)
{
    std::mt19937 random(5);
    for (CachePrecision precision : {CachePrecision::float32, CachePrecision::float16}) {
        SCOPED_TRACE(rawValue(precision).toStdString());
        const int kvHeads = 3;
        const int d = 8;
        KeyValueCache cache(2, kvHeads, d, 4, precision);
        EXPECT_EQ(cache.bytesPerPosition(), 2u * 2u * kvHeads * d * elementSize(precision));
        const CacheRows rows = randomRows(5, kvHeads, d, random);
        cache.store(0, 0, 4, rows.keys.data(), rows.values.data());
        cache.store(1, 0, 4, rows.values.data(), rows.keys.data());
        cache.advance(4);
        cache.reserve(5);
        EXPECT_GE(cache.capacity(), 6);
        const std::size_t last = std::size_t(4) * kvHeads * d;
        cache.store(0, 4, 1, rows.keys.data() + last, rows.values.data() + last);
        cache.store(1, 4, 1, rows.values.data() + last, rows.keys.data() + last);
        cache.advance(1);
        const int previousCapacity = cache.capacity();
        cache.reserve(previousCapacity + 1);
        EXPECT_GE(cache.capacity(), previousCapacity + previousCapacity / 2);

        const std::vector<float> keys = precision == CachePrecision::float16 ? roundedToHalf(rows.keys) : rows.keys;
        const std::vector<float> values = precision == CachePrecision::float16 ? roundedToHalf(rows.values) : rows.values;
        const auto stored = [&](int layer, bool key, int head, int position, int i) {
            const std::size_t offset = std::size_t(position) * d + i;
            if (precision == CachePrecision::float32)
                return (key ? cache.keys<float>(layer, head) : cache.values<float>(layer, head))[offset];
            return halfToFloat((key ? cache.keys<std::uint16_t>(layer, head) : cache.values<std::uint16_t>(layer, head))[offset]);
        };
        for (int position = 0; position < 5; ++position)
            for (int head = 0; head < kvHeads; ++head)
                for (int i = 0; i < d; ++i) {
                    const std::size_t row = std::size_t(position) * kvHeads * d + std::size_t(head) * d + i;
                    ASSERT_EQ(stored(0, true, head, position, i), keys[row]) << position << " " << head << " " << i;
                    ASSERT_EQ(stored(0, false, head, position, i), values[row]);
                    ASSERT_EQ(stored(1, true, head, position, i), values[row]);
                    ASSERT_EQ(stored(1, false, head, position, i), keys[row]);
                }
    }
}

TEST(KeyValueCache, precisionFollowsTheKernelPath)
{
    EXPECT_EQ(cachePrecisionFor(KernelPath::reference), CachePrecision::float32);
    for (KernelPath path : {KernelPath::portable, KernelPath::avx2, KernelPath::avx512})
        EXPECT_EQ(cachePrecisionFor(path), CachePrecision::float16);
}
