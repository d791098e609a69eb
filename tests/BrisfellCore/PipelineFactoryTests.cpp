/*
 * Tests how PipelineFactory picks between the evidence composer, which asks a language model, and
 * the heuristic composer, and what its describe yields: a result plus an optional fallback reason.
 * A fixture pairs a scripted model with the real vision gathering and counts each gather.
 * LogCapture checks what is logged under the factory's category. The cases cover the decorative
 * override, each availability state, an unsupported model, timeouts, unusable evidence, a hung
 * model, a stop during either phase and a pipeline destroyed mid-describe.
 */
#include "Support/AwaitOutcome.h"
#include "LogCapture.h"
#include "ScriptedSystemLanguageModel.h"
#include "ScriptedVisionAnalyzer.h"

#include "BrisfellCore/BlockingCalls.h"
#include "BrisfellCore/Deadline.h"
#include "BrisfellCore/EvidenceComposer.h"
#include "BrisfellCore/HeuristicComposer.h"
#include "BrisfellCore/PipelineFactory.h"
#include "BrisfellCore/VisionRecon.h"
#include "Platform/Foundation/CancellationError.h"

#include <QPainter>
#include <QThreadPool>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Case = BrisfellPipelineError::Case;
using State = AvailabilityCoordinator::State;
using PipelineFactory::Described;

// Log category under which the expected factory messages are checked; each LogCapture below
// records only this category.
const char* const category = "quillmoor.core.PipelineFactory";

AltTextOptions options(ImageTypeOverride imageType = ImageTypeOverride::automatic)
{
    // Standard WAI preset, neutral tone and "en_US" in every test; only the image-type override
    // varies.
    return {LengthPreset::standardWAI, Tone::neutral, IncludeOCR::whenMeaningful, imageType, QStringLiteral("en_US")};
}

