/*
 * Drives WorkspaceModel's describe flow with the deterministic heuristic composer on real image
 * files, so no model service is needed. The tests check the batch-running flag, the singular and
 * plural "Finished N description(s)" status, and failures when image files are gone. They also
 * cover the decorative default, the system-model fallback, refusal of overlapping requests, and
 * cancelling inside a step or between jobs. Further tests cover alerts when history cannot be
 * written, describing a job again, the scope of automatic describe after an import or a paste, and
 * edit saves that are still pending.
 */
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "Support/QStringPrinter.h"
#include "WorkspaceTestSupport.h"

#include <QDir>
#include <QFile>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>

namespace {

// Describes with the deterministic composer on real evidence, so no model is needed.
class WorkspaceDescribe : public WorkspaceFixture {
protected:
    // Writes the provider into the settings before makeModel, so the model is created with the
    // heuristic choice.
    WorkspaceModel& makeHeuristicModel()
    {
        settings->setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("heuristic"));
        return makeModel();
    }

    // Returns only the jobs this call added, using mid(before), so it works when the workspace
    // already holds jobs. The images are 80+index by 60 pixels.
    QList<DescribeJobPointer> importImages(WorkspaceModel& workspace, int count)
    {
        QList<QUrl> urls;
        for (int index = 0; index < count; ++index)
            urls.append(writeImage(QStringLiteral("image-%1.png").arg(index), QSize(80 + index, 60)));
        const qsizetype before = workspace.jobs().size();
        workspace.importFiles(urls);
        EXPECT_TRUE(waitUntil([&] { return workspace.jobs().size() == before + count; }));
        return workspace.jobs().mid(before);
    }

    static bool finished(const WorkspaceModel& workspace) { return !workspace.isGenerating(); }
};

// A single describeJobs must never raise the batch flag. The job must pass through describing and
// then described, and its edited text starts as the output. Its history copy stays hidden while it
// is in the batch, and shows again after startNewBatch.
TEST_F(WorkspaceDescribe, ASingleJobNeverShowsTheBatchFlagAndIsSavedToHistory)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const DescribeJobPointer job = importImages(workspace, 1).first();
    QList<bool> flags;
    QObject::connect(&workspace, &WorkspaceModel::isBatchRunningChanged,
                     [&] { flags.append(workspace.isBatchRunning()); });
    QList<DescribeJobState> states;
    QObject::connect(job.get(), &DescribeJob::stateChanged, [&] { states.append(job->state()); });

    workspace.describeJobs({job});
    // The request takes the loop's slot at once, so describeAll is refused until the loop ends.
    EXPECT_FALSE(workspace.canDescribeAll());
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_FALSE(flags.contains(true));
    EXPECT_EQ(states, (QList<DescribeJobState>{DescribeJobState::describing(), DescribeJobState::described()}));
    ASSERT_TRUE(job->result().has_value());
    EXPECT_EQ(job->editedText(), job->result()->outputText);
    EXPECT_EQ(job->optionsUsed(), workspace.currentOptions());
    EXPECT_EQ(job->result()->composerKind, ComposerKind::heuristic);
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 1 description"));
    EXPECT_EQ(workspace.selectionID(), job->id());
    EXPECT_EQ(workspace.availability().kind(), AvailabilityCoordinator::State::Case::unavailable);
    EXPECT_EQ(workspace.describedJobCount(), 1);

    ASSERT_EQ(workspace.historyJobs().size(), 1);
    EXPECT_EQ(workspace.historyJobs().first()->id(), job->id());
    // History holds the job, but the visible history list leaves it out while the same job is in
    // the current batch.
    EXPECT_TRUE(workspace.visibleHistoryJobs().isEmpty()) << "the batch copy hides its history copy";
    EXPECT_TRUE(workspace.canDescribeAll());

    // After a new batch starts, the history copy becomes visible, and the selection still points
    // at the same id.
    workspace.startNewBatch();
    EXPECT_EQ(workspace.visibleHistoryJobs().size(), 1);
    EXPECT_EQ(workspace.selectionID(), job->id());
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Ready for a new batch"));
}

