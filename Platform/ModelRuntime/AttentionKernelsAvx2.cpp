/*
 * Instantiates the shared single-query group kernel for AVX2. Avx2 supplies eight-lane float
 * vectors, F16C half-to-float loads, fused multiply-add and a horizontal sum, and the two exported
 * functions forward to GroupKernel<Avx2> for float and half caches. The target attribute compiles
 * only these functions for AVX2, FMA and F16C, so the rest of the program does not require those
 * instructions.
 */
#include "Platform/ModelRuntime/AttentionKernels.h"
#include "Platform/ModelRuntime/MatrixKernels.h"

#include <immintrin.h>

// This must be defined before AttentionKernelsVector.h is included, because every kernel there is
// tagged with it.
#define QUILLMOOR_ATTENTION_TARGET __attribute__((target("avx2,fma,f16c")))

namespace ModelRuntime::AttentionDetail {
namespace {

struct Avx2 {
    using Vector = __m256;
    static constexpr int lanes = 8;
    // The sixteen ymm registers. GroupKernel derives 16 / 2 / 4 = 2 heads per pass from this
    // value, and it rules out the eight-vector held-keys case.
    static constexpr int registers = 16;

    QUILLMOOR_ATTENTION_TARGET static inline Vector zero() { return _mm256_setzero_ps(); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector load(const float* values) { return _mm256_loadu_ps(values); }
    // Reads eight halves (16 bytes, unaligned) and widens them to eight floats.
    QUILLMOOR_ATTENTION_TARGET static inline Vector load(const std::uint16_t* halves)
    {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves)));
    }
    QUILLMOOR_ATTENTION_TARGET static inline Vector broadcast(float value) { return _mm256_set1_ps(value); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector multiply(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector fma(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
    QUILLMOOR_ATTENTION_TARGET static inline float sum(Vector v)
    {
        // Adds the high 128-bit half onto the low half, then the high pair onto the low pair, then
        // lane 1 onto lane 0, leaving the total of all eight lanes in lane 0.
        __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        half = _mm_add_ps(half, _mm_movehl_ps(half, half));
        half = _mm_add_ss(half, _mm_movehdup_ps(half));
        return _mm_cvtss_f32(half);
    }
    QUILLMOOR_ATTENTION_TARGET static inline void store(float* out, Vector v) { _mm256_storeu_ps(out, v); }

    static void softmax(float* values, int count) { KernelsDetail::softmaxAvx2(values, count); }
};

}  // namespace
}  // namespace ModelRuntime::AttentionDetail

#include "Platform/ModelRuntime/AttentionKernelsVector.h"

namespace ModelRuntime::AttentionDetail {

void attendGroupAvx2(const GroupQuery& job, const float* keys, const float* values)
{
    GroupKernel<Avx2>::attend(job, keys, values);
}

void attendGroupAvx2(const GroupQuery& job, const std::uint16_t* keys, const std::uint16_t* values)
{
    GroupKernel<Avx2>::attend(job, keys, values);
}

}  // namespace ModelRuntime::AttentionDetail
