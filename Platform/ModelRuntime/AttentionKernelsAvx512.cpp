/*
 * Instantiates the shared single-query group kernel for AVX-512. Avx512 supplies sixteen-lane
 * float vectors, half-to-float loads, fused multiply-add and a reducing sum, and the two exported
 * functions forward to GroupKernel<Avx512> for float and half caches. The target attribute applies
 * only to these functions, so only they use the wider instructions.
 */
#include "Platform/ModelRuntime/AttentionKernels.h"

// GCC 12 reports the deliberately undefined registers inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

// The AVX2, FMA and F16C features are listed as well, so that instructions from those sets used in
// the shared header also compile under this target.
#define QUILLMOOR_ATTENTION_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

namespace ModelRuntime::AttentionDetail {
namespace {

struct Avx512 {
    using Vector = __m512;
    static constexpr int lanes = 16;
    // With 32 zmm registers GroupKernel gets 32 / 2 / 4 = 4 heads per pass. The count also enables
    // holding eight key vectors, which covers d = 128.
    static constexpr int registers = 32;

    QUILLMOOR_ATTENTION_TARGET static inline Vector zero() { return _mm512_setzero_ps(); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector load(const float* values) { return _mm512_loadu_ps(values); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector load(const std::uint16_t* halves)
    {
        // Reads sixteen halves (32 bytes, unaligned) and widens them to sixteen floats.
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(halves)));
    }
    QUILLMOOR_ATTENTION_TARGET static inline Vector broadcast(float value) { return _mm512_set1_ps(value); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector multiply(Vector a, Vector b) { return _mm512_mul_ps(a, b); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector fma(Vector a, Vector b, Vector c) { return _mm512_fmadd_ps(a, b, c); }
    // Reduces all sixteen lanes to one float.
    QUILLMOOR_ATTENTION_TARGET static inline float sum(Vector v) { return _mm512_reduce_add_ps(v); }
    QUILLMOOR_ATTENTION_TARGET static inline void store(float* out, Vector v) { _mm512_storeu_ps(out, v); }
    static void softmax(float* values, int count) { KernelsDetail::softmaxAvx512(values, count); }
};

}  // namespace
}  // namespace ModelRuntime::AttentionDetail

#include "Platform/ModelRuntime/AttentionKernelsVector.h"

namespace ModelRuntime::AttentionDetail {

void attendGroupAvx512(const GroupQuery& job, const float* keys, const float* values)
{
    GroupKernel<Avx512>::attend(job, keys, values);
}

void attendGroupAvx512(const GroupQuery& job, const std::uint16_t* keys, const std::uint16_t* values)
{
    GroupKernel<Avx512>::attend(job, keys, values);
}

}  // namespace ModelRuntime::AttentionDetail
