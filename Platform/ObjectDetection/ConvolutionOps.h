#pragma once

#include "Platform/ObjectDetection/GraphTensor.h"
#include "Platform/ObjectDetection/TensorOps.h"

namespace ModelRuntime {
class ThreadPool;
}

namespace ObjectDetection {

enum class Padding { same, valid };

struct ConvolutionSettings {
    int strideY = 1;
    int strideX = 1;
    Padding padding = Padding::same;
    Activation activation = Activation::none;
};

// The output size and the padding before the first input of one spatial axis, as TensorFlow
// computes them: SAME pads to ceil(in / stride) outputs with the odd pixel after, VALID not at all.
struct ConvolutionWindow {
    int outputSize = 0;
    int padBefore = 0;

    static ConvolutionWindow of(int inputSize, int kernelSize, int stride, Padding padding);
};

// Convolutions of NHWC tensors, each output plus an optional bias and then the activation.
// Shapes that do not fit throw std::invalid_argument.
namespace ConvolutionOps {

// filter [kh, kw, in, out]. Pointwise filters multiply the input rows straight away; larger
// ones gather each output's receptive field first. The products run on OpenBLAS over the pool.
GraphTensor convolution(const GraphTensor& input, const GraphTensor& filter, const GraphTensor* bias,
                        const ConvolutionSettings& settings, ModelRuntime::ThreadPool& pool);

// filter [kh, kw, in, multiplier]; output channel c * multiplier + m filters input channel c.
GraphTensor depthwiseConvolution(const GraphTensor& input, const GraphTensor& filter, const GraphTensor* bias,
                                 const ConvolutionSettings& settings, ModelRuntime::ThreadPool& pool);

// The output shape of a convolution of an input of that shape, and how many values gathering
// the receptive fields of all its outputs takes: none for a depthwise or pointwise filter, which
// read the input where it lies. The gathering is done a part at a time, so this bounds it.
struct ConvolutionShape {
    std::vector<int> output;
    std::size_t gatheredValues = 0;
};
ConvolutionShape shapeOf(const std::vector<int>& input, const GraphTensor& filter, const GraphTensor* bias,
                         const ConvolutionSettings& settings, bool depthwise);

// Multiply-adds of a convolution of these shapes, for rate measurements.
double multiplyAdds(const GraphTensor& input, const GraphTensor& filter, const ConvolutionSettings& settings, bool depthwise);

}  // namespace ConvolutionOps
}  // namespace ObjectDetection
