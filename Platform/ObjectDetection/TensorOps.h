#pragma once

#include "Platform/ObjectDetection/GraphTensor.h"

#include <cstddef>
#include <vector>

namespace ModelRuntime {
class ThreadPool;
}

namespace ObjectDetection {

// The activation an operation applies to its output (fused or on its own).
enum class Activation { none, relu, relu6, sigmoid };

enum class BinaryOperation { add, multiply };

// The element-wise and shape operations of the graph executor, with TensorFlow's semantics.
// Shapes that do not fit throw std::invalid_argument; the executor names the node. Each
// operation's output shape is also had on its own, from the inputs' shapes, for planning.
namespace TensorOps {

void activate(float* values, std::size_t count, Activation activation);
void activate(GraphTensor& tensor, Activation activation, ModelRuntime::ThreadPool& pool);

// a op b with NumPy broadcasting (a dimension of 1, or a missing leading one, repeats).
GraphTensor binary(const GraphTensor& a, const GraphTensor& b, BinaryOperation operation, ModelRuntime::ThreadPool& pool);
std::vector<int> broadcastShape(const std::vector<int>& a, const std::vector<int>& b);
// target = target op other, when the result has target's shape; false (and nothing done) when not.
bool binaryInPlace(GraphTensor& target, const GraphTensor& other, BinaryOperation operation, ModelRuntime::ThreadPool& pool);

// The mean over the given axes (negative counts from the end); reduced axes stay as 1 with
// keepDimensions, else they are dropped.
GraphTensor mean(const GraphTensor& input, std::vector<int> axes, bool keepDimensions);
std::vector<int> meanShape(const std::vector<int>& input, const std::vector<int>& axes, bool keepDimensions);

// Where bilinear resizing samples one axis: for each output position the two source positions
// around it and the weight of the second. Without alignCorners the scale is in / out, else
// (in - 1) / (out - 1); with halfPixelCenters a pixel is sampled at its centre
// (x + 0.5) * scale - 0.5, else at its corner x * scale.
struct BilinearSample {
    int low = 0;
    int high = 0;
    float fraction = 0;
};
std::vector<BilinearSample> bilinearSamples(int inputSize, int outputSize, bool alignCorners, bool halfPixelCenters);

// Bilinear resizing of one image of interleaved channels (rows `rowStride` elements apart) into
// a packed float image of rows.size() x columns.size() pixels.
template <typename Element>
void resizeBilinear(const Element* image, std::size_t rowStride, int channels, const std::vector<BilinearSample>& rows,
                    const std::vector<BilinearSample>& columns, float* target)
{
    const std::size_t step = std::size_t(channels);
    for (const BilinearSample& row : rows) {
        const Element* top = image + std::size_t(row.low) * rowStride;
        const Element* bottom = image + std::size_t(row.high) * rowStride;
        for (const BilinearSample& column : columns) {
            const Element* topLeft = top + std::size_t(column.low) * step;
            const Element* topRight = top + std::size_t(column.high) * step;
            const Element* bottomLeft = bottom + std::size_t(column.low) * step;
            const Element* bottomRight = bottom + std::size_t(column.high) * step;
            for (std::size_t c = 0; c < step; ++c) {
                const float upper = float(topLeft[c]) + (float(topRight[c]) - float(topLeft[c])) * column.fraction;
                const float lower = float(bottomLeft[c]) + (float(bottomRight[c]) - float(bottomLeft[c])) * column.fraction;
                target[c] = upper + (lower - upper) * row.fraction;
            }
            target += step;
        }
    }
}

// Bilinear resizing of an NHWC tensor to height x width.
GraphTensor resizeBilinear(const GraphTensor& input, int height, int width, bool alignCorners, bool halfPixelCenters);
std::vector<int> resizeShape(const std::vector<int>& input, int height, int width);

// The tensors joined along the axis (negative counts from the end); every other dimension equal.
GraphTensor concat(const std::vector<const GraphTensor*>& inputs, int axis);
std::vector<int> concatShape(const std::vector<const std::vector<int>*>& inputs, int axis);

}  // namespace TensorOps
}  // namespace ObjectDetection
