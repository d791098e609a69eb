#pragma once

#include "Platform/Vision/ThermalState.h"
#include "Platform/Vision/VisionRequest.h"

#include <QImage>
#include <QRect>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <stop_token>

// One pixel's worth of bytes, in the image's own byte values.
struct AveragePixel {
    quint8 red = 0;
    quint8 green = 0;
    quint8 blue = 0;
    quint8 alpha = 0;

    bool operator==(const AveragePixel&) const = default;
};

// The on-device image analysis. Every operation may be called from several threads at once.
class VisionAnalyzer {
public:
    virtual ~VisionAnalyzer() = default;

    virtual ThermalState thermalState() const = 0;

    // Runs every request on the image (an upright Format_RGBA8888_Premultiplied bitmap).
    // Throws VisionAnalysisError when the call as a whole fails; requests that succeeded
    // still hold their results. A stop requested on the token ends the work early with
    // CancellationError.
    virtual void perform(const QImage& image, VisionRequestList& requests, std::stop_token stop = {}) const = 0;

    // The average of the pixels inside `extent`, a pixel rectangle whose origin is the
    // image's lower-left corner; no value when the rectangle holds no pixel of the image.
    virtual std::optional<AveragePixel> areaAverage(const QImage& image, const QRect& extent) const = 0;

    // The analysis of this machine, shared by the whole process.
    static std::shared_ptr<const VisionAnalyzer> system();
};
