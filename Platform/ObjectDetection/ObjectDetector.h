#pragma once

#include "Platform/ModelRuntime/ThreadPool.h"
#include "Platform/ObjectDetection/DetectedObject.h"
#include "Platform/ObjectDetection/GraphExecutor.h"

#include <QImage>
#include <QString>

#include <memory>
#include <stop_token>
#include <vector>

namespace ObjectDetection {

// The COCO object detector: a CenterNet on a MobileNetV3 backbone in TensorFlow.js graph form
// (centernet.json and its weight file). The image is stretched to the model's square input,
// the graph gives heat maps and box sizes, and their peaks become objects.
class ObjectDetector {
public:
    static constexpr int inputSize = 512;
    // The graph's own tail keeps its 100 best peaks; of those, objects that overlap a better
    // one by 0.4 or more are dropped, and at most 10 remain.
    static constexpr int peakCount = 100;
    static constexpr double overlapLimit = 0.4;
    static constexpr int maximumObjects = 10;
    // Only scores above this count. On Debian's charts, diagrams, screenshots and logos the model
    // finds traffic lights, sports balls and kites at up to 0.37, while the main subjects of
    // real photographs score 0.42 and more.
    static constexpr double minimumScore = 0.4;

    struct HeatMaps {
        GraphTensor classes;  // [1, 128, 128, 80], scores 0…1
        GraphTensor sizes;    // [1, 128, 128, 4], edge distances in input pixels
    };

    // Loads the model file and its weights; the products run on `threads` threads. Throws
    // GraphModelError.
    ObjectDetector(const QString& modelFile, int threads);

    // The objects in the image, best first. Throws CancellationError when stopped.
    std::vector<DetectedObject> detect(const QImage& image, const std::stop_token& stop = {}) const;

    // The steps of detect, for checks against a reference.
    // The model's input: the image's RGB values (0…255) resized bilinearly to 512 x 512.
    static GraphTensor inputTensor(const QImage& image);
    HeatMaps heatMaps(const GraphTensor& input, const std::stop_token& stop = {},
                      GraphExecutor::ConvolutionProfile* profile = nullptr) const;
    // Throws GraphModelError for maps of other shapes or of a class count other than COCO's.
    static std::vector<DetectedObject> decode(const HeatMaps& maps);

private:
    GraphExecutor executor;
    mutable ModelRuntime::ThreadPool pool;
};

}  // namespace ObjectDetection
