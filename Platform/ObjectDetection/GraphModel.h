#pragma once

#include "Platform/ObjectDetection/GraphNode.h"
#include "Platform/ObjectDetection/GraphTensor.h"

#include <QHash>
#include <QString>

#include <vector>

namespace ObjectDetection {

// A TensorFlow.js graph model: the nodes of model.json and the constant tensors of its weight
// files, widened to float32. Loading checks the manifest against the weight files; whether the
// graph can run is the executor's check.
class GraphModel {
public:
    // The model file lists every node and weight of the graph: about 200 KB for the detector.
    // Files in the models folder are untrusted, and a larger one is refused before it is parsed.
    static constexpr qint64 maximumModelFileBytes = 8 * 1024 * 1024;
    // The weights widened to float32 take 8 MB for the detector. Each shape is bounded on its
    // own, so a short manifest could still list gigabytes in all; their total is checked against
    // this before any weight file is read.
    static constexpr qint64 maximumWeightBytes = 256 * 1024 * 1024;

    // Reads model.json and the weight files it names (beside it). Throws GraphModelError.
    static GraphModel load(const QString& modelFile);

    const std::vector<GraphNode>& nodes() const { return graphNodes; }
    // The node's index, or -1.
    int indexOf(const QString& name) const { return nodeIndex.value(name, -1); }
    // The weight of that name, or null.
    const GraphTensor* weight(const QString& name) const;

private:
    std::vector<GraphNode> graphNodes;
    QHash<QString, int> nodeIndex;
    QHash<QString, GraphTensor> weights;
};

}  // namespace ObjectDetection
