#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "BrisfellCore/AltTextEmbedder.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "BrisfellCore/RegularFile.h"
#include "Platform/Foundation/CancellationError.h"
#include "QuillmoorMac/Workspace/AtomicFileWriter.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"
#include "QuillmoorMac/Workspace/SuggestedSaveName.h"

#include <QCoro/QCoroTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <stop_token>

namespace {

Q_LOGGING_CATEGORY(historyLog, "quillmoor.workspace.History")

// Qt's default timer may fire up to 5% early, and an edit must rest for the whole quiet period
// before it is saved: the wait uses a precise timer and sleeps again for any remainder. A stop
// request ends the wait at once.
QCoro::Task<> sleepAtLeast(std::chrono::milliseconds period, std::stop_token stop)
{
    using namespace std::chrono;
    const steady_clock::time_point end = steady_clock::now() + period;
    for (milliseconds left = period; left > milliseconds::zero() && !stop.stop_requested();
         left = ceil<milliseconds>(end - steady_clock::now())) {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(left);
        // Stops are requested on the main thread, where the timer lives.
        const std::stop_callback wake(stop, [&timer] { timer.start(0); });
        co_await timer;
    }
}

}  // namespace

void WorkspaceModel::updateEditedText(const QString& text, const DescribeJobPointer& job)
{
    if (!job)
        return;
    job->setEditedText(text);
    const std::optional<MacHistoryRecord> record = job->record(text);
    if (!record)
        return;  // never described: nothing to save
    if (const auto pending = historySaveTasks.find(job->id()); pending != historySaveTasks.end())
        pending->quietPeriod.request_stop();
    std::stop_source quietPeriod;
    historySaveTasks.insert(job->id(), PendingEditSave{quietPeriod, *record});
    if (quitting.stop_requested())
        writePendingEdit(job->id());
    else
        runEditSave(job->id(), quietPeriod);
}

void WorkspaceModel::dropPendingEditSave(const QUuid& jobID)
{
    // A save already writing has reached the store first; one still waiting never writes.
    if (const auto pending = historySaveTasks.find(jobID); pending != historySaveTasks.end()) {
        pending->quietPeriod.request_stop();
        historySaveTasks.erase(pending);
    }
}

int WorkspaceModel::pendingHistorySaveCount() const
{
    return int(historySaveTasks.size());
}

void WorkspaceModel::writePendingEdits()
{
    // Every edit not yet in the file is written now, without the rest of its quiet period; one
    // whose write is under way already has it.
    QList<QUuid> unwritten;
    for (auto pending = historySaveTasks.begin(); pending != historySaveTasks.end(); ++pending) {
        pending->quietPeriod.request_stop();
        if (!pending->writing)
            unwritten.append(pending.key());
    }
    for (const QUuid& id : unwritten)
        writePendingEdit(id);
}

bool WorkspaceModel::isWritingEdits() const
{
    return std::any_of(historySaveTasks.cbegin(), historySaveTasks.cend(),
                       [](const PendingEditSave& pending) { return pending.writing; });
}

QCoro::Task<> WorkspaceModel::runEditSave(QUuid id, std::stop_source quietPeriod)
{
    const TaskCounter::Token running = tasks.enter();
    const QPointer<WorkspaceModel> model(this);
    const std::stop_token stop = quietPeriod.get_token();
    co_await sleepAtLeast(std::chrono::milliseconds(qint64(editSaveQuietSeconds * 1000)), stop);
    // Stopped: a newer edit replaced this one, the describe loop's save superseded it, or the
    // quit is writing it already.
    if (stop.stop_requested() || !model)
        co_return;
    model->writePendingEdit(id);
}

QCoro::Task<> WorkspaceModel::writePendingEdit(QUuid id)
{
    const auto pending = historySaveTasks.find(id);
    if (pending == historySaveTasks.end())
        co_return;
    pending->writing = true;
    pending->failed = false;
    const MacHistoryRecord record = pending->record;
    const TaskCounter::Token running = tasks.enter();
    const QPointer<WorkspaceModel> model(this);
    const std::shared_ptr<MacHistoryStore> store = historyStore;
    // The write goes on whatever happens to the model or the job meanwhile; only its bookkeeping
    // needs the model. An entry holding a newer edit belongs to that edit.
    auto entry = [&]() -> PendingEditSave* {
        if (!model)
            return nullptr;
        const auto found = model->historySaveTasks.find(id);
        return found != model->historySaveTasks.end() && found->record == record ? &*found : nullptr;
    };
    try {
        QCoro::Task<QList<MacHistoryRecord>> saving = store->upsert(record);
        const QList<MacHistoryRecord> records = co_await saving;
        if (entry())
            model->historySaveTasks.remove(id);
        if (model)
            model->historySaved(records);
    } catch (const std::exception& error) {
        if (PendingEditSave* kept = entry()) {
            kept->writing = false;
            kept->failed = true;
        }
        // At the quit no window is left to show the alert: the error and the words go to the log.
        if (!model || model->quitting.stop_requested())
            qCWarning(historyLog).noquote() << "An edit of" << record.sourceName
                                            << "could not be saved:" << errorMessage(error) << "Text:" << record.editedText;
        if (model)
            model->raiseAlert(QStringLiteral("History could not be saved"), errorMessage(error));
    }
}

