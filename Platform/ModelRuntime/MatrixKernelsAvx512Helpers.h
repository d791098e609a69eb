#pragma once

// Helpers of the AVX-512 row kernels (float and integer), inlined into their callers.

#include "Platform/ModelRuntime/LinearWeight.h"

// GCC 12 reports the deliberately undefined registers inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#define QUILLMOOR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

namespace ModelRuntime::KernelsDetail {

// `count` (at most 16) half or bfloat16 values widened to float.
QUILLMOOR_AVX512 inline __m512 loadScales(const std::byte* data, TensorDType dtype, std::size_t index, int count)
{
    const __mmask16 mask = __mmask16((1u << count) - 1u);
    const __m256i bits = _mm256_maskz_loadu_epi16(mask, data + index * 2);
    if (dtype == TensorDType::f16)
        return _mm512_cvtph_ps(bits);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

QUILLMOOR_AVX512 inline float loadScale(const std::byte* data, TensorDType dtype, std::size_t index)
{
    std::uint16_t bits;
    std::memcpy(&bits, data + index * 2, 2);
    if (dtype == TensorDType::f16)
        return _cvtsh_ss(bits);
    return bfloat16ToFloat(bits);
}

// sum over the row's groups of bias[g] * groupSums[g]
QUILLMOOR_AVX512 inline float offsetTerm(const LinearWeight& weight, std::size_t firstGroup, const float* groupSums)
{
    const int groups = weight.groupsPerRow();
    __m512 sum = _mm512_setzero_ps();
    for (int g = 0; g < groups; g += 16) {
        const int count = groups - g < 16 ? groups - g : 16;
        const __m512 offsets = loadScales(weight.biases, weight.scaleType, firstGroup + g, count);
        const __m512 sums = _mm512_maskz_loadu_ps(__mmask16((1u << count) - 1u), groupSums + g);
        sum = _mm512_fmadd_ps(offsets, sums, sum);
    }
    return _mm512_reduce_add_ps(sum);
}

// Output `row` of a quantised product from its lane totals: their sum, the bias term and the
// layer's output bias.
QUILLMOOR_AVX512 inline float rowResult(const LinearWeight& weight, int row, __m512 total, const float* groupSums)
{
    float value = _mm512_reduce_add_ps(total) + offsetTerm(weight, std::size_t(row) * weight.groupsPerRow(), groupSums);
    if (!weight.bias.empty())
        value += weight.bias[std::size_t(row)];
    return value;
}

}  // namespace ModelRuntime::KernelsDetail