// A bright disc on black: the analysis finds a salient object, so the evidence is usable.
NormalizedImage discImage()
{
    QImage image(320, 240, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setBrush(Qt::white);
    // Disc centred at (100, 120) with radius 40, so it lies wholly in the left half of the
    // 320-pixel-wide image.
    painter.drawEllipse(QPoint(100, 120), 40, 40);
    painter.end();
    return {image, QSizeF(image.size()), QSizeF(image.size())};
}

// One flat colour: only the dominant colour is measured, which is no usable evidence.
NormalizedImage flatImage()
{
    QImage image(64, 48, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::darkGreen);
    return {image, QSizeF(image.size()), QSizeF(image.size())};
}

VisionEvidence evidenceOf(const NormalizedImage& image)
{
    // Synchronous reference evidence from the system analyzer, so a test can build the heuristic
    // result describe is expected to match.
    return VisionRecon::gatherSync(image, *VisionAnalyzer::system());
}

// Describes with a scripted system model and the real evidence gathering, counting gathers.
struct FactoryFixture {
    std::shared_ptr<ScriptedSystemLanguageModel> model = std::make_shared<ScriptedSystemLanguageModel>();
    NormalizedImage image = discImage();
    // Held by shared_ptr so the gather closure keeps its own reference to the counter.
    std::shared_ptr<std::atomic<int>> gatherings = std::make_shared<std::atomic<int>>(0);
    // Generation deadline in seconds; tests lower it to 0.05 to force a timeout or raise it to the
    // longest allowed.
    double deadline = EvidenceComposer::generationDeadline;

    PipelineFactory::Environment environment()
    {
        return {model,
                [count = gatherings](NormalizedImage image, std::stop_token stop) {
                    ++*count;
                    return VisionRecon::gather(std::move(image), VisionAnalyzer::system(), std::move(stop));
                },
                deadline};
    }

    Described describe(const State& state, const AltTextOptions& opts = options())
    {
        const Outcome<Described> outcome = awaitOutcome(PipelineFactory::describe(image, opts, state, environment()));
        EXPECT_FALSE(outcome.error) << "describe threw";
        // If describe failed, the EXPECT above has already recorded it; an empty Described lets
        // the remaining checks still run.
        return outcome.value.value_or(Described{});
    }
};

TEST(PipelineFactoryDescribe, DecorativeOverrideSkipsAnalysisWhateverTheState)
{
    // Every state, even available, must skip both gathering and the model once the image is marked
    // decorative.
    for (const State& state : {State::available(), State::unknown(), State::unavailable(BrisfellPipelineError(Case::timeout))}) {
        FactoryFixture fixture;
        LogCapture log(category);
        const auto opts = options(ImageTypeOverride::decorative);
        const Described described = fixture.describe(state, opts);
        // Decorative output is the heuristic composition of empty evidence.
        EXPECT_EQ(described.first, HeuristicComposer::compose(VisionEvidence(), opts));
        EXPECT_TRUE(described.first.isLikelyDecorative);
        // second is the optional fallback reason, and a decorative choice is not a fallback.
        EXPECT_FALSE(described.second);
        EXPECT_EQ(*fixture.gatherings, 0);
        EXPECT_EQ(fixture.model->sessionsMade(), 0);
        EXPECT_TRUE(log.lines().isEmpty());
    }
}

TEST(PipelineFactoryDescribe, UnknownStateUsesTheHeuristicSilently)
{
    FactoryFixture fixture;
    LogCapture log(category);
    const Described described = fixture.describe(State::unknown());
    // An unknown state still gathers once but never opens a model session.
    EXPECT_EQ(described.first, HeuristicComposer::compose(evidenceOf(fixture.image), options()));
    EXPECT_FALSE(described.second);
    EXPECT_EQ(*fixture.gatherings, 1);
    EXPECT_EQ(fixture.model->sessionsMade(), 0);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(PipelineFactoryDescribe, UnavailableStateLogsOnceAndGivesNoFallbackReason)
{
    FactoryFixture fixture;
    LogCapture log(category);
    // Expects a single debug line that ends with the unavailable case's name, and no fallback
    // reason.
    const Described described = fixture.describe(State::unavailable(BrisfellPipelineError(Case::appleIntelligenceOff)));
    EXPECT_EQ(described.first, HeuristicComposer::compose(evidenceOf(fixture.image), options()));
    EXPECT_FALSE(described.second);
    EXPECT_EQ(fixture.model->sessionsMade(), 0);
    EXPECT_EQ(log.lines(), (QList<LogCapture::Line>{
                               {QtDebugMsg, QStringLiteral("describe() while coordinator unavailable: appleIntelligenceOff")}}));
}

TEST(PipelineFactoryDescribe, AvailableOnASystemWithoutTheModelUsesTheHeuristicSilently)
{
    FactoryFixture fixture;
    // An available coordinator is not enough when the model reports itself unsupported; that
    // fallback is neither logged nor given a reason.
    fixture.model->setSupported(false);
    LogCapture log(category);
    const Described described = fixture.describe(State::available());
    EXPECT_EQ(described.first, HeuristicComposer::compose(evidenceOf(fixture.image), options()));
    EXPECT_FALSE(described.second);
    EXPECT_EQ(fixture.model->sessionsMade(), 0);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(PipelineFactoryDescribe, AvailableModelWritesTheResult)
{
    FactoryFixture fixture;
    const EvidenceComposer::GeneratedAltText generated{
        {},
        QStringLiteral("A bright white disc stands out on the left against a plain black background."),
        std::nullopt};
    // The script ignores the prompt and always answers with the prepared content.
    fixture.model->setGuidedScript([content = generated.generatedContent()](const QString&) { return content; });
    LogCapture log(category);
    const Described described = fixture.describe(State::available());
    EXPECT_EQ(described.first.composerKind, ComposerKind::foundationModels);
    EXPECT_EQ(described.first.outputText, generated.altText);
    EXPECT_FALSE(described.second);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(PipelineFactoryDescribe, ModelTimeoutFallsBackWithTimeoutAsTheReason)
{
    FactoryFixture fixture;
    // A 50 ms deadline against a script that sleeps 400 ms makes generation miss it every time.
    fixture.deadline = 0.05;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    fixture.model->setGuidedScript([finished](const QString&) {
        std::this_thread::sleep_for(400ms);
        *finished = true;
        return EvidenceComposer::GeneratedAltText{{}, QStringLiteral("Too late to matter at all."), std::nullopt}
            .generatedContent();
    });
    LogCapture log(category);
    const Described described = fixture.describe(State::available());
    // Equality with a direct compose over the reference evidence shows the fallback reused the
    // gathered evidence.
    EXPECT_EQ(described.first, HeuristicComposer::compose(evidenceOf(fixture.image), options()));
    EXPECT_EQ(described.second, BrisfellPipelineError(Case::timeout));
    EXPECT_EQ(log.lines(), (QList<LogCapture::Line>{
                               {QtInfoMsg, QStringLiteral("EvidenceComposer fell back to heuristic: timeout")}}));
    // The late generation keeps running after describe returned; waiting for it lets it end before
    // the test does.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished->load(); }, 5000));
}

TEST(PipelineFactoryDescribe, EvidenceWithoutSignalsFallsBackWithVisionFailedAll)
{
    FactoryFixture fixture;
    fixture.image = flatImage();
    // ASSERT guards the premise: if the flat image gave usable evidence, the checks below would
    // test nothing.
    ASSERT_FALSE(evidenceOf(fixture.image).hasUsableEvidence());
    LogCapture log(category);
    const Described described = fixture.describe(State::available());
    EXPECT_EQ(described.first.outputText,
              "An image whose contents could not be reliably identified on this device.");
    EXPECT_EQ(described.first.composerKind, ComposerKind::heuristic);
    EXPECT_EQ(described.second, BrisfellPipelineError(Case::visionFailedAll));
    // Without usable evidence the model is never asked.
    EXPECT_EQ(fixture.model->sessionsMade(), 0);
    EXPECT_EQ(log.lines(), (QList<LogCapture::Line>{
                               {QtInfoMsg, QStringLiteral("EvidenceComposer fell back to heuristic: visionFailedAll")}}));
}

TEST(PipelineFactoryDescribe, ThisSystemFallsBackToTheHeuristicSilently)
{
    // The real coordinator and environment: Linux has no system model.
    const State state = *awaitOutcome(AvailabilityCoordinator().probe()).value;
    LogCapture log(category);
    const NormalizedImage image = discImage();
    const Outcome<Described> outcome = awaitOutcome(PipelineFactory::describe(image, options(), state));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->first, HeuristicComposer::compose(evidenceOf(image), options()));
    EXPECT_FALSE(outcome.value->second);
    EXPECT_EQ(log.lines(), (QList<LogCapture::Line>{
                               {QtDebugMsg, QStringLiteral("describe() while coordinator unavailable: deviceNotEligible")}}));
}

TEST(PipelineFactoryDescribe, AHungModelNeverHoldsTheThreadsImageAnalysisNeeds)
{
    FactoryFixture fixture;
    fixture.deadline = 0.05;
    // The model never answers while the test runs.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The script spins until release is set, occupying whichever thread runs it.
    fixture.model->setGuidedScript([release](const QString&) -> SystemModel::GeneratedContent {
        while (!*release)
            std::this_thread::sleep_for(5ms);
        throw SystemModel::GenerationError(SystemModel::GenerationError::Kind::other, QStringLiteral("released"));
    });
    // Twenty hung generations can outnumber the global pool's threads, so if generation ran there,
    // later describes could not gather evidence.
    constexpr int describes = 20;
    for (int index = 0; index < describes; ++index) {
        const Outcome<Described> outcome =
            awaitOutcome(PipelineFactory::describe(fixture.image, options(), State::available(), fixture.environment()));
        ASSERT_TRUE(outcome.value) << "describe " << index << " did not finish";
        // Each describe times out against the 50 ms deadline and falls back to the heuristic while
        // its generation keeps spinning.
        EXPECT_EQ(outcome.value->second, BrisfellPipelineError(Case::timeout)) << index;
        EXPECT_EQ(outcome.value->first.composerKind, ComposerKind::heuristic) << index;
        // Every earlier generation still hangs, none of them on the pool that analysis uses.
        EXPECT_TRUE(QTest::qWaitFor([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 2000))
            << "hung generations hold " << QThreadPool::globalInstance()->activeThreadCount()
            << " threads of the global pool after describe " << index;
    }
    // Every describe gathered exactly once, even with earlier generations still hung.
    EXPECT_EQ(*fixture.gatherings, describes);
    // A generation still waiting for a thread when its deadline passed is never started, so on
    // a busy machine not every describe reaches the model; the first always does.
    EXPECT_GE(fixture.model->requests().size(), 1);
    *release = true;
    // Hung generations run on BlockingCalls::pool(); once released, each throws and the pool
    // drains.
    EXPECT_TRUE(QTest::qWaitFor([] { return BlockingCalls::pool().activeThreadCount() == 0; }, 5000));
}

TEST(PipelineFactoryDescribe, AStopEndsDescribeAsACancellationWithoutFallingBack)
{
    struct Row {
        const char* phase;
        State state;
    };
    // The unknown row never reaches the model, so its stop lands during gathering. The available
    // row's analysis returns at once, so its stop lands while the model composes.
    for (const Row& row : {Row{"gathering", State::unknown()}, Row{"composing", State::available()}}) {
        FactoryFixture fixture;
        // Far beyond any wait here: only the stop may end the describe.
        fixture.deadline = Deadline::longestDeadlineSeconds;
        auto analyzer = std::make_shared<ScriptedVisionAnalyzer>();
        // One salient object makes the evidence usable, so the available row goes on to compose.
        analyzer->observations[VisionRequestKind::attentionBasedSaliency].saliency = {
            SaliencyObservation{{SalientObject{QRectF(0.2, 0.2, 0.4, 0.4)}}}};
        auto analysing = std::make_shared<std::atomic<int>>(0);
        auto stoppedAnalyses = std::make_shared<std::atomic<int>>(0);
        const bool stopWhileGathering = row.state.kind() == State::Case::unknown;
        if (stopWhileGathering)
            analyzer->onPerformWithStop = [analysing, stoppedAnalyses](const std::stop_token& stop) {
                ++*analysing;
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(2ms);
                ++*stoppedAnalyses;
                --*analysing;
                throw CancellationError();
            };
        // The model answers only when the test lets it, after the outcome is known.
        auto composing = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        fixture.model->setGuidedScript([composing, release, answered](const QString&) {
            *composing = true;
            while (!*release)
                std::this_thread::sleep_for(1ms);
            *answered = true;
            return EvidenceComposer::GeneratedAltText{{}, QStringLiteral("Answered after the stop, never shown."), std::nullopt}
                .generatedContent();
        });
        PipelineFactory::Environment environment = fixture.environment();
        environment.gather = [analyzer](NormalizedImage image, std::stop_token stop) {
            return VisionRecon::gather(std::move(image), analyzer, std::move(stop));
        };
        // The stop comes once the phase under test is under way, never before.
        std::stop_source source;
        QTimer stopper;
        QObject::connect(&stopper, &QTimer::timeout, [&] {
            // The gathering row waits for the analysis counter; the composing row waits for the
            // model's composing flag.
            if (stopWhileGathering ? analysing->load() > 0 : composing->load())
                source.request_stop();
        });
        stopper.start(1);
        LogCapture log(category);
        const Outcome<Described> outcome = awaitOutcome(
            PipelineFactory::describe(fixture.image, options(), row.state, environment, source.get_token()));
        stopper.stop();
        // A stop surfaces as a CancellationError, never as a fallback reason.
        EXPECT_TRUE(errorAs<CancellationError>(outcome.error)) << row.phase;
        EXPECT_FALSE(outcome.value) << row.phase << ": a cancelled describe has no text, not even the heuristic one";
        EXPECT_TRUE(log.lines().isEmpty()) << row.phase;
        if (stopWhileGathering) {
            // The analysis saw the stop and ended; nothing of it runs on.
            EXPECT_TRUE(QTest::qWaitFor([&] { return analysing->load() == 0; }, 60'000));
            EXPECT_EQ(*stoppedAnalyses, 1);
            EXPECT_FALSE(*composing) << "the model was asked after the stop";
        } else {
            EXPECT_FALSE(*answered) << "the stop waited for the model";
        }
        // The model's answer still comes and goes nowhere.
        *release = true;
        // Only a row that reached the model has a script to wait for; its answer still arrives, so
        // the spinning script ends before the next row.
        if (*composing) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return answered->load(); }, 60'000)) << row.phase;
        }
    }
}

TEST(AltTextPipeline, APipelineMayGoAwayBeforeItsDescribeEnds)
{
    auto model = std::make_shared<ScriptedSystemLanguageModel>();
    const EvidenceComposer::GeneratedAltText generated{
        {}, QStringLiteral("A bright white disc stands out on the left against a plain black background."), std::nullopt};
    model->setGuidedScript([content = generated.generatedContent()](const QString&) {
        std::this_thread::sleep_for(30ms);
        return content;
    });
    for (const State& state : {State::available(), State::unknown()}) {
        // make is given the model explicitly, so an available state builds the model-backed
        // pipeline.
        std::unique_ptr<AltTextPipeline> pipeline = PipelineFactory::make(state, model);
        QCoro::Task<AltTextResult> describing = pipeline->describe(discImage(), options());
        // Destroying the pipeline while its task is pending must not stop the task from completing
        // with a result.
        pipeline.reset();  // long before evidence gathering has ended
        const Outcome<AltTextResult> outcome = awaitOutcome(std::move(describing));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->composerKind,
                  state.isAvailable() ? ComposerKind::foundationModels : ComposerKind::heuristic);
    }
}

TEST(AltTextPipeline, ComposersGatherThenCompose)
{
    const NormalizedImage image = discImage();
    // Computed once so both composers are compared against the same reference evidence.
    const VisionEvidence evidence = evidenceOf(image);

    HeuristicComposer heuristic;
    EXPECT_EQ(awaitOutcome(heuristic.describe(image, options())).value, HeuristicComposer::compose(evidence, options()));

    auto model = std::make_shared<ScriptedSystemLanguageModel>();
    const EvidenceComposer::GeneratedAltText generated{
        {}, QStringLiteral("A bright white disc stands out on the left against a plain black background."), std::nullopt};
    model->setGuidedScript([content = generated.generatedContent()](const QString&) { return content; });
    EvidenceComposer composer(model);
    const Outcome<AltTextResult> composed = awaitOutcome(composer.describe(image, options()));
    ASSERT_TRUE(composed.value);
    EXPECT_EQ(composed.value->composerKind, ComposerKind::foundationModels);
    ASSERT_EQ(model->requests().size(), 1);
    // The prompt matches one built from the reference evidence, showing the evidence composer
    // gathered that same evidence itself.
    EXPECT_EQ(model->requests()[0].prompt, EvidenceComposer::promptText(evidence, ImageTypeOverride::automatic));
}

TEST(PipelineFactoryMake, ChoosesThePipelineByStateAndSystem)
{
    auto model = std::make_shared<ScriptedSystemLanguageModel>();
    {
        LogCapture log(category);
        // Available and unknown states pick their pipeline without logging.
        EXPECT_TRUE(dynamic_cast<EvidenceComposer*>(PipelineFactory::make(State::available(), model).get()));
        EXPECT_TRUE(dynamic_cast<HeuristicComposer*>(PipelineFactory::make(State::unknown(), model).get()));
        EXPECT_TRUE(log.lines().isEmpty());
    }
    {
        LogCapture log(category);
        EXPECT_TRUE(dynamic_cast<HeuristicComposer*>(
            PipelineFactory::make(State::unavailable(BrisfellPipelineError(Case::modelDownloading)), model).get()));
        EXPECT_EQ(log.lines(),
                  (QList<LogCapture::Line>{
                      {QtDebugMsg,
                       QStringLiteral("Heuristic pipeline (Vision + rules); coordinator reports unavailable: modelDownloading")}}));
    }
    {
        // From here the model reports unsupported, so even an available state gets the heuristic,
        // again without logging.
        model->setSupported(false);
        LogCapture log(category);
        EXPECT_TRUE(dynamic_cast<HeuristicComposer*>(PipelineFactory::make(State::available(), model).get()));
        // This system's own model is never supported.
        EXPECT_TRUE(dynamic_cast<HeuristicComposer*>(PipelineFactory::make(State::available()).get()));
        EXPECT_TRUE(log.lines().isEmpty());
    }
}

}  // namespace
