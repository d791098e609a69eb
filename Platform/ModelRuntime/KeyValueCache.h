#pragma once

#include "Platform/ModelRuntime/MatrixKernels.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ModelRuntime {

// How the cache stores keys and values: float32, or IEEE half (bits in a std::uint16_t).
enum class CachePrecision { float32, float16 };

QString rawValue(CachePrecision precision);
// The reference path keeps float32 so it stays comparable with a float32 implementation; the
// fast paths store halves, which halves the bytes every decode step reads.
CachePrecision cachePrecisionFor(KernelPath path);
std::size_t elementSize(CachePrecision precision);

// Keys and values of every layer for the positions seen so far, head-major: per layer and kv
// head one block of `capacity` positions of headDimension elements, so attention reads each
// head's keys as one contiguous stream.
class KeyValueCache {
public:
    KeyValueCache(int layers, int kvHeads, int headDimension, int expectedLength, CachePrecision precision);

    int length() const { return positions; }
    int capacity() const { return reserved; }
    int kvHeads() const { return headCount; }
    int headDimension() const { return dimension; }
    CachePrecision precision() const { return storage; }
    // Bytes one position takes over all layers, keys and values together.
    std::size_t bytesPerPosition() const;

    // Makes room for `totalPositions` positions, keeping what is stored.
    void reserve(int totalPositions);
    // Writes `count` positions starting at `position` into `layer`: rows of kvHeads *
    // headDimension floats (heads side by side), converted to the cache's precision. The
    // positions must be reserved.
    void store(int layer, int position, int count, const float* keyRows, const float* valueRows);
    // Starts fetching the lines a later store of one position writes: its key and value rows are
    // spread over every head's block, so the store would otherwise wait for each line in turn.
    void prefetchForStore(int layer, int position) const;
    // Marks `count` more positions as filled (after every layer stored them).
    void advance(int count) { positions += count; }

    // The block of kv head `head` in `layer`: position p's vector starts at element
    // p * headDimension. Element is float for float32 and std::uint16_t for float16.
    template <typename Element>
    const Element* keys(int layer, int head) const
    {
        return reinterpret_cast<const Element*>(keyBlocks[std::size_t(layer)].get()) + headOffset(head);
    }
    template <typename Element>
    const Element* values(int layer, int head) const
    {
        return reinterpret_cast<const Element*>(valueBlocks[std::size_t(layer)].get()) + headOffset(head);
    }

private:
    struct Release {
        void operator()(std::byte* bytes) const { std::free(bytes); }
    };
    using Blocks = std::unique_ptr<std::byte[], Release>;

    std::size_t headOffset(int head) const { return std::size_t(head) * std::size_t(reserved) * std::size_t(dimension); }
    Blocks allocate() const;
    // Where head `head`'s row for `position` starts in a layer's block.
    std::byte* rowAddress(std::byte* block, int head, int position) const;
    void storeRow(std::byte* block, int position, const float* row) const;

    int headCount;
    int dimension;
    CachePrecision storage;
    int positions = 0;
    int reserved = 0;
    std::vector<Blocks> keyBlocks;
    std::vector<Blocks> valueBlocks;
};

}  // namespace ModelRuntime