// With two jobs the flag goes true once and false once; the expected list {true, false} fails on
// any extra toggle.
TEST_F(WorkspaceDescribe, TwoJobsShowTheBatchFlagUntilTheEndAndCountInThePlural)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    importImages(workspace, 2);
    QList<bool> flags;
    QObject::connect(&workspace, &WorkspaceModel::isBatchRunningChanged,
                     [&] { flags.append(workspace.isBatchRunning()); });
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(flags, (QList<bool>{true, false}));
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 2 descriptions"));
    EXPECT_EQ(workspace.historyJobs().size(), 2);
    // The last job is described last, so it comes first in history.
    EXPECT_EQ(workspace.historyJobs().first()->id(), workspace.jobs().last()->id()) << "newest first";
}

// Each job's image file is deleted before describing. Both jobs must fail with a non-empty
// message, and nothing goes to history. Zero successes still uses the plural "descriptions".
TEST_F(WorkspaceDescribe, JobsWhoseImageIsGoneFailAndTheCountIsZero)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 2);
    for (const DescribeJobPointer& job : jobs)
        QFile::remove(job->fileURL()->toLocalFile());
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 0 descriptions"));
    for (const DescribeJobPointer& job : jobs) {
        EXPECT_EQ(job->state().kind(), DescribeJobState::Case::failed);
        EXPECT_FALSE(job->state().message().isEmpty());
        EXPECT_TRUE(job->canDescribe()) << "a failed job can be described again";
    }
    EXPECT_TRUE(workspace.historyJobs().isEmpty());
}

// With no generation service set up, the job can only be described if the decorative default skips
// the provider. The result is empty text marked as likely decorative, with no fallback note.
TEST_F(WorkspaceDescribe, TheDecorativeOverrideNeedsNoProviderAndIsSaved)
{
    // Provider Ollama with no generation service at all: any call to it would fail the job.
    settings->setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("ollama"));
    settings->setValue(QStringLiteral("mac.defaultImageType"), QStringLiteral("decorative"));
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = importImages(workspace, 1).first();
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(job->state(), DescribeJobState::described());
    EXPECT_EQ(job->result()->outputText, QString());
    EXPECT_TRUE(job->result()->isLikelyDecorative);
    EXPECT_EQ(job->localFallbackMessage(), std::nullopt);
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 1 description"));
    EXPECT_EQ(workspace.historyJobs().size(), 1);
}

// The system provider is unavailable here, so the heuristic composer gives the result, and no
// fallback reason is recorded.
TEST_F(WorkspaceDescribe, TheSystemModelRouteFallsBackWithoutAReasonWhenUnavailable)
{
    settings->setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("system"));
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = importImages(workspace, 1).first();
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(job->state(), DescribeJobState::described());
    EXPECT_EQ(job->fallbackReason(), std::nullopt);
    EXPECT_EQ(job->result()->composerKind, ComposerKind::heuristic);
}

// The second describeJobs and the describeAll come while the first request holds the slot, so both
// are dropped. Only the first job is described, and the status counts one.
TEST_F(WorkspaceDescribe, ASecondRequestWhileABatchRunsChangesNothing)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 2);
    workspace.describeJobs({jobs[0]});
    workspace.describeJobs({jobs[1]});
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(jobs[0]->state(), DescribeJobState::described());
    EXPECT_EQ(jobs[1]->state(), DescribeJobState::ready());
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 1 description"));
}

// The cancel is issued from the second job's switch to describing. The flags capture the state
// inside that window, the describe asked for the third job must be refused, and the second job's
// late result must not be stored.
TEST_F(WorkspaceDescribe, CancellingDuringAStepDropsItsResultAndLeavesLaterJobsUntouched)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 3);
    bool describableAfterCancel = true;
    bool wasRunningAfterCancel = true;
    QObject::connect(jobs[1].get(), &DescribeJob::stateChanged, &workspace, [&] {
        if (jobs[1]->state() != DescribeJobState::describing())
            return;
        workspace.cancelGeneration();
        // The loop still holds its slot until it notices; new describes are refused meanwhile.
        describableAfterCancel = workspace.canDescribeAll();
        wasRunningAfterCancel = workspace.isBatchRunning();
        workspace.describeJobs({jobs[2]});
    });
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));

    EXPECT_FALSE(describableAfterCancel);
    EXPECT_FALSE(wasRunningAfterCancel);
    EXPECT_EQ(jobs[0]->state(), DescribeJobState::described());
    EXPECT_EQ(jobs[1]->state(), DescribeJobState::ready());
    EXPECT_EQ(jobs[1]->result(), std::nullopt) << "the late result is dropped";
    EXPECT_EQ(jobs[2]->state(), DescribeJobState::ready());
    EXPECT_EQ(jobs[2]->result(), std::nullopt);
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Generation cancelled"));
    ASSERT_EQ(workspace.historyJobs().size(), 1);
    EXPECT_EQ(workspace.historyJobs().first()->id(), jobs[0]->id());
    EXPECT_TRUE(workspace.canDescribeAll());
}

