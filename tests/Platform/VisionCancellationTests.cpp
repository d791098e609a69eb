#include "Support/VisionTestImages.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Vision/FaceDetector.h"
#include "Platform/Vision/LinuxVisionAnalyzer.h"
#include "Platform/Vision/TextLineRecognizer.h"

#include <QPainter>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

// One analysis stopped once it has used `stopAfterMs` of processor time. The stop comes from
// another thread, which a busy machine may wake late, so the moment it landed is measured too.
struct StoppedRun {
    bool cancelled = false;
    std::optional<double> stoppedAtMs;  // processor time from the start to the stop; none when the run ended first
    double endedAtMs = 0;               // processor time from the start to the end of all its work
};

StoppedRun runStopped(const AnalysisCase& analysis, const QImage& frame, double stopAfterMs)
{
    StoppedRun run;
    std::stop_source source;
    std::atomic<bool> ended{false};
    std::atomic<double> stoppedAt{-1};
    const double start = processorMs();
    std::jthread stopper([&] {
        while (processorMs() < start + stopAfterMs && !ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended)
            return;
        source.request_stop();
        // Read after the stop: work counted as coming after it can only be less than it was.
        stoppedAt = processorMs() - start;
    });
    try {
        analysis.run(frame, source.get_token());
    } catch (const CancellationError&) {
        run.cancelled = true;
    }
    // Work still going on beside this thread counts until it has ended.
    QThreadPool::globalInstance()->waitForDone();
    ended = true;
    stopper.join();
    run.endedAtMs = processorMs() - start;
    if (stoppedAt >= 0)
        run.stoppedAtMs = stoppedAt.load();
    return run;
}

TEST(VisionCancellation, AStopMidwayEndsEachAnalysisLongBeforeItWouldHaveFinished)
{
    const QImage frame = busyFrame();
    ASSERT_FALSE(frame.isNull());
    for (const AnalysisCase& analysis : analyses) {
        analysis.run(frame, {});  // starts this thread's engines, which a running application has

        // The stop is asked for a tenth of the way into the whole analysis. The whole is measured
        // just before and just after the stopped run and averaged, so a change in the machine's
        // load between the runs weighs little. A busy machine may also wake the stopping thread
        // so late that the stop lands near the end or after it, which shows nothing about the
        // analysis: such a run is made again. A stop that landed within the first quarter of the
        // work must spare most of the work still to do.
        double wholeMs = 0;
        std::optional<StoppedRun> measured;
        for (int attempt = 0; attempt < 8 && !measured; ++attempt) {
            const double beforeMs = processorMsOf([&] { analysis.run(frame, {}); });
            const StoppedRun run = runStopped(analysis, frame, beforeMs / 10);
            const double afterMs = processorMsOf([&] { analysis.run(frame, {}); });
            wholeMs = (beforeMs + afterMs) / 2;
            if (run.stoppedAtMs && *run.stoppedAtMs <= wholeMs / 4)
                measured = run;
        }
        ASSERT_TRUE(measured) << analysis.name << ": no stop landed within the first quarter of the work";
        EXPECT_TRUE(measured->cancelled) << analysis.name;
        const double remainingMs = wholeMs - *measured->stoppedAtMs;
        const double afterStopMs = measured->endedAtMs - *measured->stoppedAtMs;
        EXPECT_LT(afterStopMs, remainingMs * 0.8) << analysis.name << ": " << afterStopMs << " ms after the stop, of "
                                                  << remainingMs << " ms left of " << wholeMs << " ms";
    }
}

}  // namespace
