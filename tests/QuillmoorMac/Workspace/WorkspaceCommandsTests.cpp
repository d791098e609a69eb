/*
 * Drives WorkspaceModel's user commands through the fixture's model, fake save panel and fake
 * desktop, checking their effect on jobs, selection, alerts, status text, clipboard and files. The
 * larger part concerns history saves. An edit of a described job is written to the history store
 * only after a quiet period of at least 450 ms, restarted by each further edit. A failed save
 * keeps the edit until a later save or the quit writes it. Rewrites of the history must keep jobs
 * whose edits are still waiting. Jobs are made "described" directly by setting a result, text,
 * options and state, so no describing model runs. Stored history is checked through a separate
 * synchronous store over the same folder.
 */
#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"
#include "QuillmoorMac/Workspace/SuggestedSaveName.h"
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "Support/QStringPrinter.h"
#include "FolderWriteWatch.h"
#include "OtherInstanceLock.h"
#include "WorkspaceTestSupport.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <QDir>

#include <chrono>
#include <functional>
#include <optional>

#include <sys/stat.h>

#include <exiv2/exiv2.hpp>

namespace {

// A workspace whose batch holds one described job, made without any model.
class WorkspaceCommands : public WorkspaceFixture {
protected:
    // Writes an image, imports it and waits for the job count to grow. The new job is taken as the
    // last in the list, then given a result, edited text equal to the result's text, options and
    // the described state, and selected. `format` is handed to writeImage unchanged.
    DescribeJobPointer describedJob(WorkspaceModel& workspace, const QString& name = QStringLiteral("cat.png"),
                                    const char* format = nullptr)
    {
        const qsizetype before = workspace.jobs().size();
        workspace.importFiles({writeImage(name, QSize(64, 48), format)});
        EXPECT_TRUE(waitUntil([&] { return workspace.jobs().size() > before; }));
        const DescribeJobPointer job = workspace.jobs().last();
        job->setResult(sampleResult(QStringLiteral("A grey cat on a sofa.")));
        job->setEditedText(job->result()->outputText);
        job->setOptionsUsed(sampleOptions());
        job->setState(DescribeJobState::described());
        workspace.setSelectionID(job->id());
        return job;
    }

    // A separate store over the same folder reads the file synchronously, so the check sees what
    // is on disk, not the model's lists; a decoding or file error would throw out of the test.
    QList<MacHistoryRecord> storedRecords() const { return MacHistoryStore(historyFolder()).files().load(); }
};

// Five edits, 100 ms apart, each restart the quiet period. One save stays pending throughout, and
// a single write with the final text happens at least 450 ms after the last edit.
TEST_F(WorkspaceCommands, EditsWithinTheQuietPeriodSaveOnceWithTheLastText)
{
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace);
    QSignalSpy historyChanges(&workspace, &WorkspaceModel::historyJobsChanged);
    QElapsedTimer sinceLastEdit;
    const QString text = QStringLiteral("Tabby");
    for (qsizetype length = 1; length <= text.size(); ++length) {
        workspace.updateEditedText(text.left(length), job);
        sinceLastEdit.start();
        EXPECT_EQ(workspace.pendingHistorySaveCount(), 1);
        QTest::qWait(100);
    }
    ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
    EXPECT_GE(sinceLastEdit.elapsed(), 450);
    // Only one save happened, so historyJobsChanged fires once.
    EXPECT_EQ(historyChanges.count(), 1);
    ASSERT_EQ(storedRecords().size(), 1);
    EXPECT_EQ(storedRecords().first().editedText, text);
    EXPECT_EQ(job->editedText(), text);
}

