#pragma once

#include "Platform/Vision/VisionObservations.h"

#include <QList>

#include <optional>

enum class VisionRequestKind {
    imageClassification,
    textRecognition,
    animalRecognition,
    faceRectangles,
    attentionBasedSaliency,
};

// One analysis to run on an image. Performing it fills `results`; a request that failed,
// or was never performed, has none.
struct VisionRequest {
    VisionRequestKind kind = VisionRequestKind::imageClassification;
    // Text recognition only: let the recogniser's dictionary correct its readings.
    // Recognition always runs at the recogniser's accurate level.
    bool usesLanguageCorrection = false;
    std::optional<VisionObservations> results;

    static VisionRequest make(VisionRequestKind kind) { return VisionRequest{kind, false, std::nullopt}; }
};

using VisionRequestList = QList<VisionRequest>;
