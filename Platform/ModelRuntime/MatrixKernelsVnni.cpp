#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/CacheLinePrefetch.h"
#include "Platform/ModelRuntime/MatrixKernelsAvx512Helpers.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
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

// Only the integer kernels call this, and both need AVX2, so it may use it. Group sizes are
// multiples of 64 there.
__attribute__((target("avx2,fma"))) void prepareIntegerInput(const float* x, int columns, int groupSize, int blockInputs,
                                                             std::int16_t* permuted, float* blockScales, float* groupSums)
{
    const int groups = columns / groupSize;
    thread_local std::vector<float> groupScale;
    thread_local std::vector<std::int32_t> rounded;
    groupScale.resize(std::size_t(groups));
    rounded.resize(std::size_t(columns));
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i largestLevel = _mm256_set1_epi32(32767), smallestLevel = _mm256_set1_epi32(-32767);
    for (int g = 0; g < groups; ++g) {
        const float* in = x + std::size_t(g) * groupSize;
        __m256 largest = _mm256_setzero_ps(), sum = _mm256_setzero_ps();
        for (int i = 0; i < groupSize; i += 8) {
            const __m256 values = _mm256_loadu_ps(in + i);
            largest = _mm256_max_ps(largest, _mm256_and_ps(values, magnitude));
            sum = _mm256_add_ps(sum, values);
        }
        float lanes[8], sums[8];
        _mm256_storeu_ps(lanes, largest);
        _mm256_storeu_ps(sums, sum);
        float top = 0.0f, total = 0.0f;
        for (int i = 0; i < 8; ++i) {
            top = std::max(top, lanes[i]);
            total += sums[i];
        }
        groupSums[g] = total;
        groupScale[std::size_t(g)] = top / 32767.0f;
        const __m256 inverse = _mm256_set1_ps(top > 0.0f ? 32767.0f / top : 0.0f);
        std::int32_t* out = rounded.data() + std::size_t(g) * groupSize;
        for (int i = 0; i < groupSize; i += 8) {
            const __m256i levels = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(in + i), inverse));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                                _mm256_max_epi32(smallestLevel, _mm256_min_epi32(largestLevel, levels)));
        }
    }
    const int lanes = blockInputs / 4;  // 16-bit lanes per vector
    for (int block = 0; block < columns / blockInputs; ++block) {
        const int start = block * blockInputs;
        // Blocks of 128 span up to two groups: a scale per 32-bit lane. A block of 64 lies in one.
        if (blockInputs == 128) {
            // Lanes 0-7 hold inputs 0-63 of the block, lanes 8-15 inputs 64-127.
            const float first = groupScale[std::size_t(start / groupSize)];
            const float second = groupScale[std::size_t((start + 64) / groupSize)];
            for (int lane = 0; lane < 16; ++lane)
                blockScales[std::size_t(block) * 16 + lane] = lane < 8 ? first : second;
        } else
            blockScales[block] = groupScale[std::size_t(start / groupSize)];
        // Vector k of a block, 16-bit lane m: nibble k of lane m's half of packed word m / 2,
        // which is input 8 * (m / 2) + 4 * (m % 2) + k = 4 * m + k of the block. That is the
        // transpose of the block read as lanes x 4, done four lanes at a time.
        std::int16_t* out = permuted + start;
        const std::int32_t* in = rounded.data() + start;
        for (int m = 0; m < lanes; m += 4) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * m));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * m + 4));
            const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * m + 8));
            const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * m + 12));
            const __m128i low01 = _mm_unpacklo_epi32(r0, r1), low23 = _mm_unpacklo_epi32(r2, r3);
            const __m128i high01 = _mm_unpackhi_epi32(r0, r1), high23 = _mm_unpackhi_epi32(r2, r3);
            const __m128i columns[4] = {_mm_unpacklo_epi64(low01, low23), _mm_unpackhi_epi64(low01, low23),
                                        _mm_unpacklo_epi64(high01, high23), _mm_unpackhi_epi64(high01, high23)};
            for (int k = 0; k < 4; ++k)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k * lanes + m), _mm_packs_epi32(columns[k], columns[k]));
        }
    }
}

