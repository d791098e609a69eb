/*
 * AVX-512 versions of the 4-bit and dense row products with one vector, column dequantisation, the
 * dot and scaled-add helpers of single-query attention, and the GELU, SiLU and softmax
 * activations. The quantised kernels take only weights that avx512Handles accepts, reading 128
 * inputs per 512-bit load. They turn nibbles into floats by permuting a table of the 16 levels.
 * The row product prefetches the next rows' data while it sums the current ones. Each elementwise
 * routine handles its tail with a lane mask rather than a scalar loop: masked-off lanes load as
 * zero and are never stored.
 */
#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/CacheLinePrefetch.h"
#include "Platform/ModelRuntime/MatrixKernelsAvx512Helpers.h"

#include <limits>

namespace ModelRuntime::KernelsDetail {

bool cpuSupportsAvx512()
{
    // The AVX2 features are required as well, because weights that avx512Handles rejects are run
    // by the AVX2 kernels on this path.
    __builtin_cpu_init();
    return cpuSupportsAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
           && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

bool avx512Handles(const LinearWeight& weight)
{
    // One 512-bit load covers 128 inputs: one group of 128 or two of 64.
    return weight.columns % 128 == 0 && (weight.groupSize == 64 || weight.groupSize == 128)
           && weight.scaleType != TensorDType::f32;
}

namespace {

// R rows at once share the loads of x and give R independent accumulation chains.
template <int R>
QUILLMOOR_AVX512 void quantizedBlock(const LinearWeight& weight, const float* permuted, const float* groupSums, int row, float* y)
{
    const int blocks = weight.columns / 128;
    const int groups = weight.groupsPerRow();
    const bool pairs = weight.groupSize == 64;
    const std::size_t rowBytes = weight.packedRowBytes();
    // The low four bits of each lane pick its value from 0..15, so no mask is needed.
    const __m512 levels = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512 total[R];
    const std::byte* rowData[R];
    for (int r = 0; r < R; ++r) {
        total[r] = _mm512_setzero_ps();
        rowData[r] = weight.packed + std::size_t(row + r) * rowBytes;
    }
    // The R rows are contiguous; fetch the next R rows while these are summed.
    const std::byte* ahead = weight.packed + std::size_t(row + R) * rowBytes;
    const std::byte* end = weight.packed + std::size_t(weight.rows) * rowBytes;
    // Spreads the prefetch of the next R rows evenly over the block loop. With 4096 columns,
    // rowBytes is 2048 and blocks is 32, so for R = 4 each block prefetches 256 bytes, four cache
    // lines.
    const std::size_t aheadStep = R * rowBytes / std::size_t(blocks);
    // The scales of the next R rows are prefetched only when all R of those rows exist.
    if (row + 2 * R <= weight.rows)
        prefetchRowScales(weight, row + R, R);
    for (int b = 0; b < blocks; ++b) {
        for (std::size_t offset = 0; offset < aheadStep; offset += 64) {
            const std::byte* line = ahead + std::size_t(b) * aheadStep + offset;
            // Prefetching stops at the end of the packed data, so the last rows fetch nothing
            // beyond it.
            if (line < end)
                _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
        }
        const float* xb = permuted + std::size_t(b) * 128;
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512i words = _mm512_loadu_si512(rowData[r] + std::size_t(b) * 64);
            // Nibble j of lane l pairs with xb[j * 16 + l]. Even and odd nibbles go into two
            // accumulators so that consecutive FMAs do not wait on each other.
            __m512 even = _mm512_mul_ps(_mm512_permutexvar_ps(words, levels), _mm512_loadu_ps(xb));
            __m512 odd = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(words, 4), levels), _mm512_loadu_ps(xb + 16));
#pragma GCC unroll 4
            for (int j = 2; j < 8; j += 2) {
                even = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(words, 4 * j), levels), _mm512_loadu_ps(xb + j * 16), even);
                odd = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(words, 4 * j + 4), levels),
                                      _mm512_loadu_ps(xb + j * 16 + 16), odd);
            }
            // Lanes 0-7 hold the block's first 64 inputs, lanes 8-15 the next 64.
            const std::size_t group = std::size_t(row + r) * groups + std::size_t(pairs ? 2 * b : b);
            __m512 scale;
            if (pairs)
                scale = _mm512_insertf32x8(_mm512_set1_ps(loadScale(weight.scales, weight.scaleType, group)),
                                           _mm256_set1_ps(loadScale(weight.scales, weight.scaleType, group + 1)), 1);
            else
                scale = _mm512_set1_ps(loadScale(weight.scales, weight.scaleType, group));
            // even + odd is the block's per-lane q . x, and the scale is applied once per block
            // rather than per weight.
            total[r] = _mm512_fmadd_ps(scale, _mm512_add_ps(even, odd), total[r]);
        }
    }
    for (int r = 0; r < R; ++r)
        y[row + r] = rowResult(weight, row + r, total[r], groupSums);
}

}  // namespace