// An edit reaches the history store only once the whole quiet period has passed since it was
// made. The moment it reaches the store is the moment the store starts writing the file: the
// folder is watched for that on a thread of its own and timed on a monotonic clock.
TEST_F(WorkspaceCommands, AnEditReachesTheStoreNoSoonerThanTheWholeQuietPeriodAfterIt)
{
    using Clock = std::chrono::steady_clock;
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace);
    ASSERT_TRUE(QDir().mkpath(historyFolder()));
    // Eight rounds give the timing bound several chances to fail. A new watch is made each round,
    // so firstWrite sees only this round's write.
    for (int round = 1; round <= 8; ++round) {
        FolderWriteWatch watch(historyFolder());
        ASSERT_TRUE(watch.watching());
        // Timed before the call: a pause of this thread after the edit must not shorten the wait seen.
        const Clock::time_point edited = Clock::now();
        workspace.updateEditedText(QStringLiteral("Edit number %1 of the caption.").arg(round), job);
        ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
        const std::optional<Clock::time_point> written = watch.firstWrite();
        ASSERT_TRUE(written) << "round " << round;
        EXPECT_GE(*written - edited, std::chrono::milliseconds(450)) << "round " << round;
    }
}

// A job with no result has nothing to save. The edit changes only the job and schedules no save,
// and after 600 ms, longer than the quiet period, no history file exists.
TEST_F(WorkspaceCommands, EditingAJobNeverDescribedSavesNothing)
{
    WorkspaceModel& workspace = makeModel();
    workspace.importFiles({writeImage(QStringLiteral("plain.png"))});
    ASSERT_TRUE(waitUntil([&] { return workspace.jobs().size() == 1; }));
    const DescribeJobPointer job = workspace.jobs().first();
    workspace.updateEditedText(QStringLiteral("typed"), job);
    EXPECT_EQ(job->editedText(), QStringLiteral("typed"));
    EXPECT_EQ(workspace.pendingHistorySaveCount(), 0);
    QTest::qWait(600);
    EXPECT_FALSE(QFile::exists(historyPath()));
}

// A failed write keeps the edit: it is written again with the next save of any record, or at the
// quit, and never dropped silently. A history lock that another program does not release fails
// the write like any other cause, after the store's bounded wait.
TEST_F(WorkspaceCommands, AFailingEditSaveAlertsOncePerSaveAndKeepsTheEditForTheNextWrite)
{
    // Four runs combine two causes of failure with two ways the kept edit is written later. The
    // first cause puts a plain file in the folder's place; the second holds the lock file's flock
    // from another descriptor.
    enum class Cause { folderIsAFile, lockNeverReleased };
    enum class Next { anotherRecordsSave, quit };
    for (const Cause cause : {Cause::folderIsAFile, Cause::lockNeverReleased})
    for (const Next next : {Next::anotherRecordsSave, Next::quit}) {
        SCOPED_TRACE(cause == Cause::folderIsAFile ? "a file in the folder's place" : "the lock held by another program");
        SCOPED_TRACE(next == Next::quit ? "written at the quit" : "written with another record's save");
        // Clears the previous run's folder so each run starts without history.
        QDir(historyFolder()).removeRecursively();
        WorkspaceModel& workspace = makeModel();
        const DescribeJobPointer job = describedJob(workspace, QStringLiteral("cat.png"));
        const DescribeJobPointer other = describedJob(workspace, QStringLiteral("dog.png"));
        std::optional<OtherInstanceLock> otherProgram;
        if (cause == Cause::lockNeverReleased) {
            ASSERT_TRUE(QDir().mkpath(historyFolder()));
            otherProgram.emplace(historyFolder());
            ASSERT_TRUE(otherProgram->isLocked());
        } else {
            // Opening for writing creates an empty file where the folder should be, so the store
            // cannot create the folder; the file stays after `blocker` closes.
            QFile blocker(historyFolder());
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        QSignalSpy alerts(&workspace, &WorkspaceModel::alertChanged);
        // The three edits fall in one quiet period and become one failing save, hence one alert.
        for (const char* text : {"a", "ab", "abc"})
            workspace.updateEditedText(QString::fromLatin1(text), job);
        ASSERT_TRUE(waitUntil([&] { return alerts.count() == 1; }));
        // The wait beyond the quiet period shows that no retry or second alert follows on its own,
        // while the edit stays pending.
        QTest::qWait(600);
        EXPECT_EQ(alerts.count(), 1);
        EXPECT_EQ(workspace.alert()->title, QStringLiteral("History could not be saved"));
        EXPECT_EQ(job->editedText(), QStringLiteral("abc"));
        EXPECT_EQ(workspace.pendingHistorySaveCount(), 1);

        // With the cause removed, either the quit or another record's save must write the kept
        // "abc".
        if (otherProgram)
            otherProgram->release();
        else
            ASSERT_TRUE(QFile::remove(historyFolder()));
        if (next == Next::quit)
            workspace.stopWork();
        else
            workspace.updateEditedText(QStringLiteral("A dog."), other);
        ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
        const QList<MacHistoryRecord> stored = storedRecords();
        const auto record = std::find_if(stored.cbegin(), stored.cend(), [&](const auto& r) { return r.id == job->id(); });
        ASSERT_NE(record, stored.cend());
        EXPECT_EQ(record->editedText, QStringLiteral("abc"));
        // The successful write adds no alert.
        EXPECT_EQ(alerts.count(), 1);
        // Each run ends the model, so the next run builds a fresh one over a cleared folder.
        quitModel();
    }
}

TEST_F(WorkspaceCommands, EditsOfAHistoryJobSaveToItsOwnRecord)
{
    const MacHistoryRecord stored = sampleRecord(1);
    // The record is written before the model exists, so the model loads it as a history job at
    // start.
    MacHistoryStore(historyFolder()).files().write({stored});
    WorkspaceModel& workspace = makeModel();
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 1; }));
    // Editing a history job updates its existing record: one record with the same id and the new
    // text.
    workspace.updateEditedText(QStringLiteral("Shorter."), workspace.historyJobs().first());
    ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
    ASSERT_EQ(storedRecords().size(), 1);
    EXPECT_EQ(storedRecords().first().id, stored.id);
    EXPECT_EQ(storedRecords().first().editedText, QStringLiteral("Shorter."));
}

