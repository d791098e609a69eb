#include "Platform/Vision/LinuxVisionAnalyzer.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Vision/AreaAverage.h"
#include "Platform/Vision/FaceDetector.h"
#include "Platform/Vision/OpaqueImage.h"
#include "Platform/Vision/SpectralResidualSaliency.h"
#include "Platform/Vision/TextLineRecognizer.h"
#include "Platform/Vision/ThermalZones.h"
#include "Platform/Vision/VisionAnalysisError.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <vector>

namespace {

VisionObservations analyze(const QImage& image, const VisionRequest& request, const std::stop_token& stop)
{
    throwIfCancelled(stop);
    VisionObservations observations;
    switch (request.kind) {
    case VisionRequestKind::imageClassification:
    case VisionRequestKind::animalRecognition:
        break;
    case VisionRequestKind::textRecognition:
        observations.text = TextLineRecognizer::recognize(image, request.usesLanguageCorrection, stop);
        break;
    case VisionRequestKind::faceRectangles:
        observations.faces = FaceDetector::detect(image, stop);
        break;
    case VisionRequestKind::attentionBasedSaliency:
        observations.saliency = {SpectralResidualSaliency::analyze(image)};
        break;
    }
    return observations;
}

}

LinuxVisionAnalyzer::LinuxVisionAnalyzer()
{
    // Kept threads keep their face detectors.
    companions.setExpiryTimeout(-1);
}

ThermalState LinuxVisionAnalyzer::thermalState() const
{
    return ThermalZones::currentState();
}

void LinuxVisionAnalyzer::perform(const QImage& image, VisionRequestList& requests, std::stop_token stop) const
{
    if (image.isNull())
        throw VisionAnalysisError("There is no image to analyse");
    const QImage opaque = OpaqueImage::rgb(image);
    std::vector<std::exception_ptr> failures(static_cast<size_t>(requests.size()));
    // Detached here, once, so that both threads write into the same storage.
    VisionRequest* const request = requests.data();
    const auto run = [&](qsizetype index) {
        try {
            request[index].results = analyze(opaque, request[index], stop);
        } catch (...) {
            request[index].results.reset();
            failures[static_cast<size_t>(index)] = std::current_exception();
        }
    };

    // Text recognition stays on this thread, whose recogniser is already started.
    QList<qsizetype> besides;
    QList<qsizetype> here;
    for (qsizetype index = 0; index < requests.size(); ++index)
        (request[index].kind == VisionRequestKind::textRecognition ? here : besides).append(index);
    QFuture<void> companion;
    if (!here.isEmpty() && !besides.isEmpty())
        companion = QtConcurrent::run(&companions, [&] {
            for (const qsizetype index : besides)
                run(index);
        });
    else
        here += besides;
    for (const qsizetype index : here)
        run(index);
    companion.waitForFinished();
    // A stopped call is cancelled as a whole, whichever requests it reached.
    throwIfCancelled(stop);

    for (const std::exception_ptr& failure : failures) {
        if (!failure)
            continue;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            throw VisionAnalysisError(error.what());
        } catch (...) {
            throw VisionAnalysisError("An image analysis failed");
        }
    }
}

std::optional<AveragePixel> LinuxVisionAnalyzer::areaAverage(const QImage& image, const QRect& extent) const
{
    return AreaAverage::measure(image, extent);
}

std::shared_ptr<const VisionAnalyzer> VisionAnalyzer::system()
{
    static const std::shared_ptr<const VisionAnalyzer> analyzer = std::make_shared<LinuxVisionAnalyzer>();
    return analyzer;
}
