#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/MatrixKernelsAvx512Helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#define QUILLMOOR_TILE_DOTS __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx512bf16,avx2,fma,f16c")))

// Many-input products on the processor's dot-product instructions. Both kernels put 16 weight
// rows in the lanes of a register and broadcast one 32-bit slice of an input against them, so
// every instruction does 64 byte products (vpdpbusd) or 32 bfloat16 products (vdpbf16ps) and
// the weights of a strip of rows are read from cache once per block of inputs. A strip is first
// copied into that lane order: one 32-bit word per row and step.

namespace ModelRuntime::KernelsDetail {

bool cpuSupportsAvx512Bf16()
{
    __builtin_cpu_init();
    return cpuSupportsAvx512() && __builtin_cpu_supports("avx512bf16");
}

namespace {

constexpr int stripRows = 16;

// Lane l of the result holds the 32-bit word at base + l * stride, for the first `lanes` lanes.
QUILLMOOR_TILE_DOTS inline __m512i gatherWords(const std::byte* base, __m512i offsets, __mmask16 lanes)
{
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, offsets, base, 1);
}

// Copies rows [row, row + lanes) into lane order: word `step` of every row side by side, every
// `stride` words (one strip's lanes among the other strips of its block).
QUILLMOOR_TILE_DOTS void gatherStrip(const std::byte* first, std::size_t rowBytes, int lanes, int steps, std::uint32_t* out,
                                     int stride = stripRows)
{
    const __mmask16 mask = __mmask16((1u << lanes) - 1u);
    const __m512i offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(int(rowBytes)));
    for (int step = 0; step < steps; ++step)
        _mm512_store_si512(out + std::size_t(step) * stride, gatherWords(first + std::size_t(step) * 4, offsets, mask));
}

// acc += byte products of `weights` and `inputs`, in place. Written out because GCC copies an
// accumulator held in an array before each dpbusd, a register move per product.
QUILLMOOR_TILE_DOTS inline __m512i addByteDots(__m512i acc, __m512i weights, __m512i inputs)
{
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(weights), "v"(inputs));
    return acc;
}

// acc += pairwise bfloat16 products of `weights` and `inputs`, for the same reason.
QUILLMOOR_TILE_DOTS inline __m512 addBfloat16Dots(__m512 acc, __m512i weights, __m512i inputs)
{
    asm("vdpbf16ps %2, %1, %0" : "+v"(acc) : "v"(weights), "v"(inputs));
    return acc;
}

// S strips of 16 rows in lane order, side by side step by step, with what their blocks need
// besides the inputs.
template <int S>
struct Strips {
    const std::uint32_t* words;  // [step][strip][lane]
    const float* scales;         // [group][strip][lane] (quantised rows)
    const float* biases;
    int groups;
    int stepsPerGroup;
    __m512 outputBias[S];
    __mmask16 lanes[S];
};

