#pragma once

// Single-query attention over one kv group, written once for any vector width. Included by the
// per-instruction-set files after they define QUILLMOOR_ATTENTION_TARGET (their target
// attribute) and their `Isa` (vector type, lanes, registers, loads of floats and halves,
// fused multiply-add, sum, softmax). Everything here has internal linkage, so no instantiation
// built for one processor is shared with code built for another.

#include "Platform/ModelRuntime/AttentionKernels.h"

#include <cstddef>
#include <cstdint>

namespace ModelRuntime::AttentionDetail {
namespace {

template <typename Isa>
struct GroupKernel {
    using Vector = typename Isa::Vector;
    static constexpr int lanes = Isa::lanes;
    // Output accumulators one pass keeps in registers (heads x vectors), leaving room for the
    // value vectors themselves.
    static constexpr int vectorsPerPass = 4;
    static constexpr int headsPerPass = Isa::registers / 2 / vectorsPerPass;

    // scores[g][k] = q_g . key_k * scale, the key's vectors held in registers across the group
    // when `Vectors` (the head dimension in vectors) is known.
    template <int Vectors, typename Element>
    QUILLMOOR_ATTENTION_TARGET static void scoreHeldKeys(const GroupQuery& job, const Element* keys)
    {
        const int d = Vectors * lanes;
        for (int k = 0; k < job.keyCount; ++k) {
            const Element* key = keys + std::size_t(k) * d;
            Vector row[Vectors];
#pragma GCC unroll 16
            for (int c = 0; c < Vectors; ++c)
                row[c] = Isa::load(key + c * lanes);
            for (int g = 0; g < job.groupSize; ++g) {
                const float* q = job.queries + std::size_t(g) * d;
                Vector sum = Isa::multiply(Isa::load(q), row[0]);
#pragma GCC unroll 16
                for (int c = 1; c < Vectors; ++c)
                    sum = Isa::fma(Isa::load(q + c * lanes), row[c], sum);
                job.scores[std::size_t(g) * job.keyCount + k] = Isa::sum(sum) * job.scale;
            }
        }
    }

    template <typename Element>
    QUILLMOOR_ATTENTION_TARGET static void scoreKeys(const GroupQuery& job, const Element* keys)
    {
        const int d = job.headDimension;
        if (d == 4 * lanes)
            return scoreHeldKeys<4>(job, keys);
        if (d == 8 * lanes && Isa::registers >= 32)
            return scoreHeldKeys<8>(job, keys);
        // Four keys at a time: four independent sums keep the multiply-adds from waiting on
        // each other, which one sum per key did for the whole head dimension.
        int k = 0;
        for (; k + 4 <= job.keyCount; k += 4) {
            const Element* key = keys + std::size_t(k) * d;
            for (int g = 0; g < job.groupSize; ++g) {
                const float* q = job.queries + std::size_t(g) * d;
                Vector sums[4] = {Isa::zero(), Isa::zero(), Isa::zero(), Isa::zero()};
                for (int i = 0; i < d; i += lanes) {
                    const Vector query = Isa::load(q + i);
#pragma GCC unroll 4
                    for (int j = 0; j < 4; ++j)
                        sums[j] = Isa::fma(query, Isa::load(key + std::size_t(j) * d + i), sums[j]);
                }
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j)
                    job.scores[std::size_t(g) * job.keyCount + k + j] = Isa::sum(sums[j]) * job.scale;
            }
        }
        for (; k < job.keyCount; ++k) {
            const Element* key = keys + std::size_t(k) * d;
            for (int g = 0; g < job.groupSize; ++g) {
                const float* q = job.queries + std::size_t(g) * d;
                Vector sum = Isa::zero();
                for (int i = 0; i < d; i += lanes)
                    sum = Isa::fma(Isa::load(q + i), Isa::load(key + i), sum);
                job.scores[std::size_t(g) * job.keyCount + k] = Isa::sum(sum) * job.scale;
            }
        }
    }

