#pragma once

#include "Platform/Vision/VisionAnalyzer.h"

#include <QThreadPool>

// The image analysis on Linux: Tesseract for text lines, dlib for frontal faces,
// spectral-residual saliency on OpenCV, the thermal state from the kernel's thermal zones.
// No trained image classifier or animal detector is available here, so those requests
// succeed with no observations.
class LinuxVisionAnalyzer final : public VisionAnalyzer {
public:
    LinuxVisionAnalyzer();

    ThermalState thermalState() const override;
    void perform(const QImage& image, VisionRequestList& requests, std::stop_token stop = {}) const override;
    std::optional<AveragePixel> areaAverage(const QImage& image, const QRect& extent) const override;

private:
    // Text recognition takes longest; the other requests run beside it on these threads.
    mutable QThreadPool companions;
};