TEST_F(WorkspaceCommands, RemovingARecordMovesTheSelectionByTheRule)
{
    const MacHistoryRecord first = sampleRecord(1), second = sampleRecord(2);
    MacHistoryStore(historyFolder()).files().write({first, second});
    WorkspaceModel& workspace = makeModel();
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 2; }));

    // Remove Selected Item on a history job only asks.
    workspace.setSelectionID(first.id);
    // For a history job the command only raises a confirming alert carrying the removal action;
    // both history jobs remain.
    workspace.confirmRemoveFromHistory();
    ASSERT_TRUE(workspace.alert().has_value());
    EXPECT_EQ(workspace.alert()->title, QStringLiteral("Remove from History?"));
    EXPECT_EQ(workspace.alert()->message,
              QStringLiteral("“photo-1.jpg” and its saved description will be permanently removed."));
    EXPECT_EQ(workspace.alert()->destructiveActionTitle, QStringLiteral("Remove"));
    EXPECT_EQ(workspace.alert()->action, WorkspaceAlertAction::removeHistory(first.id));
    EXPECT_EQ(workspace.historyJobs().size(), 2);

    // With a batch, the first batch job is selected afterwards.
    workspace.importFiles({writeImage(QStringLiteral("batch.png"))});
    ASSERT_TRUE(waitUntil([&] { return workspace.jobs().size() == 1; }));
    // The action captured before the import still removes `first`, and the selection moves to the
    // first batch job.
    workspace.performAlertAction(*workspace.alert()->action);
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 1; }));
    EXPECT_EQ(workspace.selectionID(), workspace.jobs().first()->id());
    EXPECT_EQ(storedRecords().size(), 1);

    // A batch job is removed at once; then the first history job is selected.
    workspace.confirmRemoveFromHistory();
    EXPECT_TRUE(workspace.jobs().isEmpty());
    EXPECT_EQ(workspace.selectionID(), second.id);

    // Removing the last history job with no batch left clears the selection.
    workspace.performAlertAction(WorkspaceAlertAction::removeHistory(second.id));
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().isEmpty(); }));
    EXPECT_EQ(workspace.selectionID(), std::nullopt);
}

