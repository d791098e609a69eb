/*
 * Checks that cancellation reaches into the describe pipeline. A token stopped before the call
 * makes ImageNormalizer::normalize throw CancellationError for a file URL, encoded bytes and an
 * in-memory image alike, while an empty token lets the same sources decode. A counting wrapper
 * around the system analyzer then shows, for a 24-megapixel JPEG, that a stop issued once analysis
 * is under way ends describeFile within a tenth of an uncancelled run's time, and that the
 * analysis in flight ends by cancellation instead of finishing.
 */
#include "Support/AwaitOutcome.h"
#include "Support/VisionTestImages.h"

#include "BrisfellCore/Cancellable.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "BrisfellCore/PipelineFactory.h"
#include "BrisfellCore/VisionRecon.h"
#include "Platform/Foundation/CancellationError.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stop_token>

namespace {

TEST(CancelledNormalize, AStoppedTokenEndsEverySourceKind)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("flat.png"));
    ASSERT_TRUE(image.save(path));

    // The stop is requested before any call, so each normalize sees a token that is already
    // stopped on entry.
    std::stop_source source;
    source.request_stop();
    const ImageNormalizer::Source sources[] = {ImageNormalizer::Source::url(QUrl::fromLocalFile(path)),
                                               ImageNormalizer::Source::data(png),
                                               ImageNormalizer::Source::cgImage(image)};
    for (const ImageNormalizer::Source& kind : sources) {
        EXPECT_THROW(ImageNormalizer::normalize(kind, source.get_token()), CancellationError);
        // A default-constructed token can never be stopped, so the same source must decode; a
        // throw above therefore comes from the token, not from the source.
        EXPECT_NO_THROW(ImageNormalizer::normalize(kind, {}));
    }
}

// The system's analysis, counting the calls in progress and how each one ended.
class CountingAnalyzer final : public VisionAnalyzer {
public:
    // Atomic because perform may run on worker threads while the test's timer reads running;
    // mutable because perform is const.
    mutable std::atomic<int> running{0};
    mutable std::atomic<int> completed{0};
    mutable std::atomic<int> cancelled{0};

    ThermalState thermalState() const override { return inner->thermalState(); }

    void perform(const QImage& image, VisionRequestList& requests, std::stop_token stop) const override
    {
        ++running;
        try {
            inner->perform(image, requests, stop);
        } catch (const CancellationError&) {
            // A cancelled analysis is counted apart and leaves running before the error is
            // rethrown, so the test's wait for running to reach zero can end.
            ++cancelled;
            --running;
            throw;
        }
        ++completed;
        --running;
    }

    std::optional<AveragePixel> areaAverage(const QImage& image, const QRect& extent) const override
    {
        return inner->areaAverage(image, extent);
    }

private:
    std::shared_ptr<const VisionAnalyzer> inner = VisionAnalyzer::system();
};

// A 24-megapixel camera photograph: the three people with their sign, enlarged and tiled.
QString photographOf24Megapixels(const QTemporaryDir& folder)
{
    const QImage tile = VisionTestImages::photographWithSign();
    // An empty path makes the test's assertion on the path fail at once.
    if (tile.isNull())
        return {};
    QImage frame(6000, 4000, QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Steps of 2000 over 6000 by 4000 place three columns and two rows, six scaled copies of the
    // tile.
    for (int y = 0; y < frame.height(); y += 2000)
        for (int x = 0; x < frame.width(); x += 2000)
            painter.drawImage(QRect(x, y, 2000, 2000), tile);
    painter.end();
    const QString path = folder.filePath(QStringLiteral("photograph.jpg"));
    // A failed save also yields an empty path, as a missing tile does.
    return frame.save(path, "JPEG", 90) ? path : QString();
}

// Normalises, gathers and composes by rules under one stop token, as a describe job does.
QCoro::Task<PipelineFactory::Described> describeFile(QString path, std::shared_ptr<CountingAnalyzer> analyzer,
                                                     std::stop_token stop)
{
    // The decode runs on a QtConcurrent thread and receives the token too, so a stop can end the
    // await below and the decode itself.
    QFuture<NormalizedImage> normalizing = QtConcurrent::run([path, stop] {
        return ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(path)), stop);
    });
    QCoro::Task<NormalizedImage> normalized = Cancellable::awaitResult(std::move(normalizing), stop);
    NormalizedImage image = co_await normalized;
    PipelineFactory::Environment environment = PipelineFactory::Environment::system();
    // Only the gather step is replaced, so analysis goes through the counting analyzer while every
    // other step uses the system environment.
    environment.gather = [analyzer](NormalizedImage image, std::stop_token stop) {
        return VisionRecon::gather(std::move(image), analyzer, std::move(stop));
    };
    const AltTextOptions options{LengthPreset::standardWAI, Tone::neutral, IncludeOCR::whenMeaningful,
                                 ImageTypeOverride::automatic, QStringLiteral("en_US")};
    QCoro::Task<PipelineFactory::Described> describing = PipelineFactory::describe(
        std::move(image), options, AvailabilityCoordinator::State::unknown(), std::move(environment), stop);
    co_return co_await describing;
}

TEST(CancelledDescribe, AStopMidwayReturnsAtOnceAndLeavesNoAnalysisRunning)
{
    QTemporaryDir folder;
    const QString path = photographOf24Megapixels(folder);
    ASSERT_FALSE(path.isEmpty());

    // The whole describe, once to start the engines and once measured: the baseline.
    const auto uncancelled = std::make_shared<CountingAnalyzer>();
    // The first run warms up and is not timed; its result must still be present.
    ASSERT_TRUE(awaitOutcome(describeFile(path, uncancelled, {})).value);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(awaitOutcome(describeFile(path, uncancelled, {})).value);
    const double wholeMs = double(clock.nsecsElapsed()) / 1e6;
    // Two describes gave two completed analyses, one per run.
    EXPECT_EQ(uncancelled->completed, 2);

    // Stopped once the analysis is under way.
    const auto analyzer = std::make_shared<CountingAnalyzer>();
    std::stop_source source;
    QTimer poll;
    qint64 stoppedAtNs = -1;
    // On each 1 ms tick during the await, the first tick that sees an analysis running records the
    // time and stops the token; stoppedAtNs keeps later ticks from requesting again.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (analyzer->running > 0 && stoppedAtNs < 0) {
            stoppedAtNs = clock.nsecsElapsed();
            source.request_stop();
        }
    });
    poll.start(1);
    // Restarted so stoppedAtNs and the end time share one origin; their difference is the time
    // from stop to return.
    clock.restart();
    const Outcome<PipelineFactory::Described> outcome = awaitOutcome(describeFile(path, analyzer, source.get_token()));
    const double returnedAfterStopMs = double(clock.nsecsElapsed() - stoppedAtNs) / 1e6;
    poll.stop();

    // stoppedAtNs still at -1 means no analysis was seen running, so the timing below would mean
    // nothing.
    ASSERT_GE(stoppedAtNs, 0) << "the analysis never started";
    EXPECT_TRUE(errorAs<CancellationError>(outcome.error));
    // Against the describe of the same photograph in this run, not against the clock.
    EXPECT_LT(returnedAfterStopMs, wholeMs / 10) << returnedAfterStopMs << " ms against " << wholeMs << " ms";
    // The analysis that was under way saw the stop and ended early; none goes on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return analyzer->running == 0; }, 5000));
    // Draining the global pool keeps any late finish from changing the counts read next.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(analyzer->cancelled, 1);
    EXPECT_EQ(analyzer->completed, 0);
}

}  // namespace
