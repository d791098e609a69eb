/*
 * Computes rows of a 4-bit quantised weight matrix times one input vector with AVX2 16-bit
 * multiply-adds. quantizedRowsIntegerAvx2 walks rows four at a time through integerBlock<4>, then
 * singly through integerBlock<1>. Each call goes block by block, scales each block's exact integer
 * sums by the row's group scale times the input's block scale, and then adds the offsetTerm bias
 * sum and the layer's output bias. The inputs must already be the permuted 16-bit levels, with one
 * scale per 64-input block and one sum per group.
 */
#include "Platform/ModelRuntime/MatrixKernels.h"

#include "Platform/ModelRuntime/CacheLinePrefetch.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#define QUILLMOOR_AVX2 __attribute__((target("avx2,fma,f16c")))

// The 4-bit product with one vector on 16-bit integer multiply-adds for processors without
// AVX-512: the input as prepareIntegerInput lays it out for blocks of 64, one group (or part of
// one) per block.

namespace ModelRuntime::KernelsDetail {

namespace {

QUILLMOOR_AVX2 inline float loadHalf(const std::byte* data, TensorDType dtype, std::size_t index)
{
    std::uint16_t bits;
    std::memcpy(&bits, data + index * 2, 2);
    return dtype == TensorDType::f16 ? _cvtsh_ss(bits) : bfloat16ToFloat(bits);
}

// Eight half or bfloat16 values widened to float.
QUILLMOOR_AVX2 inline __m256 loadEight(const std::byte* data, TensorDType dtype, std::size_t index)
{
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index * 2));
    if (dtype == TensorDType::f16)
        return _mm256_cvtph_ps(bits);
    // A bfloat16 is the upper half of a float, so zero-extending each value to 32 bits and
    // shifting it left by 16 gives the float's bits exactly.
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}

QUILLMOOR_AVX2 inline float horizontalSum(__m256 v)
{
    // Adds the two 128-bit halves, then the upper pair onto the lower pair, then lane 1 onto lane
    // 0.
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    return _mm_cvtss_f32(sum);
}

// sum over the row's groups of bias[g] * groupSums[g]
QUILLMOOR_AVX2 inline float offsetTerm(const LinearWeight& weight, std::size_t firstGroup, const float* groupSums)
{
    const int groups = weight.groupsPerRow();
    __m256 sum = _mm256_setzero_ps();
    int g = 0;
    // Full runs of eight groups use vector multiply-adds. The leftover groups are added one at a
    // time after the reduction: with 19 groups, two runs cover 16 and three are scalar.
    for (; g + 8 <= groups; g += 8)
        sum = _mm256_fmadd_ps(loadEight(weight.biases, weight.scaleType, firstGroup + std::size_t(g)), _mm256_loadu_ps(groupSums + g), sum);
    float rest = horizontalSum(sum);
    for (; g < groups; ++g)
        rest += loadHalf(weight.biases, weight.scaleType, firstGroup + std::size_t(g)) * groupSums[g];
    return rest;
}

// The integer sums of one 64-input block of R rows, scaled into `total`. `scales[r]` holds row
// r's combined weight and input scale for the block.
template <int R>
QUILLMOOR_AVX2 inline void accumulateBlock(const std::byte* const* rowData, const std::int16_t* permuted, int b, __m256* total,
                                           const __m256* scales)
{
    const __m256i low = _mm256_set1_epi16(0x000f);
    const std::int16_t* xb = permuted + std::size_t(b) * 64;
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 16));
    const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 32));
    const __m256i x3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 48));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        // A row's block is 32 bytes, sixteen 16-bit words of four nibbles each. Nibble k of every
        // word pairs with the k-th run of 16 permuted inputs (x0 to x3). madd multiplies adjacent
        // word pairs and adds each pair into a 32-bit lane.
        __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowData[r] + std::size_t(b) * 32));
        // One load per line, not one folded into each shift (see the VNNI kernel).
        asm("" : "+x"(words));
        __m256i sum = _mm256_madd_epi16(_mm256_and_si256(words, low), x0);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 4), low), x1));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 8), low), x2));
        // No mask is needed here, because the logical shift by 12 leaves only the top nibble.
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_srli_epi16(words, 12), x3));
        total[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scales[r], total[r]);
    }
}