TEST_F(WorkspaceCommands, AFailedRemovalKeepsListsAndSelection)
{
    const MacHistoryRecord stored = sampleRecord(1);
    MacHistoryStore(historyFolder()).files().write({stored});
    WorkspaceModel& workspace = makeModel();
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 1; }));
    workspace.setSelectionID(stored.id);
    // The file is made undecodable after the model loaded it, so the removal's read fails.
    QFile file(historyPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{broken");
    file.close();
    workspace.performAlertAction(WorkspaceAlertAction::removeHistory(stored.id));
    ASSERT_TRUE(waitUntil([&] { return workspace.alert().has_value(); }));
    // The failure alerts and leaves the in-memory history list and the selection as they were.
    EXPECT_EQ(workspace.alert()->title, QStringLiteral("History could not be updated"));
    EXPECT_EQ(workspace.historyJobs().size(), 1);
    EXPECT_EQ(workspace.selectionID(), stored.id);
}

TEST_F(WorkspaceCommands, CopyPutsTheEditedTextOnTheClipboard)
{
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace);
    workspace.copyAltText();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("A grey cat on a sofa."));
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Alt text copied"));

    // An empty string is copied as empty with its own status, while a missing text (nullopt)
    // copies nothing, sets no status and leaves the clipboard alone.
    job->setEditedText(QString());
    workspace.copyAltText();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Copied empty alt attribute"));

    job->setEditedText(std::nullopt);
    QGuiApplication::clipboard()->setText(QStringLiteral("left alone"));
    QSignalSpy statusChanges(&workspace, &WorkspaceModel::transientStatusChanged);
    workspace.copyAltText();
    EXPECT_EQ(statusChanges.count(), 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("left alone"));
}

TEST_F(WorkspaceCommands, ExportWritesOneSortedRecordUnderTheSuggestedName)
{
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace);
    // With no edited text, the export falls back to the result's outputText.
    job->setEditedText(std::nullopt);  // never edited: the result's own text is exported
    const QString target = root.filePath(QStringLiteral("out.json"));
    savePanel->answer = target;
    workspace.exportSelectedJSON();
    ASSERT_EQ(savePanel->requests.size(), 1);
    // The proposed name is the source name with "-alt-text.json" appended, so "cat.png" keeps its
    // extension before the suffix.
    EXPECT_EQ(savePanel->requests.first().proposedName, QStringLiteral("cat.png-alt-text.json"));
    EXPECT_EQ(savePanel->requests.first().allowedType, QStringLiteral("application/json"));
    ASSERT_TRUE(waitUntil([&] { return workspace.transientStatus() == QStringLiteral("JSON exported"); }));

    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    // The exported object has exactly the six record keys, in sorted order in the text, and
    // decodes back to the job's id.
    EXPECT_EQ(object.keys(), (QStringList{QStringLiteral("createdAt"), QStringLiteral("editedText"), QStringLiteral("id"),
                                          QStringLiteral("options"), QStringLiteral("result"),
                                          QStringLiteral("sourceName")}));
    EXPECT_EQ(object[QStringLiteral("editedText")].toString(), QStringLiteral("A grey cat on a sofa."));
    EXPECT_LT(text.indexOf("\"createdAt\""), text.indexOf("\"sourceName\""));
    EXPECT_EQ(MacHistoryRecord::fromJson(object).id, job->id());
}

