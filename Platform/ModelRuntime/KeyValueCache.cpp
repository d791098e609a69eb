#include "Platform/ModelRuntime/KeyValueCache.h"

#include <algorithm>

namespace ModelRuntime {

KeyValueCache::KeyValueCache(int layers, int rowWidth, int expectedLength)
    : width(rowWidth), keys(std::size_t(layers)), values(std::size_t(layers))
{
    reserve(expectedLength);
}

void KeyValueCache::reserve(int totalPositions)
{
    if (totalPositions <= capacity)
        return;
    // Grow geometrically so a long answer does not copy the cache at every step.
    capacity = std::max(totalPositions, capacity + capacity / 2);
    for (auto& layer : keys)
        layer.resize(std::size_t(capacity) * width);
    for (auto& layer : values)
        layer.resize(std::size_t(capacity) * width);
}

}  // namespace ModelRuntime