// The cancel comes after the first job is described and saved, so the loop stops before starting
// the second job.
TEST_F(WorkspaceDescribe, CancellingBetweenJobsStopsBeforeTheNext)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 2);
    QObject::connect(jobs[0].get(), &DescribeJob::stateChanged, &workspace, [&] {
        if (jobs[0]->state() == DescribeJobState::described())
            workspace.cancelGeneration();
    });
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(jobs[0]->state(), DescribeJobState::described());
    EXPECT_EQ(jobs[1]->state(), DescribeJobState::ready());
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Generation cancelled"));
}

// An empty file created at the history folder's path makes every save fail. Each failed save
// raises an alert, two in all, yet both jobs end described and the status counts both.
TEST_F(WorkspaceDescribe, AHistoryWriteFailureAlertsAndTheBatchGoesOn)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 2);
    // A file where the history folder belongs: every save fails.
    QFile blocker(historyFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSignalSpy alerts(&workspace, &WorkspaceModel::alertChanged);
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(alerts.count(), 2);
    EXPECT_EQ(workspace.alert()->title, QStringLiteral("History could not be saved"));
    EXPECT_FALSE(workspace.alert()->message.isEmpty());
    EXPECT_EQ(jobs[0]->state(), DescribeJobState::described());
    EXPECT_EQ(jobs[1]->state(), DescribeJobState::described());
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 2 descriptions"));
}

// A re-describe overwrites the earlier edit. The workspace and the history keep a single record
// for the job, now holding the new output.
TEST_F(WorkspaceDescribe, DescribingAgainReplacesTheRecordAndTheEdit)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const DescribeJobPointer job = importImages(workspace, 1).first();
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    workspace.updateEditedText(QStringLiteral("My own words."), job);
    // Edit saves are delayed. The count of pending saves reaching zero means the edit has been
    // written.
    ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
    EXPECT_EQ(workspace.historyJobs().first()->editedText(), QStringLiteral("My own words."));

    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(job->editedText(), job->result()->outputText);
    ASSERT_EQ(workspace.historyJobs().size(), 1);
    EXPECT_EQ(workspace.historyJobs().first()->editedText(), job->result()->outputText);
}

// The record in the store is loaded as a history-only job. describeAll finds nothing it may
// describe, so it starts nothing and stays refused.
TEST_F(WorkspaceDescribe, DescribeAllSkipsHistoryAndDescribingJobs)
{
    MacHistoryStore(historyFolder()).files().write({sampleRecord(1)});
    WorkspaceModel& workspace = makeHeuristicModel();
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 1; }));
    workspace.describeAll();
    EXPECT_FALSE(workspace.isGenerating());
    EXPECT_FALSE(workspace.canDescribeAll());
}

// Automatic describe after a file import takes all three jobs, including the two that were
// imported earlier.
TEST_F(WorkspaceDescribe, AutomaticDescribeAfterImportTakesTheWholeBatch)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> older = importImages(workspace, 2);
    workspace.setAutoDescribe(true);
    workspace.importFiles({writeImage(QStringLiteral("new.png"))});
    ASSERT_TRUE(waitUntil([&] { return workspace.jobs().size() == 3 && workspace.describedJobCount() == 3; }));
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 3 descriptions"));
}

