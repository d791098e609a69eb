/*
 * Checks how WorkspaceModel's describe loop treats the configured model providers: a fake Ollama
 * server answers generate requests, and a system-model hook can block the availability read. One
 * test changes the provider, model and tone while a batch runs, and expects every job to keep the
 * options captured when the batch started. Another expects a provider that cannot run to fall back
 * to the rules composer and leave a note. A parameterised test cancels the batch at four points in
 * the loop. At each point it holds the step with shared atomic flags, cancels, checks that a new
 * describe is refused, and then lets the step finish late.
 */
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "Support/QStringPrinter.h"
#include "WorkspaceProvidersSupport.h"

#include <QSignalSpy>

#include <atomic>
#include <string>

namespace {

using Provider = DesktopModelProvider;

class WorkspaceDescribeOnProviders : public WorkspaceOnProviders {
protected:
    // Writes count PNGs with widths 90, 91, … so each file differs, imports them, and waits until
    // the job list holds exactly count entries. It returns the whole list, so it expects the
    // workspace to start with no jobs.
    QList<DescribeJobPointer> importImages(WorkspaceModel& workspace, int count)
    {
        QList<QUrl> urls;
        for (int index = 0; index < count; ++index)
            urls.append(writeImage(QStringLiteral("photo-%1.png").arg(index), QSize(90 + index, 60)));
        workspace.importFiles(urls);
        EXPECT_TRUE(waitUntil([&] { return workspace.jobs().size() == count; }));
        return workspace.jobs();
    }

    // The wait condition for a finished batch: the loop has ended once isGenerating is false.
    static bool finished(const WorkspaceModel& workspace) { return !workspace.isGenerating(); }

    // The model names the generate requests asked for, in order.
    std::vector<std::string> generatedWith() const
    {
        std::vector<std::string> names;
        // Each generate request's JSON "model" field is read; a request without the field adds an
        // empty name.
        for (const FakeOllamaServer::Received& request : server->received("/api/generate"))
            names.push_back(request.json().value("model", ""));
        return names;
    }
};

TEST_F(WorkspaceDescribeOnProviders, TheBatchKeepsTheChoicesItStartedWith)
{
    // The third argument is the generate reply, which is the sentence every job's outputText is
    // checked against below.
    serveOllama({QStringLiteral("gemma3:4b"), QStringLiteral("llava:7b")},
                {QStringLiteral("gemma3:4b"), QStringLiteral("llava:7b")},
                "A red bicycle leans against a brick wall.");
    settings->setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("ollama"));
    settings->setValue(QStringLiteral("mac.ollamaModel"), QStringLiteral("llava:7b"));
    WorkspaceModel& workspace = makeWorkspace();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 2);
    // A snapshot taken before describeAll; every job's optionsUsed must still equal it after the
    // settings change below.
    const AltTextOptions started = workspace.currentOptions();

    workspace.describeAll();
    // Changed while the batch runs: none of it reaches the running batch.
    workspace.setModelProvider(Provider::heuristic);
    workspace.setSelectedOllamaModel(QStringLiteral("gemma3:4b"));
    workspace.setTone(Tone::literary);
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));

    // Two requests both naming llava:7b show that the switch to gemma3:4b never reached the second
    // job.
    EXPECT_EQ(generatedWith(), (std::vector<std::string>{"llava:7b", "llava:7b"}));
    for (const DescribeJobPointer& job : jobs) {
        EXPECT_EQ(job->state(), DescribeJobState::described());
        EXPECT_EQ(job->result()->outputText, QStringLiteral("A red bicycle leans against a brick wall."));
        EXPECT_EQ(job->result()->composerKind, ComposerKind::ollama);
        EXPECT_EQ(job->localFallbackMessage(), std::nullopt);
        EXPECT_EQ(job->fallbackReason(), std::nullopt);
        EXPECT_EQ(job->optionsUsed(), started);
    }
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 2 descriptions"));
    EXPECT_EQ(workspace.historyJobs().size(), 2);
    // Availability is read and reported as unavailable even though Ollama produced every result.
    EXPECT_EQ(workspace.availability().kind(), AvailabilityCoordinator::State::Case::unavailable)
        << "the availability is read for every job, whatever the provider";
}

TEST_F(WorkspaceDescribeOnProviders, AProviderThatCannotRunLeavesTheRulesResultWithItsNote)
{
    serveOllama({QStringLiteral("gemma3:4b")}, {QStringLiteral("gemma3:4b")});
    // With mlx chosen, the expected note says the native model is not downloaded, and the rules
    // composer gives the result.
    settings->setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("mlx"));
    WorkspaceModel& workspace = makeWorkspace();
    const DescribeJobPointer job = importImages(workspace, 1).first();
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(job->state(), DescribeJobState::described());
    EXPECT_EQ(job->result()->composerKind, ComposerKind::heuristic);
    EXPECT_EQ(job->localFallbackMessage(), QStringLiteral("The selected native MLX model is not downloaded. "
                                                          "Used the local Vision-and-rules composer."));
    EXPECT_TRUE(server->received("/api/generate").empty()) << "the native choice never falls back to Ollama";
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 1 description"));
}

// Where in the loop the batch is cancelled.
enum class CancelPoint { normalising, readingAvailability, generating, savingToHistory };

