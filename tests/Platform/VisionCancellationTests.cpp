#include "Support/VisionTestImages.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Vision/FaceDetector.h"
#include "Platform/Vision/LinuxVisionAnalyzer.h"
#include "Platform/Vision/TextLineRecognizer.h"

#include <QPainter>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include <time.h>

namespace {

// A frame of the largest size evidence gathering hands over, full of faces and text: the three
// people with their sign, tiled.
QImage busyFrame()
{
    const QImage tile = VisionTestImages::photographWithSign();
    if (tile.isNull())
        return {};
    QImage frame(1536, 1152, QImage::Format_RGB32);
    QPainter painter(&frame);
    for (int y = 0; y < frame.height(); y += tile.height())
        for (int x = 0; x < frame.width(); x += tile.width())
            painter.drawImage(x, y, tile);
    painter.end();
    return VisionTestImages::analysisForm(frame);
}

using Analysis = std::function<void(const QImage&, std::stop_token)>;

struct AnalysisCase {
    const char* name;
    Analysis run;
};

const AnalysisCase analyses[] = {
    {"text", [](const QImage& image, std::stop_token stop) { TextLineRecognizer::recognize(image, true, stop); }},
    {"faces", [](const QImage& image, std::stop_token stop) { FaceDetector::detect(image, stop); }},
    {"every request",
     [](const QImage& image, std::stop_token stop) {
         static const LinuxVisionAnalyzer analyzer;
         VisionRequestList requests;
         for (VisionRequestKind kind : {VisionRequestKind::imageClassification, VisionRequestKind::textRecognition,
                                        VisionRequestKind::animalRecognition, VisionRequestKind::faceRectangles,
                                        VisionRequestKind::attentionBasedSaliency})
             requests.append(VisionRequest::make(kind));
         analyzer.perform(image, requests, stop);
     }},
};

// The processor time of the whole process, which the machine's other load does not stretch;
// the analyses under test are all this process does.
double processorMs()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) * 1e3 + double(used.tv_nsec) / 1e6;
}

double processorMsOf(const std::function<void()>& work)
{
    const double start = processorMs();
    work();
    return processorMs() - start;
}

TEST(VisionCancellation, AStoppedTokenEndsEachAnalysisBeforeItStarts)
{
    const QImage frame = busyFrame();
    ASSERT_FALSE(frame.isNull());
    std::stop_source source;
    source.request_stop();
    for (const AnalysisCase& analysis : analyses)
        EXPECT_THROW(analysis.run(frame, source.get_token()), CancellationError) << analysis.name;
}

TEST(VisionCancellation, AStopMidwayEndsEachAnalysisLongBeforeItWouldHaveFinished)
{
    const QImage frame = busyFrame();
    ASSERT_FALSE(frame.isNull());
    for (const AnalysisCase& analysis : analyses) {
        analysis.run(frame, {});  // starts this thread's engines, which a running application has
        const double wholeMs = processorMsOf([&] { analysis.run(frame, {}); });

        std::stop_source source;
        const double stopAt = processorMs() + wholeMs / 10;
        std::jthread stopper([&] {
            while (processorMs() < stopAt && !source.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            source.request_stop();
        });
        bool cancelled = false;
        const double stoppedMs = processorMsOf([&] {
            try {
                analysis.run(frame, source.get_token());
            } catch (const CancellationError&) {
                cancelled = true;
            }
            // Work still going on beside this thread counts until it has ended.
            QThreadPool::globalInstance()->waitForDone();
        });
        EXPECT_TRUE(cancelled) << analysis.name;
        // Measured in processor time against the whole analysis of the same frame in the same
        // run: the stop came a tenth of the way in, and the work did not go on to the end.
        EXPECT_LT(stoppedMs, wholeMs * 0.9) << analysis.name << ": " << stoppedMs << " ms against " << wholeMs;
    }
}

}  // namespace
