/*
 * Runs describe batches. describeJobs captures the jobs and current settings, fills the run slot
 * and starts describeBatch, which handles the jobs one at a time. For each job it normalizes the
 * image in the background, reads model availability, then takes one route: the heuristic composer
 * without evidence for decorative images, the system pipeline, the vision heuristic, or the
 * generation service. A described job is saved to history and loses any waiting edit save. The
 * loop checks its QPointer after every await and checks the stop token around each step.
 */
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "BrisfellCore/HeuristicComposer.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "BrisfellCore/VisionRecon.h"
#include "QuillmoorMac/Workspace/GenerationServiceCalls.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include <QPointer>

// What a batch takes from the model when it starts; later changes of the settings do not reach it.
struct WorkspaceModel::BatchCapture {
    QList<DescribeJobPointer> jobs;
    AltTextOptions options;
    DesktopModelProvider provider;
    std::optional<QString> ollamaModel;
    std::optional<QString> mlxModelID;
};

namespace {

// The outcome of one job's describe step.
struct StepOutcome {
    AltTextResult result;
    // Set by the system pipeline or by the service's system fallback; the heuristic routes leave
    // it empty.
    std::optional<BrisfellPipelineError> fallbackReason;
    std::optional<QString> localFallbackMessage;
};

NormalizedImage normalizeJobImage(const JobImageSource& source)
{
    // In-memory images, such as pasted ones, are decoded from their bytes; others are read from
    // their file URL.
    if (source.isMemory())
        return ImageNormalizer::normalize(ImageNormalizer::Source::data(source.data()));
    return ImageNormalizer::normalize(ImageNormalizer::Source::url(source.url()));
}

}  // namespace

void WorkspaceModel::describeAll()
{
    // Only jobs that can be described are queued; when none can, no run starts.
    QList<DescribeJobPointer> queued;
    for (const DescribeJobPointer& job : batchJobs)
        if (job->canDescribe())
            queued.append(job);
    if (!queued.isEmpty())
        describeJobs(queued);
}

bool WorkspaceModel::canDescribeAll() const
{
    // Stays false while a run holds the slot, including after a cancel, until the loop ends.
    if (generationTask)
        return false;
    return std::any_of(batchJobs.cbegin(), batchJobs.cend(),
                       [](const DescribeJobPointer& job) { return job->canDescribe(); });
}

void WorkspaceModel::describeJobs(const QList<DescribeJobPointer>& jobs)
{
    // A call while a run is active is ignored, not queued.
    if (generationTask)
        return;
    BatchCapture capture{jobs, currentOptions(), provider, ollamaModel, mlxModelID};
    // The batch flag is set only for more than one job, so a single describe does not count as a
    // batch run.
    setIsBatchRunning(jobs.size() > 1);
    std::stop_source task;
    // The slot shares its stop state with the token the loop receives, so cancelGeneration and
    // stopWork reach the loop through it.
    generationTask = task;
    emit generationTaskChanged();
    describeBatch(std::move(capture), task.get_token());
}