// One block of M inputs against S strips of 16 quantised rows. Every input word is broadcast once
// for all S strips. Per group the byte products are summed exactly in 32-bit lanes, then scaled
// by the row's and the input's group scales; the group bias meets the sum of the input's rounded
// group. The running sums live in `out`, not in registers: the byte sums need every register
// they can get, and a group's products far outweigh one load and store of each sum.
template <int S, int M>
QUILLMOOR_TILE_DOTS void byteBlock(const Strips<S>& rows, const ByteInputs& inputs, int input, float* out, int ldo)
{
    const std::size_t columns = std::size_t(inputs.columns);
    const int groups = rows.groups;
    const int stepsPerGroup = rows.stepsPerGroup;
    const std::uint32_t* strip = rows.words;
    const __m512i low = _mm512_set1_epi8(0x0f);
    const std::int8_t* x = inputs.values.data() + std::size_t(input) * columns;
    const float* scales = inputs.scales.data() + std::size_t(input) * groups;
    const float* sums = inputs.sums.data() + std::size_t(input) * groups;
#pragma GCC unroll 16
    for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s)
            _mm512_mask_storeu_ps(out + std::size_t(i) * ldo + s * stripRows, rows.lanes[s], rows.outputBias[s]);
    for (int g = 0; g < groups; ++g) {
        __m512i dots[S][M];
#pragma GCC unroll 16
        for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
            for (int s = 0; s < S; ++s)
                dots[s][i] = _mm512_setzero_si512();
        const int firstStep = g * stepsPerGroup;
        for (int step = firstStep; step < firstStep + stepsPerGroup; ++step) {
            // Low nibbles: inputs 0 2 4 6 of the step; high nibbles: 1 3 5 7.
            __m512i even[S], odd[S];
#pragma GCC unroll 4
            for (int s = 0; s < S; ++s) {
                const __m512i words = _mm512_load_si512(strip + (std::size_t(step) * S + s) * stripRows);
                even[s] = _mm512_and_si512(words, low);
                odd[s] = _mm512_and_si512(_mm512_srli_epi32(words, 4), low);
            }
            const std::int8_t* at = x + std::size_t(step) * 8;
#pragma GCC unroll 16
            for (int i = 0; i < M; ++i) {
                std::int32_t first, second;
                std::memcpy(&first, at + i * columns, 4);
                std::memcpy(&second, at + i * columns + 4, 4);
                const __m512i firstWord = _mm512_set1_epi32(first), secondWord = _mm512_set1_epi32(second);
#pragma GCC unroll 4
                for (int s = 0; s < S; ++s) {
                    dots[s][i] = addByteDots(dots[s][i], even[s], firstWord);
                    dots[s][i] = addByteDots(dots[s][i], odd[s], secondWord);
                }
            }
        }
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s) {
            const __m512 rowScale = _mm512_load_ps(rows.scales + (std::size_t(g) * S + s) * stripRows);
            const __m512 rowBias = _mm512_load_ps(rows.biases + (std::size_t(g) * S + s) * stripRows);
#pragma GCC unroll 16
            for (int i = 0; i < M; ++i) {
                float* sum = out + std::size_t(i) * ldo + s * stripRows;
                const __m512 scale = _mm512_mul_ps(rowScale, _mm512_set1_ps(scales[std::size_t(i) * groups + g]));
                __m512 total = _mm512_maskz_loadu_ps(rows.lanes[s], sum);
                total = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[s][i]), scale, total);
                total = _mm512_fmadd_ps(rowBias, _mm512_set1_ps(sums[std::size_t(i) * groups + g]), total);
                _mm512_mask_storeu_ps(sum, rows.lanes[s], total);
            }
        }
    }
}

// Float bits rounded to nearest even at bfloat16 precision (the upper 16 bits hold the result).
QUILLMOOR_TILE_DOTS inline __m512i rounded(__m512 value)
{
    const __m512i bits = _mm512_castps_si512(value);
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
    return _mm512_add_epi32(bits, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7fff)));
}

// Rewrites a strip of half-precision pairs as bfloat16 pairs.
QUILLMOOR_TILE_DOTS void halvesToBfloat16(std::uint32_t* strip, int steps)
{
    for (int step = 0; step < steps; ++step) {
        const __m512i words = _mm512_load_si512(strip + std::size_t(step) * stripRows);
        const __m512 first = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(words));
        const __m512 second = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(words, 16)));
        const __m512i pair = _mm512_or_si512(_mm512_and_si512(rounded(second), _mm512_set1_epi32(int(0xffff0000u))),
                                             _mm512_srli_epi32(rounded(first), 16));
        _mm512_store_si512(strip + std::size_t(step) * stripRows, pair);
    }
}