TEST_F(WorkspaceCommands, ExportWithoutAResultOrWithACancelledPanelDoesNothingVisible)
{
    WorkspaceModel& workspace = makeModel();
    workspace.importFiles({writeImage(QStringLiteral("bare.png"))});
    ASSERT_TRUE(waitUntil([&] { return workspace.jobs().size() == 1; }));
    workspace.setSelectionID(workspace.jobs().first()->id());
    // A job without a result asks for no save panel at all.
    workspace.exportSelectedJSON();
    EXPECT_TRUE(savePanel->requests.isEmpty());

    // A described job is added and selected; the panel has no answer, which the fixture treats as
    // a cancel, so status and alert stay unchanged.
    describedJob(workspace);
    const QString status = workspace.transientStatus();
    workspace.exportSelectedJSON();  // the panel answers nothing: cancelled
    EXPECT_EQ(savePanel->requests.size(), 1);
    EXPECT_EQ(workspace.transientStatus(), status);
    EXPECT_FALSE(workspace.alert().has_value());
}

TEST_F(WorkspaceCommands, AnExportThatCannotBeWrittenRaisesItsAlert)
{
    WorkspaceModel& workspace = makeModel();
    describedJob(workspace);
    // The chosen folder does not exist; the export does not create it and raises its alert with a
    // non-empty message.
    savePanel->answer = root.filePath(QStringLiteral("missing-folder/out.json"));
    workspace.exportSelectedJSON();
    ASSERT_TRUE(waitUntil([&] { return workspace.alert().has_value(); }));
    EXPECT_EQ(workspace.alert()->title, QStringLiteral("The export could not be saved"));
    EXPECT_FALSE(workspace.alert()->message.isEmpty());
}

TEST_F(WorkspaceCommands, SavingTheDescribedImageEmbedsTheTextAndWritesWhereTheUserChose)
{
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace, QStringLiteral("harbour.jpeg"), "JPEG");
    // The text is set through updateEditedText, and the saved JPEG must carry it both as the IPTC
    // caption and as the EXIF ImageDescription, read back with Exiv2.
    workspace.updateEditedText(QStringLiteral("Boats in a harbour at dusk."), job);
    const QString target = root.filePath(QStringLiteral("saved.jpeg"));
    savePanel->answer = target;
    workspace.saveDescribedImage();
    ASSERT_TRUE(waitUntil([&] { return workspace.transientStatus() == QStringLiteral("Image saved with description metadata"); }));
    ASSERT_EQ(savePanel->requests.size(), 1);
    // The proposed name inserts "-described" before the extension: "harbour.jpeg" becomes
    // "harbour-described.jpeg".
    EXPECT_EQ(savePanel->requests.first().proposedName, QStringLiteral("harbour-described.jpeg"));
    EXPECT_EQ(savePanel->requests.first().allowedType, QStringLiteral("image/jpeg"));

    auto image = Exiv2::ImageFactory::open(target.toStdString());
    image->readMetadata();
    EXPECT_EQ(image->iptcData()["Iptc.Application2.Caption"].toString(), "Boats in a harbour at dusk.");
    EXPECT_EQ(image->exifData()["Exif.Image.ImageDescription"].toString(), "Boats in a harbour at dusk.");
}

TEST_F(WorkspaceCommands, SavingNeedsAnImageAndTextAndACancelledPanelWritesNothing)
{
    const MacHistoryRecord stored = sampleRecord(1);
    MacHistoryStore(historyFolder()).files().write({stored});
    WorkspaceModel& workspace = makeModel();
    ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 1; }));
    workspace.setSelectionID(stored.id);
    // A history job has no image and an empty text has nothing to embed; neither asks for a panel,
    // which the 100 ms wait gives time to show.
    workspace.saveDescribedImage();  // a history job has no image
    const DescribeJobPointer job = describedJob(workspace);
    job->setEditedText(QString());
    workspace.saveDescribedImage();
    QTest::qWait(100);
    EXPECT_TRUE(savePanel->requests.isEmpty());

    job->setEditedText(QStringLiteral("A cat."));
    const QString status = workspace.transientStatus();
    // With text present the panel is asked, but no answer was set, so the save is cancelled with
    // no status or alert.
    workspace.saveDescribedImage();
    ASSERT_TRUE(waitUntil([&] { return savePanel->requests.size() == 1; }));
    QTest::qWait(50);
    EXPECT_EQ(workspace.transientStatus(), status);
    EXPECT_FALSE(workspace.alert().has_value());
}

