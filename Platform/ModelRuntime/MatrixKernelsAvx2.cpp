/*
 * AVX2, FMA and F16C versions of the 4-bit row product, column dequantisation and the SiLU, GELU
 * and softmax activations. Each function enables those instructions only through its own target
 * attribute. Callers pick them after cpuSupportsAvx2 reports the features. quantizedRowsAvx2
 * expects x already permuted and summed per group, laid out as the header describes. The
 * activations run eight lanes at a time on glibc's vector exp and tanh, and any tail of fewer than
 * eight values goes to the scalar TransformerOps versions.
 */
#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/TransformerOps.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

// glibc's vector maths (libmvec), AVX2 variants: within a few ulp of the scalar functions.
extern "C" __m256 _ZGVdN8v_expf(__m256);
extern "C" __m256 _ZGVdN8v_tanhf(__m256);

namespace ModelRuntime::KernelsDetail {

bool cpuSupportsAvx2()
{
    // __builtin_cpu_init fills in the feature flags that __builtin_cpu_supports reads. All three
    // features are required because the kernels use fused multiply-add and the half-precision
    // conversion.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

namespace {

// Reads the per-group scale or bias at `index`: half precision through the F16C conversion,
// bfloat16 through bfloat16ToFloat, and any other type through loadFloat.
__attribute__((target("avx2,fma,f16c"))) inline float loadScale(const std::byte* data, TensorDType dtype, std::size_t index)
{
    std::uint16_t bits;
    switch (dtype) {
    case TensorDType::f16:
        std::memcpy(&bits, data + index * 2, 2);
        return _cvtsh_ss(bits);
    case TensorDType::bf16:
        std::memcpy(&bits, data + index * 2, 2);
        return bfloat16ToFloat(bits);
    default:
        return loadFloat(data, dtype, index);
    }
}

// Folds the high 128-bit half onto the low, then the upper pair onto the lower, then lane 1 onto
// lane 0, leaving the sum of all eight lanes in lane 0.
__attribute__((target("avx2,fma,f16c"))) inline float horizontalSum(__m256 v)
{
    const __m128 low = _mm256_castps256_ps128(v);
    const __m128 high = _mm256_extractf128_ps(v, 1);
    __m128 sum = _mm_add_ps(low, high);
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    return _mm_cvtss_f32(sum);
}

// The same folding as horizontalSum with max; movehdup brings lane 1 beside lane 0 for the last
// step.
__attribute__((target("avx2,fma,f16c"))) inline float horizontalMaximum(__m256 v)
{
    __m128 half = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    half = _mm_max_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_max_ss(half, _mm_movehdup_ps(half)));
}

// R rows at once share the loads of x and give R independent accumulation chains.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void quantizedBlock(const LinearWeight& weight, const float* permuted,
                                                             const float* groupSums, int row, float* y)
{
    // Each weight is scale * q + bias for its group, so a group contributes scale * (q . x) + bias
    // * sum(x). The second term needs only groupSums and is kept apart in offsetSum.
    const int groupSize = weight.groupSize;
    const int groups = weight.groupsPerRow();
    const int wordsPerGroup = groupSize / 8;
    const std::size_t rowBytes = weight.packedRowBytes();
    const __m256i mask = _mm256_set1_epi32(0xf);
    __m256 total[R];
    float offsetSum[R];
    const std::byte* rowData[R];
    for (int r = 0; r < R; ++r) {
        total[r] = _mm256_setzero_ps();
        offsetSum[r] = 0.0f;
        rowData[r] = weight.packed + std::size_t(row + r) * rowBytes;
    }
    for (int g = 0; g < groups; ++g) {
        const float* xg = permuted + std::size_t(g) * groupSize;
        for (int r = 0; r < R; ++r) {
            const std::size_t scaleIndex = std::size_t(row + r) * groups + g;
            const float scale = loadScale(weight.scales, weight.scaleType, scaleIndex);
            offsetSum[r] += loadScale(weight.biases, weight.scaleType, scaleIndex) * groupSums[g];
            __m256 acc = _mm256_setzero_ps();
            // One 256-bit load takes eight packed words, that is 64 nibbles, with lane l holding
            // word l. A group of 64 inputs therefore takes one pass and a group of 128 takes two.
            for (int block = 0; block < wordsPerGroup; block += 8) {
                const __m256i words = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(rowData[r] + (std::size_t(g) * wordsPerGroup + block) * 4));
                const float* xb = xg + block * 8;
#pragma GCC unroll 8
                for (int j = 0; j < 8; ++j) {
                    // Shifting by 4 * j and masking gives nibble j of every word. With the
                    // permuted layout, xb[j * 8 + l] is the input that pairs with lane l's nibble
                    // j.
                    const __m256i q = _mm256_and_si256(_mm256_srli_epi32(words, 4 * j), mask);
                    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), _mm256_loadu_ps(xb + j * 8), acc);
                }
            }
            total[r] = _mm256_fmadd_ps(_mm256_set1_ps(scale), acc, total[r]);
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

__attribute__((target("avx2,fma,f16c"))) void quantizedRowsAvx2(const LinearWeight& weight, const float* permuted,
                                                                 const float* groupSums, int begin, int end, float* y)
{
    // Rows go four at a time and the rest one by one. For begin 0 and end 10, rows 0-3 and 4-7
    // take quantizedBlock<4>, and rows 8 and 9 take quantizedBlock<1>.
    int row = begin;
    for (; row + 4 <= end; row += 4)
        quantizedBlock<4>(weight, permuted, groupSums, row, y);
    for (; row < end; ++row)
        quantizedBlock<1>(weight, permuted, groupSums, row, y);
}

__attribute__((target("avx2,fma"))) void siluMultiplyAvx2(float* gate, const float* up, std::size_t count)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(gate + i);
        // silu(x) * up is computed as x / (1 + exp(-x)) * up, with the negation done as 0 - x.
        const __m256 sigmoidDenominator = _mm256_add_ps(one, _ZGVdN8v_expf(_mm256_sub_ps(_mm256_setzero_ps(), x)));
        _mm256_storeu_ps(gate + i, _mm256_mul_ps(_mm256_div_ps(x, sigmoidDenominator), _mm256_loadu_ps(up + i)));
    }
    // The last count % 8 values go through the scalar version, and all of them do when count < 8.
    TransformerOps::siluMultiply(gate + i, up + i, count - i);
}