// After a paste, automatic describe takes only the pasted job, and the older job stays ready.
TEST_F(WorkspaceDescribe, AutomaticDescribeAfterAPasteTakesOnlyThePastedJob)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> older = importImages(workspace, 1);
    workspace.setAutoDescribe(true);
    // setMimeData takes ownership of the QMimeData, so it is not deleted here.
    auto* contents = new QMimeData;
    contents->setData(QStringLiteral("image/png"), pngBytes(QSize(40, 30), Qt::white));
    QGuiApplication::clipboard()->setMimeData(contents);
    workspace.pasteImage();
    ASSERT_TRUE(waitUntil([&] { return workspace.jobs().size() == 2 && workspace.describedJobCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(workspace.jobs().last()->state(), DescribeJobState::described());
    EXPECT_EQ(older.first()->state(), DescribeJobState::ready());
}

// Only the save made while the folder is blocked fails. The two other records land newest first,
// and one alert is raised.
TEST_F(WorkspaceDescribe, AHistoryWriteFailingMidBatchLosesOnlyThatJobsRecord)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const QList<DescribeJobPointer> jobs = importImages(workspace, 3);
    // While the second job is described, a file stands where the history folder belongs; the
    // folder is back for the third.
    const QString movedAway = root.filePath(QStringLiteral("history-moved-away"));
    QObject::connect(jobs[1].get(), &DescribeJob::stateChanged, &workspace, [&] {
        if (jobs[1]->state() != DescribeJobState::describing())
            return;
        // The real folder is moved aside, and a file is created in its place, so the second job's
        // save fails.
        ASSERT_TRUE(QDir().rename(historyFolder(), movedAway));
        QFile blocker(historyFolder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    });
    QObject::connect(jobs[2].get(), &DescribeJob::stateChanged, &workspace, [&] {
        if (jobs[2]->state() != DescribeJobState::describing())
            return;
        // The blocking file is removed and the folder put back before the third job is saved.
        ASSERT_TRUE(QFile::remove(historyFolder()));
        ASSERT_TRUE(QDir().rename(movedAway, historyFolder()));
    });
    QSignalSpy alerts(&workspace, &WorkspaceModel::alertChanged);
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));

    ASSERT_EQ(alerts.count(), 1);
    EXPECT_EQ(workspace.alert()->title, QStringLiteral("History could not be saved"));
    EXPECT_FALSE(workspace.alert()->message.isEmpty());
    for (const DescribeJobPointer& job : jobs)
        EXPECT_EQ(job->state(), DescribeJobState::described()) << job->sourceName().toStdString();
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Finished 3 descriptions"));
    QList<QUuid> stored;
    for (const MacHistoryRecord& record : MacHistoryStore(historyFolder()).files().load())
        stored.append(record.id);
    EXPECT_EQ(stored, (QList<QUuid>{jobs[2]->id(), jobs[0]->id()}));
    ASSERT_EQ(workspace.historyJobs().size(), 2);
    EXPECT_EQ(workspace.historyJobs().first()->id(), jobs[2]->id());
}

// A re-describe must drop an edit whose delayed save has not yet run, so the save cannot later
// write the old text over the new result.
TEST_F(WorkspaceDescribe, AnEditSaveStillWaitingNeverPutsTextBackThatANewResultReplaced)
{
    WorkspaceModel& workspace = makeHeuristicModel();
    const DescribeJobPointer job = importImages(workspace, 1).first();
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    const QString described = job->result()->outputText;

    // An edit whose save waits out its quiet period while the job is described again.
    workspace.updateEditedText(QStringLiteral("Typed just before describing again."), job);
    workspace.describeAll();
    ASSERT_TRUE(waitUntil([&] { return finished(workspace); }));
    EXPECT_EQ(job->editedText(), described) << "the new result replaces the edit";
    EXPECT_EQ(workspace.pendingHistorySaveCount(), 0);
    // Longer than the quiet period: a save still pending would have written by now.
    QTest::qWait(int(WorkspaceModel::editSaveQuietSeconds * 1000) + 250);
    const QList<MacHistoryRecord> stored = MacHistoryStore(historyFolder()).files().load();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().editedText, described);
    EXPECT_EQ(workspace.historyJobs().first()->editedText(), described);

    // An edit after the new result is the user's last word and is saved.
    workspace.updateEditedText(QStringLiteral("My final words."), job);
    ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
    EXPECT_EQ(MacHistoryStore(historyFolder()).files().load().first().editedText, QStringLiteral("My final words."));
}

}  // namespace