void WorkspaceModel::retryFailedEditSaves()
{
    QList<QUuid> failed;
    for (auto pending = historySaveTasks.cbegin(); pending != historySaveTasks.cend(); ++pending)
        if (pending->failed)
            failed.append(pending.key());
    for (const QUuid& id : failed)
        writePendingEdit(id);
}

void WorkspaceModel::historySaved(const QList<MacHistoryRecord>& records)
{
    setHistoryRecords(records);
    // The store took a write just now: an edit whose write failed earlier goes again.
    retryFailedEditSaves();
}

void WorkspaceModel::performAlertAction(const WorkspaceAlertAction& action)
{
    switch (action.kind) {
    case WorkspaceAlertAction::Case::removeHistory:
        // The user chose to remove the record: an edit still waiting would bring it back.
        dropPendingEditSave(action.jobID);
        runHistoryRemoval(action.jobID);
        break;
    }
}

QCoro::Task<> WorkspaceModel::runHistoryRemoval(QUuid id)
{
    const TaskCounter::Token running = tasks.enter();
    const QPointer<WorkspaceModel> model(this);
    const std::shared_ptr<MacHistoryStore> store = historyStore;
    try {
        QCoro::Task<QList<MacHistoryRecord>> removing = store->remove(id);
        const QList<MacHistoryRecord> records = co_await removing;
        if (!model)
            co_return;
        model->historySaved(records);
        if (!model->batchJobs.isEmpty())
            model->setSelectionID(model->batchJobs.first()->id());
        else if (!model->storedJobs.isEmpty())
            model->setSelectionID(model->storedJobs.first()->id());
        else
            model->setSelectionID(std::nullopt);
    } catch (const std::exception& error) {
        if (model)
            model->raiseAlert(QStringLiteral("History could not be updated"), errorMessage(error));
    }
}

void WorkspaceModel::saveDescribedImage()
{
    const DescribeJobPointer job = selectedJob();
    if (!job || !job->imageSource() || !job->editedText() || job->editedText()->isEmpty())
        return;
    runSaveDescribedImage(job, *job->imageSource(), *job->editedText(), quitting.get_token());
}

namespace {

// The file as imported, or refused: it may have become a pipe, a device or a huge file since.
QByteArray loadImageBytes(const JobImageSource& source)
{
    if (source.isMemory())
        return source.data();
    return RegularFile::readImage(source.url().toLocalFile(), ImageNormalizer::sizeLimit);
}

}  // namespace

QCoro::Task<> WorkspaceModel::runSaveDescribedImage(DescribeJobPointer job, JobImageSource source, QString text,
                                                    std::stop_token stop)
{
    const TaskCounter::Token running = tasks.enter();
    const QPointer<WorkspaceModel> model(this);
    const QString alertTitle = QStringLiteral("The described image could not be saved");
    QByteArray embedded;
    std::optional<QString> contentType;
    try {
        auto embedding = [source, text, stop] {
            const QByteArray bytes = loadImageBytes(source);
            if (stop.stop_requested())
                throw CancellationError();
            return std::pair{AltTextEmbedder::embed(bytes, text, stop), SuggestedSaveName::contentType(source, bytes)};
        };
        QCoro::Task<std::pair<QByteArray, std::optional<QString>>> loading = BackgroundWork::run(std::move(embedding));
        std::tie(embedded, contentType) = co_await loading;
    } catch (const std::exception& error) {
        // After the quit nothing is shown: the windows are gone.
        if (model && !stop.stop_requested())
            model->raiseAlert(alertTitle, errorMessage(error));
        co_return;
    }
    if (!model || stop.stop_requested())
        co_return;

    const std::optional<QString> path =
        environment.desktop.savePanel->run({SuggestedSaveName::make(*job, contentType), contentType});
    if (!path || !model)
        co_return;
    try {
        auto writing = [path = *path, embedded] { AtomicFileWriter::write(path, embedded); };
        QCoro::Task<> written = BackgroundWork::run(std::move(writing));
        co_await written;
        if (model)
            model->setTransientStatus(QStringLiteral("Image saved with description metadata"));
    } catch (const std::exception& error) {
        if (model)
            model->raiseAlert(alertTitle, errorMessage(error));
    }
}