class WorkspaceCancelling : public WorkspaceDescribeOnProviders,
                            public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(WorkspaceCancelling, TheJobInFlightEndsAsTheRulesSayAndLaterJobsAreUntouched)
{
    // The flags are held in shared_ptrs and captured by value, so they outlive this scope for as
    // long as the handlers keep them. reached tells the test the step has begun; release lets the
    // step continue.
    const CancelPoint point = GetParam();
    serveOllama({QStringLiteral("gemma3:4b")}, {QStringLiteral("gemma3:4b")});
    // The step at the cancelling point holds until the test lets it go.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    if (point == CancelPoint::generating) {
        FakeOllamaServer& ollama = *server;
        // Replaces the generate reply: it marks reached, blocks until release is set, and only
        // then answers, so the answer comes after the cancel and has to be dropped.
        server->on("POST", "/api/generate", [&ollama, reached, release](const httplib::Request&, httplib::Response& response) {
            *reached = true;
            holdUntil(release, ollama);
            response.set_content(R"({"model":"gemma3:4b","response":"Too late to be shown.","done":true})",
                                 "application/json");
        });
    }
    if (point == CancelPoint::readingAvailability) {
        // Only the "availability" call blocks, and only while release is false. Calls made after
        // release pass straight through. The hook polls every 2 ms.
        systemModel->setOnCall([reached, release](const char* call) {
            if (std::string(call) != "availability" || *release)
                return;
            *reached = true;
            while (!*release)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    }
    settings->setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("ollama"));
    WorkspaceModel& workspace = makeWorkspace();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 3);
    // Collects every status string, so the test can later check that the second job's "Describing"
    // status never appeared.
    QStringList statuses;
    QObject::connect(&workspace, &WorkspaceModel::transientStatusChanged,
                     [&] { statuses.append(workspace.transientStatus()); });

    bool refusedWhileEnding = false;
    // After cancelGeneration, isBatchRunning drops at once, but canDescribeAll stays false until
    // the loop ends. A describeJobs for the third job in that window must leave it ready.
    const auto cancel = [&] {
        workspace.cancelGeneration();
        EXPECT_FALSE(workspace.isBatchRunning());
        EXPECT_FALSE(workspace.canDescribeAll()) << "the loop keeps its slot until it has ended";
        // A describe asked for before the loop has ended is refused.
        workspace.describeJobs({jobs[2]});
        refusedWhileEnding = jobs[2]->state() == DescribeJobState::ready();
    };
    // For savingToHistory, the cancel runs when the first job turns described. By then its result
    // is stored, but the loop has not yet moved on to the next job.
    if (point == CancelPoint::savingToHistory)
        QObject::connect(jobs[0].get(), &DescribeJob::stateChanged, &workspace, [&] {
            if (jobs[0]->state() == DescribeJobState::described())
                cancel();
        });

    workspace.describeAll();
    EXPECT_TRUE(workspace.isBatchRunning());
    switch (point) {
    // The cancel is synchronous, right after describeAll, while the first job's decode is still in
    // flight.
    case CancelPoint::normalising:
        // The loop is waiting for the detached decode of the first image.
        EXPECT_EQ(jobs[0]->state(), DescribeJobState::describing());
        cancel();
        break;
    case CancelPoint::readingAvailability:
    case CancelPoint::generating:
        // The test waits until the blocked step has been reached, cancels, and then releases it,
        // so the step completes only after the cancel.
        ASSERT_TRUE(waitUntil([&] { return reached->load(); }));
        cancel();
        *release = true;
        break;
    case CancelPoint::savingToHistory:
        break;
    }
    // The loop must end even though the released step finishes after the cancel.
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));

    EXPECT_TRUE(refusedWhileEnding);
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Generation cancelled"));
    EXPECT_FALSE(statuses.contains(QStringLiteral("Describing photo-1.png"))) << "the next job was started";
    EXPECT_FALSE(workspace.isBatchRunning());
    EXPECT_TRUE(workspace.canDescribeAll());
    for (const DescribeJobPointer& later : {jobs[1], jobs[2]}) {
        EXPECT_EQ(later->state(), DescribeJobState::ready()) << later->sourceName().toStdString();
        EXPECT_EQ(later->result(), std::nullopt) << later->sourceName().toStdString();
    }
    // In this case the save already made is kept: one history job, and one record in the store on
    // disk.
    if (point == CancelPoint::savingToHistory) {
        // The result had been stored; its save completes before the loop notices.
        EXPECT_EQ(jobs[0]->state(), DescribeJobState::described());
        ASSERT_EQ(workspace.historyJobs().size(), 1);
        EXPECT_EQ(workspace.historyJobs().first()->id(), jobs[0]->id());
        EXPECT_EQ(MacHistoryStore(historyFolder()).files().load().size(), 1);
    } else {
        // A late result or error is dropped: nothing stored, nothing saved.
        EXPECT_EQ(jobs[0]->state(), DescribeJobState::ready());
        EXPECT_EQ(jobs[0]->result(), std::nullopt);
        EXPECT_EQ(jobs[0]->editedText(), std::nullopt);
        EXPECT_TRUE(workspace.historyJobs().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(historyPath()));
    }
    // Only at these two points is the generate request not yet sent. At generating it was sent
    // before the cancel.
    if (point == CancelPoint::normalising || point == CancelPoint::readingAvailability) {
        EXPECT_TRUE(server->received("/api/generate").empty()) << "the cancelled batch still asked Ollama";
    }
}

// The lambda turns each CancelPoint into the suffix of the test name. The final return runs only
// for a value outside the four listed.
INSTANTIATE_TEST_SUITE_P(EachPoint, WorkspaceCancelling,
                         ::testing::Values(CancelPoint::normalising, CancelPoint::readingAvailability,
                                           CancelPoint::generating, CancelPoint::savingToHistory),
                         [](const ::testing::TestParamInfo<CancelPoint>& info) {
                             switch (info.param) {
                             case CancelPoint::normalising: return std::string("Normalising");
                             case CancelPoint::readingAvailability: return std::string("ReadingAvailability");
                             case CancelPoint::generating: return std::string("Generating");
                             case CancelPoint::savingToHistory: return std::string("SavingToHistory");
                             }
                             return std::string();
                         });

}  // namespace