__attribute__((target("avx2,fma,f16c"))) void dequantizeColumnsAvx2(const LinearWeight& weight, int row, int first, int count,
                                                                   float* out)
{
    // Value j of a packed word is its nibble j: each word is spread over the eight lanes and
    // every lane shifts its own nibble down.
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i nibble = _mm256_set1_epi32(0xf);
    const std::byte* rowBytes = weight.packed + std::size_t(row) * weight.packedRowBytes();
    const std::size_t groupBase = std::size_t(row) * weight.groupsPerRow();
    const int firstGroup = first / weight.groupSize;
    // Whole groups covering columns [first, first + count) are written, and out[0] is the group's
    // first column, not `first`. For example, with groupSize 64, first 70 and count 10, only group
    // 1 is expanded: columns 64-127 land in out[0..63], and column 70 is out[6].
    const int lastGroup = (first + count + weight.groupSize - 1) / weight.groupSize;
    for (int group = firstGroup; group < lastGroup; ++group) {
        const __m256 scale = _mm256_set1_ps(loadScale(weight.scales, weight.scaleType, groupBase + group));
        const __m256 offset = _mm256_set1_ps(loadScale(weight.biases, weight.scaleType, groupBase + group));
        float* values = out + std::size_t(group - firstGroup) * weight.groupSize;
        const std::byte* words = rowBytes + std::size_t(group) * weight.groupSize / 2;
        // Unlike the permuted input, columns come out in natural order: word i / 8 supplies
        // columns i to i + 7, one nibble each, as scale * q + bias.
        for (int i = 0; i < weight.groupSize; i += 8) {
            std::int32_t word;
            std::memcpy(&word, words + i / 2, 4);
            const __m256i q = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(word), shifts), nibble);
            _mm256_storeu_ps(values + i, _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(q), offset));
        }
    }
}

__attribute__((target("avx2,fma"))) void geluTanhAvx2(float* values, std::size_t count)
{
    const __m256 root = _mm256_set1_ps(0.7978845608028654f);
    const __m256 cubic = _mm256_set1_ps(0.044715f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(values + i);
        // fmadd(cubic * x * x, x, x) is x + cubic * x^3, so the result is 0.5 * x * (1 + tanh(root
        // * (x + cubic * x^3))).
        const __m256 inner = _mm256_mul_ps(root, _mm256_fmadd_ps(_mm256_mul_ps(cubic, _mm256_mul_ps(x, x)), x, x));
        _mm256_storeu_ps(values + i, _mm256_mul_ps(_mm256_mul_ps(half, x), _mm256_add_ps(one, _ZGVdN8v_tanhf(inner))));
    }
    TransformerOps::geluTanh(values + i, count - i);
}

// TransformerOps::softmax on eight lanes; the tail runs on the scalar exp.
__attribute__((target("avx2,fma"))) void softmaxAvx2(float* values, int count)
{
    // With count 20, whole is 16: each of the three passes takes two vector steps and four scalar
    // values.
    const int whole = count / 8 * 8;
    __m256 largestLanes = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < whole; i += 8)
        largestLanes = _mm256_max_ps(largestLanes, _mm256_loadu_ps(values + i));
    float largest = horizontalMaximum(largestLanes);
    for (int i = whole; i < count; ++i)
        largest = std::max(largest, values[i]);
    // Subtracting the largest value keeps every exponent at or below zero, so exp cannot overflow
    // and the largest term becomes exactly 1.
    const __m256 top = _mm256_set1_ps(largest);
    __m256 sumLanes = _mm256_setzero_ps();
    for (int i = 0; i < whole; i += 8) {
        const __m256 e = _ZGVdN8v_expf(_mm256_sub_ps(_mm256_loadu_ps(values + i), top));
        sumLanes = _mm256_add_ps(sumLanes, e);
        _mm256_storeu_ps(values + i, e);
    }
    float sum = horizontalSum(sumLanes);
    for (int i = whole; i < count; ++i) {
        values[i] = std::exp(values[i] - largest);
        sum += values[i];
    }
    const float inverse = 1.0f / sum;
    const __m256 inverseLanes = _mm256_set1_ps(inverse);
    for (int i = 0; i < whole; i += 8)
        _mm256_storeu_ps(values + i, _mm256_mul_ps(inverseLanes, _mm256_loadu_ps(values + i)));
    for (int i = whole; i < count; ++i)
        values[i] *= inverse;
}

}  // namespace ModelRuntime::KernelsDetail