QUILLMOOR_AVX512 void quantizedRowsAvx512(const LinearWeight& weight, const float* permuted, const float* groupSums, int begin,
                                          int end, float* y)
{
    // Four rows at a time, then single rows for the remainder, as in the AVX2 version.
    int row = begin;
    for (; row + 4 <= end; row += 4)
        quantizedBlock<4>(weight, permuted, groupSums, row, y);
    for (; row < end; ++row)
        quantizedBlock<1>(weight, permuted, groupSums, row, y);
}

}  // namespace ModelRuntime::KernelsDetail

namespace ModelRuntime::KernelsDetail {

QUILLMOOR_AVX512 void dequantizeColumnsAvx512(const LinearWeight& weight, int row, int first, int count, float* out)
{
    const __m512 levels = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Lane l of a group's first eight words, nibble j: column l * 8 + j; spread the 8 nibbles of
    // each of 2 words per 16 lanes: lane i reads word i / 8, nibble i % 8.
    const __m512i wordIndex = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
    const std::byte* rowBytes = weight.packed + std::size_t(row) * weight.packedRowBytes();
    const std::size_t groupBase = std::size_t(row) * weight.groupsPerRow();
    const int firstGroup = first / weight.groupSize;
    // As in the AVX2 version, whole covering groups are written, and out[0] is column firstGroup *
    // groupSize.
    const int lastGroup = (first + count + weight.groupSize - 1) / weight.groupSize;
    for (int group = firstGroup; group < lastGroup; ++group) {
        const __m512 scale = _mm512_set1_ps(loadScale(weight.scales, weight.scaleType, groupBase + group));
        const __m512 offset = _mm512_set1_ps(loadScale(weight.biases, weight.scaleType, groupBase + group));
        float* values = out + std::size_t(group - firstGroup) * weight.groupSize;
        const std::byte* words = rowBytes + std::size_t(group) * weight.groupSize / 2;
        for (int i = 0; i < weight.groupSize; i += 16) {
            std::uint64_t pair;
            // Each step reads two words, 16 nibbles. wordIndex sends word 0 to lanes 0-7 and word
            // 1 to lanes 8-15, and shifts moves lane i's nibble down. The levels permute reads
            // only the low four bits, so no mask is needed.
            std::memcpy(&pair, words + i / 2, 8);
            const __m512i spread = _mm512_permutexvar_epi32(wordIndex, _mm512_castsi128_si512(_mm_cvtsi64_si128(std::int64_t(pair))));
            const __m512 q = _mm512_permutexvar_ps(_mm512_srlv_epi32(spread, shifts), levels);
            _mm512_storeu_ps(values + i, _mm512_fmadd_ps(scale, q, offset));
        }
    }
}

}  // namespace ModelRuntime::KernelsDetail

namespace ModelRuntime::KernelsDetail {

QUILLMOOR_AVX512 float dotAvx512(const float* a, const float* b, int count)
{
    __m512 sum = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= count; i += 16)
        sum = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), sum);
    if (i < count) {
        // The tail mask has one bit per remaining value: with count 20 the loop covers 16 values
        // and the mask is 0xf. Zero-loaded lanes add nothing to the sum.
        const __mmask16 mask = __mmask16((1u << (count - i)) - 1u);
        sum = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), sum);
    }
    return _mm512_reduce_add_ps(sum);
}

namespace {

// Up to 16 weights of a dense row as float.
QUILLMOOR_AVX512 inline __m512 loadDense(const std::byte* row, TensorDType dtype, int column, __mmask16 mask)
{
    if (dtype == TensorDType::f32)
        return _mm512_maskz_loadu_ps(mask, reinterpret_cast<const float*>(row) + column);
    // The mask counts 16-bit elements here, so masked-off columns load as zero in every format.
    const __m256i bits = _mm256_maskz_loadu_epi16(mask, row + std::size_t(column) * 2);
    if (dtype == TensorDType::f16)
        return _mm512_cvtph_ps(bits);
    // A bfloat16 is the upper 16 bits of a float32, so widening it to 32 bits and shifting left by
    // 16 converts it exactly.
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// R rows at once share the loads of x.
template <int R>
QUILLMOOR_AVX512 void denseBlock(const LinearWeight& weight, const float* x, int row, float* y)
{
    const int columns = weight.columns;
    const std::size_t rowBytes = std::size_t(columns) * elementSize(weight.denseType);
    __m512 total[R];
    const std::byte* rowData[R];
    for (int r = 0; r < R; ++r) {
        total[r] = _mm512_setzero_ps();
        rowData[r] = weight.dense + std::size_t(row + r) * rowBytes;
    }
    for (int c = 0; c < columns; c += 16) {
        // The last step masks off columns past the row end. Both the weights and xs load as zero
        // there, so columns need not be a multiple of 16.
        const __mmask16 mask = columns - c >= 16 ? __mmask16(0xffff) : __mmask16((1u << (columns - c)) - 1u);
        const __m512 xs = _mm512_maskz_loadu_ps(mask, x + c);
        for (int r = 0; r < R; ++r)
            total[r] = _mm512_fmadd_ps(loadDense(rowData[r], weight.denseType, c, mask), xs, total[r]);
    }
    for (int r = 0; r < R; ++r)
        y[row + r] = _mm512_reduce_add_ps(total[r]) + (weight.bias.empty() ? 0.0f : weight.bias[std::size_t(row + r)]);
}

}  // namespace

QUILLMOOR_AVX512 void denseRowsAvx512(const LinearWeight& weight, const float* x, int begin, int end, float* y)
{
    int row = begin;
    for (; row + 4 <= end; row += 4)
        denseBlock<4>(weight, x, row, y);
    for (; row < end; ++row)
        denseBlock<1>(weight, x, row, y);
}

QUILLMOOR_AVX512 void addScaledAvx512(float weight, const float* x, float* y, int count)
{
    const __m512 w = _mm512_set1_ps(weight);
    int i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(w, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < count) {
        // The masked store leaves y beyond count untouched.
        const __mmask16 mask = __mmask16((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, mask, _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, y + i)));
    }
}

}  // namespace ModelRuntime::KernelsDetail