TEST_F(WorkspaceCommands, AnImageTheEmbedderRefusesRaisesTheAlert)
{
    WorkspaceModel& workspace = makeModel();
    // The BMP is refused before any panel is asked, so no request is made and no file is created.
    const DescribeJobPointer job = describedJob(workspace, QStringLiteral("pic.bmp"), "BMP");
    savePanel->answer = root.filePath(QStringLiteral("never.bmp"));
    workspace.saveDescribedImage();
    ASSERT_TRUE(waitUntil([&] { return workspace.alert().has_value(); }));
    EXPECT_EQ(workspace.alert()->title, QStringLiteral("The described image could not be saved"));
    EXPECT_TRUE(savePanel->requests.isEmpty());
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("never.bmp"))));
}

TEST_F(WorkspaceCommands, SuggestedNamesKeepTheFileExtensionOrUseTheTypes)
{
    // A pasted image has no extension, so ".png" comes from its content type.
    const DescribeJob pasted(QStringLiteral("Pasted image"), JobImageSource::memory(pngBytes(QSize(8, 8))), QSizeF(8, 8));
    EXPECT_EQ(SuggestedSaveName::make(pasted), QStringLiteral("Pasted image-described.png"));

    const DescribeJob jpeg(QStringLiteral("photo.jpeg"), JobImageSource::file(QUrl::fromLocalFile("/x/photo.jpeg")), {});
    EXPECT_EQ(SuggestedSaveName::make(jpeg), QStringLiteral("photo-described.jpeg"));
    EXPECT_EQ(SuggestedSaveName::contentType(*jpeg.imageSource()), QStringLiteral("image/jpeg"));

    // The TIFF is saved without an extension. Its type comes only from the file's bytes, giving
    // "scan-described.tif"; without the type the name gets no extension.
    const QString tiffPath = root.filePath(QStringLiteral("scan"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(tiffPath, "TIFF"));
    QFile tiffFile(tiffPath);
    ASSERT_TRUE(tiffFile.open(QIODevice::ReadOnly));
    const DescribeJob tiff(QStringLiteral("scan"), JobImageSource::file(QUrl::fromLocalFile(tiffPath)), {});
    const std::optional<QString> type = SuggestedSaveName::contentType(*tiff.imageSource(), tiffFile.readAll());
    EXPECT_EQ(type, QStringLiteral("image/tiff"));
    EXPECT_EQ(SuggestedSaveName::make(tiff, type), QStringLiteral("scan-described.tif"));
    EXPECT_EQ(SuggestedSaveName::make(tiff), QStringLiteral("scan-described"));
}

TEST_F(WorkspaceCommands, RevealShowsOnlyFiles)
{
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace);
    // Reveal passes the selected job's local file path to the desktop; with nothing selected it
    // adds nothing.
    workspace.revealSelectedInFinder();
    EXPECT_EQ(desktop->revealed, QStringList{job->fileURL()->toLocalFile()});
    workspace.setSelectionID(std::nullopt);
    workspace.revealSelectedInFinder();
    EXPECT_EQ(desktop->revealed.size(), 1);
}

TEST_F(WorkspaceCommands, CancellingWhenNothingRunsOnlySetsTheStatus)
{
    WorkspaceModel& workspace = makeModel();
    const DescribeJobPointer job = describedJob(workspace);
    // Cancelling with no generation running only sets the status; the described job keeps its
    // state.
    workspace.cancelGeneration();
    EXPECT_EQ(workspace.transientStatus(), QStringLiteral("Generation cancelled"));
    EXPECT_EQ(job->state(), DescribeJobState::described());
}

}  // namespace

