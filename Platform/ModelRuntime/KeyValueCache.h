#pragma once

#include <cstddef>
#include <vector>

namespace ModelRuntime {

// Keys and values of every layer for the positions seen so far: one row of
// kvHeads * headDimension floats per position, appended as the sequence grows.
class KeyValueCache {
public:
    KeyValueCache(int layers, int rowWidth, int expectedLength);

    int length() const { return positions; }
    int rowWidth() const { return width; }
    // Makes room for `count` more positions and returns the rows they go to in `layer`.
    float* keysAt(int layer, int position) { return keys[std::size_t(layer)].data() + std::size_t(position) * width; }
    float* valuesAt(int layer, int position) { return values[std::size_t(layer)].data() + std::size_t(position) * width; }
    const float* keys0(int layer) const { return keys[std::size_t(layer)].data(); }
    const float* values0(int layer) const { return values[std::size_t(layer)].data(); }
    void reserve(int totalPositions);
    // Marks `count` more positions as filled (after every layer wrote them).
    void advance(int count) { positions += count; }

private:
    int width;
    int positions = 0;
    int capacity = 0;
    std::vector<std::vector<float>> keys;
    std::vector<std::vector<float>> values;
};

}  // namespace ModelRuntime