// glibc's vector maths (libmvec), AVX-512 variants: within a few ulp of the scalar functions.
extern "C" __m512 _ZGVeN16v_expf(__m512);
extern "C" __m512 _ZGVeN16v_tanhf(__m512);

namespace ModelRuntime::KernelsDetail {

QUILLMOOR_AVX512 void geluTanhAvx512(float* values, std::size_t count)
{
    const __m512 root = _mm512_set1_ps(0.7978845608028654f);
    const __m512 cubic = _mm512_set1_ps(0.044715f);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 one = _mm512_set1_ps(1.0f);
    for (std::size_t i = 0; i < count; i += 16) {
        // Masked lanes load as zero and are not stored, so no scalar tail is needed and values
        // past count stay untouched.
        const __mmask16 mask = count - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - i)) - 1u);
        const __m512 x = _mm512_maskz_loadu_ps(mask, values + i);
        const __m512 inner = _mm512_mul_ps(root, _mm512_fmadd_ps(_mm512_mul_ps(cubic, _mm512_mul_ps(x, x)), x, x));
        const __m512 result = _mm512_mul_ps(_mm512_mul_ps(half, x), _mm512_add_ps(one, _ZGVeN16v_tanhf(inner)));
        _mm512_mask_storeu_ps(values + i, mask, result);
    }
}

QUILLMOOR_AVX512 void siluMultiplyAvx512(float* gate, const float* up, std::size_t count)
{
    const __m512 one = _mm512_set1_ps(1.0f);
    for (std::size_t i = 0; i < count; i += 16) {
        const __mmask16 mask = count - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - i)) - 1u);
        const __m512 x = _mm512_maskz_loadu_ps(mask, gate + i);
        // x / (1 + exp(-x)) is silu(x), which is then multiplied by up.
        const __m512 sigmoidDenominator = _mm512_add_ps(one, _ZGVeN16v_expf(_mm512_sub_ps(_mm512_setzero_ps(), x)));
        _mm512_mask_storeu_ps(gate + i, mask, _mm512_mul_ps(_mm512_div_ps(x, sigmoidDenominator), _mm512_maskz_loadu_ps(mask, up + i)));
    }
}

QUILLMOOR_AVX512 void softmaxAvx512(float* values, int count)
{
    __m512 largest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < count; i += 16) {
        const __mmask16 mask = count - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - i)) - 1u);
        // The merge-masked max keeps `largest` unchanged in lanes past count. The zeros that the
        // masked load puts there therefore cannot raise the maximum when every value is negative.
        largest = _mm512_mask_max_ps(largest, mask, largest, _mm512_maskz_loadu_ps(mask, values + i));
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(largest));
    __m512 sum = _mm512_setzero_ps();
    for (int i = 0; i < count; i += 16) {
        const __mmask16 mask = count - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - i)) - 1u);
        // Masked lanes would otherwise hold exp(0 - top); maskz_mov zeroes them so they add
        // nothing to the sum.
        const __m512 e = _mm512_maskz_mov_ps(mask, _ZGVeN16v_expf(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, values + i), top)));
        sum = _mm512_add_ps(sum, e);
        _mm512_mask_storeu_ps(values + i, mask, e);
    }
    // The sum covers only the count exponentials actually stored, so the stored values add up to
    // one after scaling.
    const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (int i = 0; i < count; i += 16) {
        const __mmask16 mask = count - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(values + i, mask, _mm512_mul_ps(inverse, _mm512_maskz_loadu_ps(mask, values + i)));
    }
}

}  // namespace ModelRuntime::KernelsDetail
