/*
 * Carries out the small user commands: starting a new batch, cancelling generation, copying alt
 * text, exporting JSON, revealing a file and confirming a removal. Most act on the job found by
 * selectedJob and return silently when there is no selection or it lacks the data they need. The
 * JSON export writes off the main thread in a counted coroutine that reports back only while the
 * model still exists.
 */
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "QuillmoorMac/Workspace/AtomicFileWriter.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include <QPointer>

void WorkspaceModel::startNewBatch()
{
    // Stops a running describe loop first. The loop holds its own list of jobs and would otherwise
    // go on describing jobs that are no longer shown.
    cancelGeneration();
    setJobs({});
    const QList<DescribeJobPointer> history = visibleHistoryJobs();
    // Selects the first history job not hidden by the batch, or nothing when history is empty.
    setSelectionID(history.isEmpty() ? std::nullopt : std::optional<QUuid>(history.first()->id()));
    setTransientStatus(QStringLiteral("Ready for a new batch"));
}

void WorkspaceModel::cancelGeneration()
{
    // Cooperative: the loop keeps its slot until it notices and ends.
    if (generationTask)
        generationTask->request_stop();
    setIsBatchRunning(false);
    // Jobs that were mid-describe become ready again at once, so they can be described again.
    for (const DescribeJobPointer& job : batchJobs)
        if (job->state().kind() == DescribeJobState::Case::describing)
            job->setState(DescribeJobState::ready());
    setTransientStatus(QStringLiteral("Generation cancelled"));
}

void WorkspaceModel::copyAltText()
{
    const DescribeJobPointer job = selectedJob();
    // A job without edited text does nothing. An empty text is still copied and gets its own
    // status message.
    if (!job || !job->editedText())
        return;
    const QString text = *job->editedText();
    environment.desktop.pasteboard->setText(text);
    setTransientStatus(text.isEmpty() ? QStringLiteral("Copied empty alt attribute") : QStringLiteral("Alt text copied"));
}

void WorkspaceModel::exportSelectedJSON()
{
    const DescribeJobPointer job = selectedJob();
    if (!job || !job->result() || !job->optionsUsed())
        return;
    const std::optional<MacHistoryRecord> record = job->exportRecord();
    if (!record)
        return;
    const QByteArray data = record->encode();
    // Cancelling the panel gives none, and nothing is written.
    const std::optional<QString> path = environment.desktop.savePanel->run(
        {job->sourceName() + QStringLiteral("-alt-text.json"), QStringLiteral("application/json")});
    if (!path)
        return;
    // Not awaited; the coroutine's token counts it as work in flight.
    runExportJSON(data, *path);
}

QCoro::Task<> WorkspaceModel::runExportJSON(QByteArray data, QString path)
{
    const TaskCounter::Token running = tasks.enter();
    const QPointer<WorkspaceModel> model(this);
    try {
        // Writing and flushing to the disk may take long: never on the main thread.
        QCoro::Task<> written = BackgroundWork::run([path, data] { AtomicFileWriter::write(path, data); });
        co_await written;
        if (model)
            model->setTransientStatus(QStringLiteral("JSON exported"));
    } catch (const std::exception& error) {
        if (model)
            model->raiseAlert(QStringLiteral("The export could not be saved"), errorMessage(error));
    }
}

void WorkspaceModel::revealSelectedInFinder()
{
    const DescribeJobPointer job = selectedJob();
    if (!job)
        return;
    if (const std::optional<QUrl> file = job->fileURL())
        environment.desktop.workspace->revealInFileManager(file->toLocalFile());
}

void WorkspaceModel::confirmRemoveFromHistory()
{
    if (!selection)
        return;
    // A batch job is removed from the batch only, with no alert and no change to history. The
    // selection moves to the first remaining batch job, else the first history job.
    for (qsizetype index = 0; index < batchJobs.size(); ++index) {
        if (batchJobs[index]->id() != *selection)
            continue;
        QList<DescribeJobPointer> remaining = batchJobs;
        remaining.removeAt(index);
        setJobs(remaining);
        if (!batchJobs.isEmpty())
            setSelectionID(batchJobs.first()->id());
        else if (!storedJobs.isEmpty())
            setSelectionID(storedJobs.first()->id());
        else
            setSelectionID(std::nullopt);
        return;
    }
    // A history job is not removed here; the alert carries a removeHistory action that does the
    // removal when performed.
    for (const DescribeJobPointer& job : storedJobs) {
        if (job->id() != *selection)
            continue;
        WorkspaceAlert alert;
        alert.title = QStringLiteral("Remove from History?");
        alert.message = QStringLiteral("“") + job->sourceName() +
                        QStringLiteral("” and its saved description will be permanently removed.");
        alert.destructiveActionTitle = QStringLiteral("Remove");
        alert.action = WorkspaceAlertAction::removeHistory(job->id());
        setAlert(alert);
        return;
    }
}