QCoro::Task<> WorkspaceModel::describeBatch(BatchCapture capture, std::stop_token stop)
{
    const TaskCounter::Token running = tasks.enter();
    const QPointer<WorkspaceModel> model(this);
    // The batch holds what it needs for the whole run; the model itself is checked after each wait.
    const std::shared_ptr<DesktopGenerationService> service = generationService;
    const std::shared_ptr<MacHistoryStore> store = historyStore;
    const Environment routes = environment;
    AvailabilityCoordinator& coordinator = availabilityCoordinator();
    int describedCount = 0;

    for (const DescribeJobPointer& job : capture.jobs) {
        if (!model || stop.stop_requested())
            break;
        // Each job is selected as it starts, so the view follows the run.
        model->setSelectionID(job->id());
        job->setState(DescribeJobState::describing());
        job->setFallbackReason(std::nullopt);
        job->setLocalFallbackMessage(std::nullopt);
        model->setTransientStatus(QStringLiteral("Describing ") + job->sourceName());

        if (!job->imageSource()) {
            // A job with no image source fails, and the loop moves on to the next job.
            job->setState(DescribeJobState::failed(QStringLiteral("The original image is no longer available.")));
            continue;
        }

        std::optional<NormalizedImage> image;
        try {
            // Detached: cancelling the batch does not stop a decode in flight.
            auto normalizing = [source = *job->imageSource()] { return normalizeJobImage(source); };
            QCoro::Task<NormalizedImage> normalized = BackgroundWork::run(std::move(normalizing));
            image = co_await normalized;
        } catch (const std::exception& error) {
            job->setState(DescribeJobState::failed(errorMessage(error)));
            continue;
        }
        if (!model)
            break;

        QCoro::Task<AvailabilityCoordinator::State> reading = coordinator.currentState();
        const AvailabilityCoordinator::State state = co_await reading;
        if (!model)
            break;
        // Availability is published once per job, before that job's route is chosen.
        model->setAvailability(state);

        std::optional<StepOutcome> outcome;
        std::exception_ptr failure;
        try {
            // Decorative takes priority over every provider: the text is composed from empty
            // evidence with no image analysis.
            if (capture.options.imageTypeOverride == ImageTypeOverride::decorative) {
                outcome = StepOutcome{HeuristicComposer::compose(VisionEvidence(), capture.options), std::nullopt,
                                      std::nullopt};
            } else if (capture.provider == DesktopModelProvider::system) {
                QCoro::Task<PipelineFactory::Described> describing =
                    PipelineFactory::describe(*image, capture.options, state, routes.pipeline);
                PipelineFactory::Described described = co_await describing;
                outcome = StepOutcome{std::move(described.first), std::move(described.second), std::nullopt};
            } else if (capture.provider == DesktopModelProvider::heuristic) {
                QCoro::Task<VisionEvidence> gathering = VisionRecon::gather(*image, routes.analyzer);
                const VisionEvidence evidence = co_await gathering;
                outcome = StepOutcome{HeuristicComposer::compose(evidence, capture.options), std::nullopt, std::nullopt};
            } else {
                QCoro::Task<DesktopGenerationOutcome> generating = GenerationServiceCalls::generate(
                    service, *image, capture.options, capture.provider, capture.ollamaModel, capture.mlxModelID, stop);
                DesktopGenerationOutcome generated = co_await generating;
                outcome = StepOutcome{std::move(generated.result), std::move(generated.systemFallback),
                                      std::move(generated.localFallbackMessage)};
            }
        } catch (...) {
            // The failure is kept rather than ending the step, so the stop check below runs first
            // and a cancelled job is not marked failed.
            failure = std::current_exception();
        }
        if (!model)
            break;
        if (stop.stop_requested()) {
            // A late result or error is dropped; the job is describable again.
            job->setState(DescribeJobState::ready());
            break;
        }
        if (!outcome) {
            // No outcome means the route threw, and its error becomes the job's failure text.
            job->setState(DescribeJobState::failed(errorMessage(failure)));
            continue;
        }

        job->setResult(outcome->result);
        // The edited text is reset to the new output, replacing any earlier edit.
        job->setEditedText(outcome->result.outputText);
        job->setFallbackReason(outcome->fallbackReason);
        job->setLocalFallbackMessage(outcome->localFallbackMessage);
        job->setOptionsUsed(capture.options);
        job->setState(DescribeJobState::described());
        ++describedCount;
        // The new result replaced the user's edit: an edit save still waiting for its quiet
        // period would put the old text back into history after this save.
        model->dropPendingEditSave(job->id());

        try {
            // The record carries the new output text. The store's returned list then rebuilds the
            // history jobs through historySaved.
            QCoro::Task<QList<MacHistoryRecord>> saving = store->upsert(*job->record(outcome->result.outputText));
            const QList<MacHistoryRecord> records = co_await saving;
            if (model)
                model->historySaved(records);
        } catch (const std::exception& error) {
            // A failed save raises an alert, but the job stays described and the loop continues.
            if (model)
                model->raiseAlert(QStringLiteral("History could not be saved"), errorMessage(error));
        }
    }

    if (!model)
        co_return;
    // For example, 1 gives "Finished 1 description" and 3 gives "Finished 3 descriptions"; a
    // stopped run reports the cancel instead.
    model->setTransientStatus(stop.stop_requested()
                                  ? QStringLiteral("Generation cancelled")
                                  : QStringLiteral("Finished %1 description%2")
                                        .arg(describedCount)
                                        .arg(describedCount == 1 ? QString() : QStringLiteral("s")));
    // The slot is cleared here, after the loop, and only while the model still exists.
    model->generationTask.reset();
    emit model->generationTaskChanged();
    model->setIsBatchRunning(false);
}