// One block of M inputs against S strips of 16 bfloat16 rows: two products per lane and step.
template <int S, int M>
QUILLMOOR_TILE_DOTS void bfloat16Block(const Strips<S>& rows, const std::uint16_t* inputs, int columns, int input, float* out, int ldo)
{
    const int steps = columns / 2;
    const std::uint32_t* strip = rows.words;
    const std::uint16_t* x[M];
    __m512 total[S][M];
#pragma GCC unroll 16
    for (int i = 0; i < M; ++i) {
        x[i] = inputs + std::size_t(input + i) * columns;
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s)
            total[s][i] = rows.outputBias[s];
    }
    for (int step = 0; step < steps; ++step) {
        __m512i words[S];
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s)
            words[s] = _mm512_load_si512(strip + (std::size_t(step) * S + s) * stripRows);
#pragma GCC unroll 16
        for (int i = 0; i < M; ++i) {
            std::int32_t pair;
            std::memcpy(&pair, x[i] + std::size_t(step) * 2, 4);
            const __m512i broadcast = _mm512_set1_epi32(pair);
#pragma GCC unroll 4
            for (int s = 0; s < S; ++s)
                total[s][i] = addBfloat16Dots(total[s][i], words[s], broadcast);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s)
            _mm512_mask_storeu_ps(out + std::size_t(i) * ldo + s * stripRows, rows.lanes[s], total[s][i]);
}

template <int S, int M, typename Inputs>
QUILLMOOR_TILE_DOTS void runBlock(const Strips<S>& rows, const Inputs& inputs, int columns, int input, float* out, int ldo)
{
    if constexpr (std::is_same_v<Inputs, ByteInputs>)
        byteBlock<S, M>(rows, inputs, input, out, ldo);
    else
        bfloat16Block<S, M>(rows, inputs, columns, input, out, ldo);
}

template <int S, int M, typename Inputs>
QUILLMOOR_TILE_DOTS void runRest(int rest, const Strips<S>& rows, const Inputs& inputs, int columns, int input, float* out, int ldo)
{
    if constexpr (M > 0) {
        if (rest == M)
            runBlock<S, M>(rows, inputs, columns, input, out, ldo);
        else
            runRest<S, M - 1>(rest, rows, inputs, columns, input, out, ldo);
    }
}

// Inputs [first, first + count) against the strips in blocks of `Widest` inputs, then one block
// of the rest, written from `out` (one row of `ldo` per input).
template <int Widest, int S, typename Inputs>
QUILLMOOR_TILE_DOTS void runBlocks(const Strips<S>& rows, const Inputs& inputs, int columns, int first, int count, float* out, int ldo)
{
    int i = 0;
    for (; i + Widest <= count; i += Widest)
        runBlock<S, Widest>(rows, inputs, columns, first + i, out + std::size_t(i) * ldo, ldo);
    if (i < count)
        runRest<S, Widest - 1>(count - i, rows, inputs, columns, first + i, out + std::size_t(i) * ldo, ldo);
}

QUILLMOOR_TILE_DOTS __m512 outputBiasOf(const LinearWeight& weight, int row, __mmask16 lanes)
{
    return weight.bias.empty() ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(lanes, weight.bias.data() + row);
}

// Aligned per-thread scratch of at least `count` words.
std::uint32_t* stripScratch(std::size_t count)
{
    struct alignas(64) Line {
        std::uint32_t words[16];
    };
    thread_local std::vector<Line> scratch;
    if (scratch.size() * 16 < count)
        scratch.resize((count + 15) / 16);
    return scratch.data()->words;
}

}  // namespace