namespace {

// Long rows fetch each row `rowLead` blocks ahead (see below).
constexpr int rowLead = 32;

template <int R, bool LeadInRow>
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
    // Lanes 0-7 take the block's first group's scale, lanes 8-15 the second's (or all its one).
    const __m512i firstLane = pairs ? _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1) : _mm512_setzero_si512();
    __m512 total[R];
    __m512 scales[R];
    const std::byte* rowData[R];
    // Every loop over R is unrolled so the totals stay in registers.
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        total[r] = _mm512_setzero_ps();
        rowData[r] = weight.packed + std::size_t(row + r) * rowBytes;
    }
    // The packed weights are fetched ahead a slice per block. Short rows fetch the next R rows
    // (R * 64 bytes per block, as the rows are contiguous), in address order; long rows fetch
    // each row `rowLead` blocks ahead and then run on into the next R rows, which keeps more
    // lines in flight than one row block holds. Their scales and biases (separate tensors, so no
    // stream the hardware follows) are fetched up front.
    const std::byte* ahead = weight.packed + std::size_t(row + R) * rowBytes;
    const bool fetchAhead = row + 2 * R <= weight.rows;
    if (fetchAhead)
        prefetchRowScales(weight, row + R, R);
    for (int b = 0; b < blocks; ++b) {
        // blocksPerLoad is a power of two: no division in the loop.
        const int within = b & (blocksPerLoad - 1);
        if (within == 0) {
            const int firstGroup = pairs ? 2 * b : b;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                scales[r] = loadScales(weight.scales, weight.scaleType, std::size_t(row + r) * groups + std::size_t(firstGroup),
                                        std::min(16, groups - firstGroup));
        }
        const __m512i spread = _mm512_add_epi32(firstLane, _mm512_set1_epi32(pairs ? 2 * within : within));
        if constexpr (LeadInRow) {
            const int lead = b + rowLead;
            if (lead < blocks) {
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    _mm_prefetch(reinterpret_cast<const char*>(rowData[r] + std::size_t(lead) * 64), _MM_HINT_T0);
            } else if (fetchAhead) {
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead + r * rowBytes + std::size_t(lead - blocks) * 64), _MM_HINT_T0);
            }
        } else if (fetchAhead) {
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + (std::size_t(b) * R + r) * 64), _MM_HINT_T0);
        }
        const std::int16_t* xb = permuted + std::size_t(b) * 128;
        const __m512i x0 = _mm512_loadu_si512(xb);
        const __m512i x1 = _mm512_loadu_si512(xb + 32);
        const __m512i x2 = _mm512_loadu_si512(xb + 64);
        const __m512i x3 = _mm512_loadu_si512(xb + 96);
        const __m512 inputScale = _mm512_loadu_ps(blockScales + std::size_t(b) * 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            __m512i words = _mm512_loadu_si512(rowData[r] + std::size_t(b) * 64);
            // Keep one load per line: folded into each shift, the compiler's four loads of a line
            // still in flight from memory cost about a tenth of the product's speed.
            asm("" : "+v"(words));
            __m512i sum = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_and_si512(words, low), x0);
            sum = _mm512_dpwssd_epi32(sum, _mm512_and_si512(_mm512_srli_epi16(words, 4), low), x1);
            sum = _mm512_dpwssd_epi32(sum, _mm512_and_si512(_mm512_srli_epi16(words, 8), low), x2);
            sum = _mm512_dpwssd_epi32(sum, _mm512_srli_epi16(words, 12), x3);
            const __m512 scale = _mm512_mul_ps(_mm512_permutexvar_ps(spread, scales[r]), inputScale);
            total[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, total[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        y[row + r] = rowResult(weight, row + r, total[r], groupSums);
}

}  // namespace

QUILLMOOR_VNNI void quantizedRowsVnni(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                                      const float* groupSums, int begin, int end, float* y)
{
    const auto run = [&](auto leadInRow) {
        int row = begin;
        for (; row + 4 <= end; row += 4)
            vnniBlock<4, leadInRow.value>(weight, permuted, blockScales, groupSums, row, y);
        for (; row < end; ++row)
            vnniBlock<1, leadInRow.value>(weight, permuted, blockScales, groupSums, row, y);
    };
    if (weight.columns / 128 >= rowLead + rowLead / 2)
        run(std::true_type{});
    else
        run(std::false_type{});
}

}  // namespace ModelRuntime::KernelsDetail
