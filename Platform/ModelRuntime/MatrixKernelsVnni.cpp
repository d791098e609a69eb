#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/MatrixKernelsAvx512Helpers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#define QUILLMOOR_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))

// The 4-bit product with one vector on integer dot products: the input is rounded to 16-bit
// integers with one scale per group, so each packed block needs a few masks and shifts and four
// multiply-adds instead of a float conversion per weight. Rounding to 16 bits keeps the input's
// relative error below 2e-5 of its group's largest value.

namespace ModelRuntime::KernelsDetail {

bool cpuSupportsAvx512Vnni()
{
    __builtin_cpu_init();
    return cpuSupportsAvx512() && __builtin_cpu_supports("avx512vnni");
}

namespace {

// round(x[i] / scale of its group) for every input, eight at a time.
__attribute__((target("avx2,fma"))) void roundToGroups(const float* x, int columns, int groupSize, const float* inverseScales,
                                                       std::int32_t* out)
{
    for (int i = 0; i < columns; i += 8) {
        const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(inverseScales[i / groupSize]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_cvtps_epi32(scaled));
    }
}

}  // namespace

// Only the integer kernels call this, and both need AVX2, so the rounding may use it.
void prepareIntegerInput(const float* x, int columns, int groupSize, int blockInputs, std::int16_t* permuted, float* blockScales)
{
    const int groups = columns / groupSize;
    thread_local std::vector<float> groupScale, inverseScale;
    thread_local std::vector<std::int32_t> rounded;
    groupScale.resize(std::size_t(groups));
    inverseScale.resize(std::size_t(groups));
    rounded.resize(std::size_t(columns));
    for (int g = 0; g < groups; ++g) {
        float largest = 0.0f;
        for (int i = 0; i < groupSize; ++i)
            largest = std::max(largest, std::fabs(x[std::size_t(g) * groupSize + i]));
        groupScale[std::size_t(g)] = largest / 32767.0f;
        inverseScale[std::size_t(g)] = largest > 0.0f ? 32767.0f / largest : 0.0f;
    }
    roundToGroups(x, columns, groupSize, inverseScale.data(), rounded.data());
    const int lanes = blockInputs / 4;  // 16-bit lanes per vector
    for (int block = 0; block < columns / blockInputs; ++block) {
        const int start = block * blockInputs;
        // Blocks of 128 span up to two groups: a scale per 32-bit lane. A block of 64 lies in one.
        if (blockInputs == 128)
            for (int lane = 0; lane < 16; ++lane)
                blockScales[std::size_t(block) * 16 + lane] = groupScale[std::size_t((start + lane * 8) / groupSize)];
        else
            blockScales[block] = groupScale[std::size_t(start / groupSize)];
        // Vector k of a block, 16-bit lane m: nibble k of lane m's half of packed word m / 2,
        // which is input 8 * (m / 2) + 4 * (m % 2) + k of the block.
        std::int16_t* out = permuted + start;
        const std::int32_t* in = rounded.data() + start;
        for (int k = 0; k < 4; ++k)
            for (int m = 0; m < lanes; ++m)
                out[k * lanes + m] = std::int16_t(std::clamp(in[8 * (m / 2) + 4 * (m % 2) + k], -32767, 32767));
    }
}

namespace {

template <int R>
QUILLMOOR_VNNI void vnniBlock(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                              const float* groupSums, int row, float* y)
{
    const int blocks = weight.columns / 128;
    const int groups = weight.groupsPerRow();
    const bool pairs = weight.groupSize == 64;
    // Blocks whose scales one load of sixteen covers.
    const int blocksPerLoad = pairs ? 8 : 16;
    const std::size_t rowBytes = weight.packedRowBytes();
    const __m512i low = _mm512_set1_epi16(0x000f);
    __m512 total[R];
    __m512 scales[R];
    const std::byte* rowData[R];
    for (int r = 0; r < R; ++r) {
        total[r] = _mm512_setzero_ps();
        rowData[r] = weight.packed + std::size_t(row + r) * rowBytes;
    }
    // The next R rows' packed weights are fetched a slice per block, and their scales and biases
    // (separate tensors, so no stream the hardware follows) up front.
    const std::byte* ahead = weight.packed + std::size_t(row + R) * rowBytes;
    const std::byte* end = weight.packed + std::size_t(weight.rows) * rowBytes;
    const std::size_t aheadStep = R * rowBytes / std::size_t(blocks);
    if (row + 2 * R <= weight.rows) {
        const std::size_t scaleBytes = std::size_t(groups) * 2;
        for (std::size_t offset = 0; offset < R * scaleBytes; offset += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(weight.scales + std::size_t(row + R) * scaleBytes + offset), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(weight.biases + std::size_t(row + R) * scaleBytes + offset), _MM_HINT_T0);
        }
    }
    for (int b = 0; b < blocks; ++b) {
        const int within = b % blocksPerLoad;
        if (within == 0) {
            const int firstGroup = pairs ? 2 * b : b;
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                scales[r] = loadScales(weight.scales, weight.scaleType, std::size_t(row + r) * groups + std::size_t(firstGroup),
                                        std::min(16, groups - firstGroup));
        }
        // Lanes 0-7 take the block's first group's scale, lanes 8-15 the second's.
        const __m512i pick = pairs ? _mm512_castsi256_si512(_mm256_set1_epi32(2 * within))
                                   : _mm512_set1_epi32(within);
        const __m512i spread = pairs ? _mm512_inserti32x8(pick, _mm256_set1_epi32(2 * within + 1), 1) : pick;
        for (std::size_t offset = 0; offset < aheadStep; offset += 64) {
            const std::byte* line = ahead + std::size_t(b) * aheadStep + offset;
            if (line < end)
                _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
        }
        const std::int16_t* xb = permuted + std::size_t(b) * 128;
        const __m512i x0 = _mm512_loadu_si512(xb);
        const __m512i x1 = _mm512_loadu_si512(xb + 32);
        const __m512i x2 = _mm512_loadu_si512(xb + 64);
        const __m512i x3 = _mm512_loadu_si512(xb + 96);
        const __m512 inputScale = _mm512_loadu_ps(blockScales + std::size_t(b) * 16);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512i words = _mm512_loadu_si512(rowData[r] + std::size_t(b) * 64);
            __m512i sum = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_and_si512(words, low), x0);
            sum = _mm512_dpwssd_epi32(sum, _mm512_and_si512(_mm512_srli_epi16(words, 4), low), x1);
            sum = _mm512_dpwssd_epi32(sum, _mm512_and_si512(_mm512_srli_epi16(words, 8), low), x2);
            sum = _mm512_dpwssd_epi32(sum, _mm512_srli_epi16(words, 12), x3);
            const __m512 scale = _mm512_mul_ps(_mm512_permutexvar_ps(spread, scales[r]), inputScale);
            total[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, total[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        float value = _mm512_reduce_add_ps(total[r]) + offsetTerm(weight, std::size_t(row + r) * groups, groupSums);
        if (!weight.bias.empty())
            value += weight.bias[std::size_t(row + r)];
        y[row + r] = value;
    }
}

}  // namespace

QUILLMOOR_VNNI void quantizedRowsVnni(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                                      const float* groupSums, int begin, int end, float* y)
{
    int row = begin;
    for (; row + 4 <= end; row += 4)
        vnniBlock<4>(weight, permuted, blockScales, groupSums, row, y);
    for (; row < end; ++row)
        vnniBlock<1>(weight, permuted, blockScales, groupSums, row, y);
}

}  // namespace ModelRuntime::KernelsDetail
