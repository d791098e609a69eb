#pragma once

#include "Platform/ModelRuntime/LinearWeight.h"

namespace ModelRuntime {

// Requests the cache line holding `address` ahead of its use. An empty volatile instruction
// rather than __builtin_prefetch: GCC deletes loops and inlined helpers whose only effect is
// that builtin, and the products then wait on memory for every row block.
inline void prefetchCacheLine(const void* address)
{
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
}

// Fetches the half-precision scales and biases of `count` rows from `row`: separate tensors, so
// no stream the hardware prefetchers follow alongside the packed weights.
inline void prefetchRowScales(const LinearWeight& weight, int row, int count)
{
    const std::size_t scaleBytes = std::size_t(weight.groupsPerRow()) * 2;
    for (std::size_t offset = 0; offset < std::size_t(count) * scaleBytes; offset += 64) {
        prefetchCacheLine(weight.scales + std::size_t(row) * scaleBytes + offset);
        prefetchCacheLine(weight.biases + std::size_t(row) * scaleBytes + offset);
    }
}

}  // namespace ModelRuntime
