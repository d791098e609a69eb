#pragma once

#include "Platform/ObjectDetection/ConvolutionOps.h"
#include "Platform/ObjectDetection/GraphModel.h"
#include "Platform/ObjectDetection/GraphTensor.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace ModelRuntime {
class ThreadPool;
}

namespace ObjectDetection {

// Runs the part of a graph model that its requested outputs depend on, on float32 NHWC
// tensors. Building the executor plans that part and refuses a graph it cannot run, naming
// the operation; running it needs no further checks of the graph. The buffers of every step are
// checked when planned if the graph declares its input's shape in full, else as it runs.
class GraphExecutor {
public:
    // Every buffer a step allocates (its output, a convolution's gathered receptive fields)
    // holds at most this many floats, a quarter of a gibibyte: 16 times the detector's largest
    // tensor and 37 times its largest gathering. A filter or a size of a few bytes in the model
    // file can otherwise ask for any amount of memory.
    static constexpr std::size_t maximumBufferElements = std::size_t(1) << 26;

    // Time and work spent in the convolutions of a run, for rate measurements.
    struct ConvolutionProfile {
        double seconds = 0;
        double multiplyAdds = 0;
    };

    // Throws GraphModelError.
    GraphExecutor(std::shared_ptr<const GraphModel> model, const QStringList& outputs);

    // The outputs, in the order asked for, for the graph's one input. Checks the stop before
    // every operation and throws CancellationError; throws GraphModelError for an input whose
    // shape the graph cannot take.
    std::vector<GraphTensor> run(const GraphTensor& input, ModelRuntime::ThreadPool& pool, const std::stop_token& stop = {},
                                 ConvolutionProfile* profile = nullptr) const;

    // The input's shape as the graph declares it; -1 marks a free dimension, and no dimensions
    // at all an input of any shape.
    const std::vector<int>& inputShape() const { return placeholderShape; }

private:
    enum class OpKind { convolution, depthwiseConvolution, add, multiply, activation, mean, resizeBilinear, concat };

    struct Step {
        OpKind kind = OpKind::activation;
        int node = -1;
        std::vector<int> inputs;  // node indices, identities resolved
        const GraphTensor* filter = nullptr;
        const GraphTensor* bias = nullptr;
        ConvolutionSettings convolution;
        Activation activation = Activation::none;
        std::vector<int> axes;
        bool keepDimensions = false;
        int height = 0, width = 0;
        bool alignCorners = false, halfPixelCenters = false;
        int axis = 0;
    };

    Step plan(int node) const;
    // The step's output shape for inputs of these shapes. Throws GraphModelError when the step
    // cannot take them or one of its buffers would pass the cap.
    std::vector<int> checkedShape(const Step& step, const std::vector<const std::vector<int>*>& inputShapes) const;
    int resolved(int node) const;
    const GraphTensor& constant(int node, const char* role) const;
    GraphTensor execute(const Step& step, const std::vector<const GraphTensor*>& inputs, ModelRuntime::ThreadPool& pool) const;
    // The step's output computed in the storage of an input no later step reads; none when no
    // input can take it.
    std::optional<GraphTensor> executeInPlace(const Step& step, const std::vector<const GraphTensor*>& inputs,
                                              std::vector<GraphTensor>& values, const std::vector<int>& left,
                                              ModelRuntime::ThreadPool& pool) const;

    std::shared_ptr<const GraphModel> model;
    std::vector<Step> steps;
    std::vector<int> outputNodes;
    int placeholder = -1;
    std::vector<int> placeholderShape;
    // The input's shape is declared in full, so every step's buffers were checked when planned.
    bool buffersChecked = false;
    // How many steps read each node's value, plus one for every output it is.
    std::vector<int> readers;
};

}  // namespace ObjectDetection
