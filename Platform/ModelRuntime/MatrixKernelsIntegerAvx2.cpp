#include "Platform/ModelRuntime/MatrixKernels.h"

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

QUILLMOOR_AVX2 inline float horizontalSum(__m256 v)
{
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    return _mm_cvtss_f32(sum);
}

template <int R>
QUILLMOOR_AVX2 void integerBlock(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                                 const float* groupSums, int row, float* y)
{
    const int blocks = weight.columns / 64;
    const int groups = weight.groupsPerRow();
    const int blocksPerGroup = weight.groupSize / 64;
    const std::size_t rowBytes = weight.packedRowBytes();
    const __m256i low = _mm256_set1_epi16(0x000f);
    __m256 total[R];
    float offsetSum[R];
    const std::byte* rowData[R];
    for (int r = 0; r < R; ++r) {
        total[r] = _mm256_setzero_ps();
        offsetSum[r] = 0.0f;
        rowData[r] = weight.packed + std::size_t(row + r) * rowBytes;
    }
    const std::byte* ahead = weight.packed + std::size_t(row + R) * rowBytes;
    const std::byte* end = weight.packed + std::size_t(weight.rows) * rowBytes;
    const std::size_t aheadStep = R * rowBytes / std::size_t(blocks);
    for (int b = 0; b < blocks; ++b) {
        for (std::size_t offset = 0; offset < aheadStep; offset += 64) {
            const std::byte* line = ahead + std::size_t(b) * aheadStep + offset;
            if (line < end)
                _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
        }
        const std::int16_t* xb = permuted + std::size_t(b) * 64;
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 16));
        const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 32));
        const __m256i x3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 48));
        const int group = b / blocksPerGroup;
        const float inputScale = blockScales[std::size_t(b) * 8];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowData[r] + std::size_t(b) * 32));
            __m256i sum = _mm256_madd_epi16(_mm256_and_si256(words, low), x0);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 4), low), x1));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 8), low), x2));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_srli_epi16(words, 12), x3));
            const std::size_t index = std::size_t(row + r) * groups + std::size_t(group);
            const __m256 scale = _mm256_set1_ps(loadHalf(weight.scales, weight.scaleType, index) * inputScale);
            total[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, total[r]);
            if (b % blocksPerGroup == 0)
                offsetSum[r] += loadHalf(weight.biases, weight.scaleType, index) * groupSums[group];
        }
    }
    for (int r = 0; r < R; ++r) {
        float value = horizontalSum(total[r]) + offsetSum[r];
        if (!weight.bias.empty())
            value += weight.bias[std::size_t(row + r)];
        y[row + r] = value;
    }
}

}  // namespace

QUILLMOOR_AVX2 void quantizedRowsIntegerAvx2(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                                             const float* groupSums, int begin, int end, float* y)
{
    int row = begin;
    for (; row + 4 <= end; row += 4)
        integerBlock<4>(weight, permuted, blockScales, groupSums, row, y);
    for (; row < end; ++row)
        integerBlock<1>(weight, permuted, blockScales, groupSums, row, y);
}

}  // namespace ModelRuntime::KernelsDetail