template <int R>
QUILLMOOR_AVX2 void integerBlock(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                                 const float* groupSums, int row, float* y)
{
    // Assumes columns and groupSize are multiples of 64. With groupSize 128, blocksPerGroup is 2
    // and block b uses group b / 2.
    const int blocks = weight.columns / 64;
    const int groups = weight.groupsPerRow();
    const int blocksPerGroup = weight.groupSize / 64;
    const std::size_t rowBytes = weight.packedRowBytes();
    __m256 total[R];
    const std::byte* rowData[R];
    for (int r = 0; r < R; ++r) {
        total[r] = _mm256_setzero_ps();
        rowData[r] = weight.packed + std::size_t(row + r) * rowBytes;
    }
    // The R rows are contiguous: each block fetches its share (R * 32 bytes) of the next R rows.
    const std::byte* ahead = weight.packed + std::size_t(row + R) * rowBytes;
    // Prefetches only when all of the next R rows exist, so the reads never go past the last row.
    const bool fetchAhead = row + 2 * R <= weight.rows;
    if (fetchAhead)
        prefetchRowScales(weight, row + R, R);
    const auto prefetch = [&](int b) {
        if (!fetchAhead)
            return;
#pragma GCC unroll 4
        // Rounds R * 32 bytes up to whole cache lines: two lines for R = 4, one line for R = 1.
        for (int line = 0; line < (R * 32 + 63) / 64; ++line)
            prefetchCacheLine(ahead + std::size_t(b) * R * 32 + std::size_t(line) * 64);
    };
    int b = 0;
    // Groups of 64 are one per block: eight blocks' scales come in one load per row.
    if (blocksPerGroup == 1) {
        for (; b + 8 <= blocks; b += 8) {
            __m256 combined[R];
            // When blocksPerGroup is 1, groups equals blocks, so index b picks eight consecutive
            // group scales of the row, matching eight consecutive input block scales.
            const __m256 inputScales = _mm256_loadu_ps(blockScales + b);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                combined[r] = _mm256_mul_ps(loadEight(weight.scales, weight.scaleType, std::size_t(row + r) * groups + std::size_t(b)),
                                            inputScales);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                prefetch(b + j);
                // Every index is j, so the permute copies lane j into all eight lanes. For j = 3
                // that is block b + 3's combined scale.
                const __m256i pick = _mm256_set1_epi32(j);
                __m256 scales[R];
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r)
                    scales[r] = _mm256_permutevar8x32_ps(combined[r], pick);
                accumulateBlock<R>(rowData, permuted, b + j, total, scales);
            }
        }
    }
    // Handles the fewer than eight blocks left over, or every block when groups span more than one
    // block.
    for (; b < blocks; ++b) {
        prefetch(b);
        const std::size_t group = std::size_t(b / blocksPerGroup);
        __m256 scales[R];
        for (int r = 0; r < R; ++r)
            scales[r] = _mm256_set1_ps(loadHalf(weight.scales, weight.scaleType, std::size_t(row + r) * groups + group) * blockScales[b]);
        accumulateBlock<R>(rowData, permuted, b, total, scales);
    }
    for (int r = 0; r < R; ++r) {
        float value = horizontalSum(total[r]) + offsetTerm(weight, std::size_t(row + r) * groups, groupSums);
        if (!weight.bias.empty())
            value += weight.bias[std::size_t(row + r)];
        y[row + r] = value;
    }
}

}  // namespace

QUILLMOOR_AVX2 void quantizedRowsIntegerAvx2(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                                             const float* groupSums, int begin, int end, float* y)
{
    // For begin 0 and end 10, rows 0 to 7 go in two blocks of four, and rows 8 and 9 go one at a
    // time.
    int row = begin;
    for (; row + 4 <= end; row += 4)
        integerBlock<4>(weight, permuted, blockScales, groupSums, row, y);
    for (; row < end; ++row)
        integerBlock<1>(weight, permuted, blockScales, groupSums, row, y);
}

}  // namespace ModelRuntime::KernelsDetail