    // out[firstHead + h][firstLane ...] = sum_k scores[firstHead + h][k] * value_k[firstLane ...]
    // for `Heads` heads and `Vectors` vectors of the head dimension.
    template <int Heads, int Vectors, typename Element>
    QUILLMOOR_ATTENTION_TARGET static void accumulatePass(const GroupQuery& job, const Element* values, int firstHead, int firstLane)
    {
        const int d = job.headDimension;
        Vector sums[Heads][Vectors];
#pragma GCC unroll 16
        for (int h = 0; h < Heads; ++h)
#pragma GCC unroll 16
            for (int c = 0; c < Vectors; ++c)
                sums[h][c] = Isa::zero();
        const float* scores = job.scores + std::size_t(firstHead) * job.keyCount;
        for (int k = 0; k < job.keyCount; ++k) {
            const Element* value = values + std::size_t(k) * d + firstLane;
            Vector row[Vectors];
#pragma GCC unroll 16
            for (int c = 0; c < Vectors; ++c)
                row[c] = Isa::load(value + c * lanes);
#pragma GCC unroll 16
            for (int h = 0; h < Heads; ++h) {
                const Vector weight = Isa::broadcast(scores[std::size_t(h) * job.keyCount + k]);
#pragma GCC unroll 16
                for (int c = 0; c < Vectors; ++c)
                    sums[h][c] = Isa::fma(weight, row[c], sums[h][c]);
            }
        }
#pragma GCC unroll 16
        for (int h = 0; h < Heads; ++h)
#pragma GCC unroll 16
            for (int c = 0; c < Vectors; ++c)
                Isa::store(job.out + std::size_t(firstHead + h) * d + firstLane + c * lanes, sums[h][c]);
    }

    template <int Vectors, typename Element>
    QUILLMOOR_ATTENTION_TARGET static void accumulateHeads(const GroupQuery& job, const Element* values, int firstHead, int heads, int firstLane)
    {
        static_assert(headsPerPass >= 1 && headsPerPass <= 4);
        switch (heads) {
        case 1:
            return accumulatePass<1, Vectors>(job, values, firstHead, firstLane);
        case 2:
            return accumulatePass<2, Vectors>(job, values, firstHead, firstLane);
        case 3:
            return accumulatePass<3, Vectors>(job, values, firstHead, firstLane);
        default:
            return accumulatePass<4, Vectors>(job, values, firstHead, firstLane);
        }
    }

    template <typename Element>
    QUILLMOOR_ATTENTION_TARGET static void accumulateValues(const GroupQuery& job, const Element* values)
    {
        const int d = job.headDimension;
        for (int firstHead = 0; firstHead < job.groupSize; firstHead += headsPerPass) {
            const int heads = job.groupSize - firstHead < headsPerPass ? job.groupSize - firstHead : headsPerPass;
            // A lone head of eight vectors fits the registers whole: one pass reads each value
            // row once, front to back, instead of every row's halves in two strided passes.
            if (heads == 1 && d == 8 * lanes && Isa::registers >= 16) {
                accumulatePass<1, 8>(job, values, firstHead, 0);
                continue;
            }
            int lane = 0;
            for (; lane + vectorsPerPass * lanes <= d; lane += vectorsPerPass * lanes)
                accumulateHeads<vectorsPerPass>(job, values, firstHead, heads, lane);
            for (; lane < d; lane += lanes)
                accumulateHeads<1>(job, values, firstHead, heads, lane);
        }
    }

    template <typename Element>
    QUILLMOOR_ATTENTION_TARGET static void attend(const GroupQuery& job, const Element* keys, const Element* values)
    {
        scoreKeys(job, keys);
        for (int g = 0; g < job.groupSize; ++g)
            Isa::softmax(job.scores + std::size_t(g) * job.keyCount, job.keyCount);
        accumulateValues(job, values);
    }
};

}  // namespace
}  // namespace ModelRuntime::AttentionDetail