// Saves of other records rebuild the history jobs: an edit still in its quiet period keeps its
// job object, its text and its pending write, and is stored in the end.
TEST_F(WorkspaceCommands, AnEditWaitingForItsQuietPeriodSurvivesWhatRewritesTheHistory)
{
    // In both cases the other write lands while the edit of historyJobs()[0] is still in its quiet
    // period.
    enum class Trigger { anotherEditsSave, aRemoval };
    for (const Trigger trigger : {Trigger::anotherEditsSave, Trigger::aRemoval}) {
        SCOPED_TRACE(trigger == Trigger::aRemoval ? "a removal" : "another edit's save");
        const MacHistoryRecord first = sampleRecord(1), second = sampleRecord(2), third = sampleRecord(3);
        MacHistoryStore(historyFolder()).files().write({first, second, third});
        WorkspaceModel& workspace = makeModel();
        ASSERT_TRUE(waitUntil([&] { return workspace.historyJobs().size() == 3; }));
        const DescribeJobPointer edited = workspace.historyJobs()[0];
        const DescribeJobPointer other = workspace.historyJobs()[1];

        // The other record is edited 250 ms before the watched edit, so its save lands about 250
        // ms before the watched edit's quiet period ends.
        if (trigger == Trigger::anotherEditsSave)
            workspace.updateEditedText(QStringLiteral("The other record's new text."), other);
        QTest::qWait(250);
        workspace.updateEditedText(QStringLiteral("Typed while the history changed."), edited);
        if (trigger == Trigger::aRemoval)
            workspace.performAlertAction(WorkspaceAlertAction::removeHistory(third.id));
        // The other write lands while this edit still waits for the rest of its quiet period.
        ASSERT_TRUE(waitUntil([&] {
            // For the edit case the wait ends once the other save is done and at most the watched
            // edit remains pending.
            return trigger == Trigger::aRemoval ? workspace.historyJobs().size() == 2
                                                : other->editedText() == QStringLiteral("The other record's new text.") &&
                                                      workspace.pendingHistorySaveCount() <= 1;
        }));
        // The same job object must survive the rebuild, compared by pointer, along with its
        // unsaved text.
        EXPECT_TRUE(workspace.historyJobs().contains(edited)) << "the job was rebuilt: its view would go";
        EXPECT_EQ(edited->editedText(), QStringLiteral("Typed while the history changed."));

        ASSERT_TRUE(waitUntil([&] { return workspace.pendingHistorySaveCount() == 0; }));
        const QList<MacHistoryRecord> stored = storedRecords();
        ASSERT_FALSE(stored.isEmpty());
        // The watched edit is written last, so its upsert puts it at the top, with the other
        // record's save just below it.
        EXPECT_EQ(stored.first().id, edited->id());
        EXPECT_EQ(stored.first().editedText, QStringLiteral("Typed while the history changed."));
        if (trigger == Trigger::anotherEditsSave) {
            EXPECT_EQ(stored[1].editedText, QStringLiteral("The other record's new text."));
        }
        EXPECT_TRUE(workspace.historyJobs().contains(edited));
        quitModel();
        QDir(historyFolder()).removeRecursively();
    }
}

// Quitting writes an edit typed just before at once, without the rest of its quiet period, also
// when the model goes right after.
TEST_F(WorkspaceCommands, QuittingWritesAnEditStillInItsQuietPeriod)
{
    // Runs once with the model kept and once with it destroyed right after stopWork.
    for (const bool modelGoes : {false, true}) {
        SCOPED_TRACE(modelGoes ? "the model goes at once" : "the model stays");
        QDir(historyFolder()).removeRecursively();
        WorkspaceModel& workspace = makeModel();
        const DescribeJobPointer job = describedJob(workspace);
        // This copy of the shared pointer keeps the store object alive for the iteration even when
        // the model is reset.
        const std::shared_ptr<MacHistoryStore> history = store;
        workspace.updateEditedText(QStringLiteral("Typed a moment before the quit."), job);
        // 100 ms is well inside the quiet period, so the save is still pending when stopWork runs.
        QTest::qWait(100);
        workspace.stopWork();
        if (modelGoes)
            model.reset();
        else
            ASSERT_TRUE(waitUntil([&] { return !workspace.hasWorkInFlight(); }));
        // The quit writes the edit without waiting out the rest of the quiet period, in both
        // cases.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(historyPath()); }));
        ASSERT_EQ(storedRecords().size(), 1);
        EXPECT_EQ(storedRecords().first().editedText, QStringLiteral("Typed a moment before the quit."));
        quitModel();
    }
}