namespace {

// Rounds inputs [begin, end) to bytes, group by group: levels of the group's largest magnitude
// over 127, to nearest even. Plain code for processors without AVX-512; every tile kernel, AVX2
// and AVX-512 alike, takes the same rounding.
__attribute__((target_clones("avx2", "default"))) void roundInputs(const float* x, int begin, int end, ByteInputs& out)
{
    const int columns = out.columns, groupSize = out.groupSize, groups = columns / groupSize;
    // Within each run of 8: inputs 0 2 4 6 1 3 5 7, to meet a packed word's low then high nibbles.
    constexpr int order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (int i = begin; i < end; ++i) {
        for (int g = 0; g < groups; ++g) {
            const float* in = x + std::size_t(i) * columns + std::size_t(g) * groupSize;
            float top = 0.0f;
            for (int c = 0; c < groupSize; ++c)
                top = std::max(top, std::fabs(in[c]));
            const float inverse = top > 0.0f ? 127.0f / top : 0.0f;
            std::int8_t* levels = out.values.data() + std::size_t(i) * columns + std::size_t(g) * groupSize;
            int sum = 0;
            for (int c = 0; c < groupSize; c += 8) {
                for (int k = 0; k < 8; ++k) {
                    const int level = int(std::nearbyint(in[c + order[k]] * inverse));
                    levels[c + k] = std::int8_t(level);
                    sum += level;
                }
            }
            const std::size_t index = std::size_t(i) * groups + g;
            out.scales[index] = top / 127.0f;
            out.sums[index] = float(sum) * out.scales[index];
        }
    }
}

// The same rounding 16 inputs at a time; the conversion rounds to nearest even as nearbyint does
// under the default rounding mode, so the bytes are identical.
QUILLMOOR_TILE_DOTS void roundInputsAvx512(const float* x, int begin, int end, ByteInputs& out)
{
    const int columns = out.columns, groupSize = out.groupSize, groups = columns / groupSize;
    const __m512i order = _mm512_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    for (int i = begin; i < end; ++i) {
        for (int g = 0; g < groups; ++g) {
            const float* in = x + std::size_t(i) * columns + std::size_t(g) * groupSize;
            __m512 largest = _mm512_setzero_ps();
            for (int c = 0; c < groupSize; c += 16)
                largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_loadu_ps(in + c)));
            const float top = _mm512_reduce_max_ps(largest);
            const __m512 inverse = _mm512_set1_ps(top > 0.0f ? 127.0f / top : 0.0f);
            std::int8_t* levels = out.values.data() + std::size_t(i) * columns + std::size_t(g) * groupSize;
            __m512i sums = _mm512_setzero_si512();
            for (int c = 0; c < groupSize; c += 16) {
                const __m512i level = _mm512_permutexvar_epi32(order, _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(in + c), inverse)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + c), _mm512_cvtepi32_epi8(level));
                sums = _mm512_add_epi32(sums, level);
            }
            const std::size_t index = std::size_t(i) * groups + g;
            out.scales[index] = top / 127.0f;
            out.sums[index] = float(_mm512_reduce_add_epi32(sums)) * out.scales[index];
        }
    }
}

}  // namespace

void prepareByteInputs(const float* x, int m, int columns, int groupSize, ThreadPool& pool, ByteInputs& out)
{
    const int groups = columns / groupSize;
    out.columns = columns;
    out.groupSize = groupSize;
    out.values.resize(std::size_t(m) * columns);
    out.scales.resize(std::size_t(m) * groups);
    out.sums.resize(std::size_t(m) * groups);
    static const bool avx512 = cpuSupportsAvx512();
    pool.parallelFor(m, 4, [&](int begin, int end) {
        if (avx512 && groupSize % 16 == 0)
            roundInputsAvx512(x, begin, end, out);
        else
            roundInputs(x, begin, end, out);
    });
}

QUILLMOOR_TILE_DOTS void convertToBfloat16(const float* x, std::size_t count, std::uint16_t* out)
{
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(x + i)));
    for (; i < count; ++i)
        out[i] = floatToBfloat16(x[i]);
}

namespace {

// Rows [row, row + rowCount) in blocks of two strips while more than one strip is left, then one.
template <typename Block>
QUILLMOOR_TILE_DOTS void forEachStripBlock(int row, int rowCount, const Block& block)
{
    int s = 0;
    for (; rowCount - s > stripRows; s += 2 * stripRows)
        block(std::integral_constant<int, 2>{}, row + s, std::min(2 * stripRows, rowCount - s), s);
    if (s < rowCount)
        block(std::integral_constant<int, 1>{}, row + s, rowCount - s, s);
}

// How many of a block's `rows` fall in its strip `strip`.
int stripLanes(int rows, int strip)
{
    return std::clamp(rows - strip * stripRows, 0, stripRows);
}

}  // namespace

