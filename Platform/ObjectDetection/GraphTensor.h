#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ObjectDetection {

// Leaves new elements unset, so that an operation's output is not cleared before it writes
// every element of it.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

using TensorValues = std::vector<float, UninitializedAllocator<float>>;

// A dense row-major tensor of 32-bit floats; image tensors are NHWC. Integer constants of a
// graph (axes, sizes) are held as floats too: they are small enough to stay exact.
struct GraphTensor {
    // Model files are untrusted, so shapes are bounded. A weight's dimension stays within the
    // integers a float holds exactly. A tensor holds at most a gibibyte of floats: 64 times the
    // detector's largest (4,194,304 values), and below INT_MAX, so that element counts fit an int.
    static constexpr int maximumDimension = 1 << 24;
    static constexpr std::size_t maximumElements = std::size_t(1) << 28;

    std::vector<int> shape;
    TensorValues values;

    GraphTensor() = default;
    // Zero-filled.
    explicit GraphTensor(std::vector<int> shape);
    GraphTensor(std::vector<int> shape, const std::vector<float>& values);
    // For outputs that are written in full.
    static GraphTensor uninitialized(std::vector<int> shape);

    // Throws std::invalid_argument for a negative dimension or more than maximumElements.
    static std::size_t elementCount(const std::vector<int>& shape);
    // The same count without throwing: none where elementCount throws.
    static std::optional<std::size_t> checkedElementCount(const std::vector<int>& shape);
    std::size_t size() const { return values.size(); }
    int rank() const { return int(shape.size()); }
    float* data() { return values.data(); }
    const float* data() const { return values.data(); }
};

}  // namespace ObjectDetection
