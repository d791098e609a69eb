#include "Platform/ModelRuntime/AttentionKernels.h"

#include <immintrin.h>

#include <limits>

#define QUILLMOOR_ATTENTION_TARGET __attribute__((target("avx2,fma,f16c")))

// glibc's vector maths (libmvec), AVX2 variant: within a few ulp of the scalar expf.
extern "C" __m256 _ZGVdN8v_expf(__m256);

namespace ModelRuntime::AttentionDetail {
namespace {

struct Avx2 {
    using Vector = __m256;
    static constexpr int lanes = 8;
    static constexpr int registers = 16;

    QUILLMOOR_ATTENTION_TARGET static inline Vector zero() { return _mm256_setzero_ps(); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector load(const float* values) { return _mm256_loadu_ps(values); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector load(const std::uint16_t* halves)
    {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves)));
    }
    QUILLMOOR_ATTENTION_TARGET static inline Vector broadcast(float value) { return _mm256_set1_ps(value); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector multiply(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
    QUILLMOOR_ATTENTION_TARGET static inline Vector fma(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
    QUILLMOOR_ATTENTION_TARGET static inline float sum(Vector v)
    {
        __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        half = _mm_add_ps(half, _mm_movehl_ps(half, half));
        half = _mm_add_ss(half, _mm_movehdup_ps(half));
        return _mm_cvtss_f32(half);
    }
    QUILLMOOR_ATTENTION_TARGET static inline void store(float* out, Vector v) { _mm256_storeu_ps(out, v); }

    QUILLMOOR_ATTENTION_TARGET static inline float largest(Vector v)
    {
        __m128 half = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        half = _mm_max_ps(half, _mm_movehl_ps(half, half));
        half = _mm_max_ss(half, _mm_movehdup_ps(half));
        return _mm_cvtss_f32(half);
    }

    // TransformerOps::softmax on eight lanes; the tail runs on the scalar exp.
    QUILLMOOR_ATTENTION_TARGET static void softmax(float* values, int count)
    {
        const int whole = count / lanes * lanes;
        __m256 top = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
        for (int i = 0; i < whole; i += lanes)
            top = _mm256_max_ps(top, _mm256_loadu_ps(values + i));
        float peak = largest(top);
        for (int i = whole; i < count; ++i)
            peak = values[i] > peak ? values[i] : peak;
        const __m256 shift = _mm256_set1_ps(peak);
        __m256 total = _mm256_setzero_ps();
        for (int i = 0; i < whole; i += lanes) {
            const __m256 e = _ZGVdN8v_expf(_mm256_sub_ps(_mm256_loadu_ps(values + i), shift));
            total = _mm256_add_ps(total, e);
            _mm256_storeu_ps(values + i, e);
        }
        float tail = 0.0f;
        for (int i = whole; i < count; ++i) {
            values[i] = __builtin_expf(values[i] - peak);
            tail += values[i];
        }
        const __m256 inverse = _mm256_set1_ps(1.0f / (sum(total) + tail));
        for (int i = 0; i < whole; i += lanes)
            _mm256_storeu_ps(values + i, _mm256_mul_ps(inverse, _mm256_loadu_ps(values + i)));
        for (int i = whole; i < count; ++i)
            values[i] *= _mm256_cvtss_f32(inverse);
    }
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