// The imported file may since have become a pipe (whose open would wait for a writer for ever),
// a folder or a huge sparse file: saving refuses it at once, with the import's own sentence for
// the huge file, asks for no save panel, and leaves no thread behind.
TEST_F(WorkspaceCommands, SavingAnImageWhoseFileWasSwappedRefusesItPromptly)
{
    struct Swap {
        const char* name;
        std::function<void(const QString&)> make;
        std::optional<QString> message;
    };
    // One byte over the import limit; resize extends the file without writing data.
    const qint64 tooLarge = ImageNormalizer::sizeLimit + 1;
    // Only the oversized file has an expected message, the import's own error text for
    // imageTooLarge.
    const Swap swaps[] = {
        {"a pipe", [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         std::nullopt},
        {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkdir(path)); }, std::nullopt},
        {"a sparse file over the limit",
         [&](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_TRUE(file.resize(tooLarge));
         },
         WorkspaceModel::errorMessage(std::make_exception_ptr(BrisfellPipelineError::imageTooLarge(tooLarge)))},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        WorkspaceModel& workspace = makeModel();
        // The length of the case name keeps file names distinct: "a pipe" gives swapped-6.png, "a
        // folder" swapped-8.png, and the sparse case swapped-28.png.
        const QString name = QStringLiteral("swapped-%1.png").arg(QString::fromLatin1(swap.name).size());
        const DescribeJobPointer job = describedJob(workspace, name);
        // The imported file is deleted and replaced at the same path after the job was described.
        const QString path = job->fileURL()->toLocalFile();
        ASSERT_TRUE(QFile::remove(path));
        swap.make(path);
        savePanel->requests.clear();
        savePanel->answer = root.filePath(QStringLiteral("never.png"));

        workspace.saveDescribedImage();
        // The 1000 ms limit checks that the refusal is prompt rather than a blocked open.
        ASSERT_TRUE(waitUntil([&] { return workspace.alert().has_value(); }, 1000));
        EXPECT_EQ(workspace.alert()->title, QStringLiteral("The described image could not be saved"));
        if (swap.message) {
            EXPECT_EQ(workspace.alert()->message, *swap.message);
        }
        EXPECT_TRUE(savePanel->requests.isEmpty());
        // The shared worker pool must drain, so no thread is left blocked on the swapped file.
        EXPECT_TRUE(waitUntil([] { return BackgroundWork::workspacePool().activeThreadCount() == 0; }, 1000));
        quitModel();
    }
}

TEST_F(WorkspaceCommands, QuittingBeforeTheSavePanelShowsNoPanelAndNoAlert)
{
    WorkspaceModel& workspace = makeModel();
    describedJob(workspace, QStringLiteral("harbour.jpeg"), "JPEG");
    savePanel->answer = root.filePath(QStringLiteral("never.jpeg"));
    // stopWork follows the save request at once, so the save must stop before the panel: no
    // request, no alert and no file at the chosen path.
    workspace.saveDescribedImage();
    workspace.stopWork();
    ASSERT_TRUE(waitUntil([&] { return !workspace.hasWorkInFlight(); }));
    EXPECT_TRUE(savePanel->requests.isEmpty());
    EXPECT_FALSE(workspace.alert().has_value());
    EXPECT_FALSE(QFile::exists(*savePanel->answer));
}