QUILLMOOR_TILE_DOTS void quantizedTileVnni(const LinearWeight& weight, const ByteInputs& inputs, int rowBegin, int rowCount,
                                           int inputBegin, int inputCount, float* out, int ldo)
{
    const int groups = weight.groupsPerRow();
    const int steps = weight.columns / 8;
    const int stepsPerGroup = weight.groupSize / 8;
    std::uint32_t* strip = stripScratch(std::size_t(steps + 2 * groups) * 2 * stripRows);
    forEachStripBlock(rowBegin, rowCount, [&](auto stripCount, int row, int rows, int offset) QUILLMOOR_TILE_DOTS {
        constexpr int S = decltype(stripCount)::value;
        float* stripScales = reinterpret_cast<float*>(strip + std::size_t(steps) * S * stripRows);
        float* stripBiases = stripScales + std::size_t(groups) * S * stripRows;
        Strips<S> block{strip, stripScales, stripBiases, groups, stepsPerGroup, {}, {}};
        for (int s = 0; s < S; ++s) {
            const int first = row + s * stripRows;
            const int lanes = stripLanes(rows, s);
            block.lanes[s] = __mmask16((1u << lanes) - 1u);
            block.outputBias[s] = outputBiasOf(weight, first, block.lanes[s]);
            gatherStrip(weight.packed + std::size_t(first) * weight.packedRowBytes(), weight.packedRowBytes(), lanes, steps,
                        strip + std::size_t(s) * stripRows, S * stripRows);
            for (int g = 0; g < groups; ++g) {
                for (int l = 0; l < stripRows; ++l) {
                    const std::size_t index = std::size_t(first + l) * groups + g;
                    const std::size_t at = (std::size_t(g) * S + s) * stripRows + l;
                    stripScales[at] = l < lanes ? loadScale(weight.scales, weight.scaleType, index) : 0.0f;
                    stripBiases[at] = l < lanes ? loadScale(weight.biases, weight.scaleType, index) : 0.0f;
                }
            }
        }
        runBlocks<S == 2 ? 6 : 12>(block, inputs, weight.columns, inputBegin, inputCount, out + offset, ldo);
    });
}

QUILLMOOR_TILE_DOTS void bfloat16TileAvx512(const LinearWeight& weight, const std::uint16_t* inputs, int rowBegin, int rowCount,
                                            int inputBegin, int inputCount, float* out, int ldo, int rowStride)
{
    const int steps = weight.columns / 2;
    const std::size_t rowBytes = std::size_t(rowStride > 0 ? rowStride : weight.columns) * 2;
    std::uint32_t* strip = stripScratch(std::size_t(steps) * 2 * stripRows);
    forEachStripBlock(rowBegin, rowCount, [&](auto stripCount, int row, int rows, int offset) QUILLMOOR_TILE_DOTS {
        constexpr int S = decltype(stripCount)::value;
        Strips<S> block{strip, nullptr, nullptr, 0, 0, {}, {}};
        for (int s = 0; s < S; ++s) {
            const int first = row + s * stripRows;
            const int lanes = stripLanes(rows, s);
            block.lanes[s] = __mmask16((1u << lanes) - 1u);
            block.outputBias[s] = outputBiasOf(weight, first, block.lanes[s]);
            gatherStrip(weight.dense + std::size_t(first) * rowBytes, rowBytes, lanes, steps, strip + std::size_t(s) * stripRows,
                        S * stripRows);
        }
        if (weight.denseType == TensorDType::f16)
            halvesToBfloat16(strip, steps * S);
        runBlocks<S == 2 ? 8 : 16>(block, inputs, weight.columns, inputBegin, inputCount, out + offset, ldo);
    });
}

}  // namespace ModelRuntime::KernelsDetail
