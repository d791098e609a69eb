#pragma once

// Requests the cache line holding `address` ahead of its use. An empty volatile instruction
// rather than __builtin_prefetch: GCC deletes loops and inlined helpers whose only effect is
// that builtin, and the products then wait on memory for every row block.
inline void prefetchCacheLine(const void* address)
{
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
}
