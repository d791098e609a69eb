/*
 * Holds the workspace model's settings, observable state and history rebuild. The constructor
 * reads each setting from the QSettings defaults, falling back to a fixed value when an entry is
 * missing or has the wrong type, then starts loading history. Each settings setter writes its
 * value back at once, and every observable setter emits its change signal on every call.
 * setHistoryRecords rebuilds the history jobs from stored records, reusing job objects by id.
 * stopWork sets the quit flag, caps lock waits and writes pending edits before asking running
 * tasks to stop.
 */
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include "BrisfellCore/VisionRecon.h"
#include "QuillmoorMac/Workspace/GenerationServiceCalls.h"
#include "QuillmoorMac/Workspace/WorkspaceMessages.h"

#include <QLocale>
#include <QPointer>

namespace {

// Each key holds one setting. Renaming a key leaves the old entry unread, so the constructor falls
// back to that setting's default.
const QString lengthPresetKey = QStringLiteral("mac.defaultLengthPreset");
const QString toneKey = QStringLiteral("mac.defaultTone");
const QString ocrKey = QStringLiteral("mac.defaultOCR");
const QString imageTypeKey = QStringLiteral("mac.defaultImageType");
const QString autoDescribeKey = QStringLiteral("mac.autoDescribe");
const QString providerKey = QStringLiteral("mac.modelProvider");
const QString ollamaModelKey = QStringLiteral("mac.ollamaModel");
const QString mlxModelKey = QStringLiteral("mac.mlxModel");

// An enumeration stored as its case name: the exact text, else the fallback.
template <typename Enum>
Enum readCase(const QSettings& defaults, const QString& key, std::optional<Enum> (*parse)(const QString&), Enum fallback)
{
    const QVariant stored = defaults.value(key);
    // An entry of another type, such as a number, counts as missing and is not converted.
    if (stored.typeId() != QMetaType::QString)
        return fallback;
    // A string the parser rejects also gives the fallback; for example, an unknown case name under
    // "mac.defaultTone" reads as Tone::neutral.
    return parse(stored.toString()).value_or(fallback);
}

// Only a stored truth value counts; settings files keep one as the text "true" or "false".
bool readTruthValue(const QSettings& defaults, const QString& key)
{
    const QVariant stored = defaults.value(key);
    // A stored bool is used as is; the text branch below covers settings files that keep it as
    // text.
    if (stored.typeId() == QMetaType::Bool)
        return stored.toBool();
    if (stored.typeId() == QMetaType::QString)
        return stored.toString() == QLatin1String("true");
    return false;
}

// Gives none when the key is missing or holds something other than text.
std::optional<QString> readText(const QSettings& defaults, const QString& key)
{
    const QVariant stored = defaults.value(key);
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return stored.toString();
}

void writeText(QSettings& defaults, const QString& key, const std::optional<QString>& value)
{
    // None removes the key rather than storing a value, so readText gives none back on the next
    // launch.
    if (value)
        defaults.setValue(key, *value);
    else
        defaults.remove(key);
}

}  // namespace

WorkspaceModel::Environment WorkspaceModel::Environment::system()
{
    // The null coordinator makes availabilityCoordinator() use the shared one.
    return Environment{DesktopServices::system(), nullptr, PipelineFactory::Environment::system(),
                       VisionAnalyzer::system()};
}

WorkspaceModel::WorkspaceModel(QSettings& defaults, std::shared_ptr<MacHistoryStore> historyStore,
                               std::shared_ptr<DesktopGenerationService> generationService, Environment environment,
                               QObject* parent)
    : QObject(parent),
      defaults(defaults),
      historyStore(std::move(historyStore)),
      generationService(std::move(generationService)),
      environment(std::move(environment)),
      status(QStringLiteral("Ready for images"))
{
    // Settings are read straight into their fields rather than through their setters, so none of
    // these are written back and no signal fires during construction.
    preset = readCase(defaults, lengthPresetKey, &lengthPresetFromRawValue, LengthPreset::detailedWAI);
    writingTone = readCase(defaults, toneKey, &toneFromRawValue, Tone::neutral);
    ocrRule = readCase(defaults, ocrKey, &includeOCRFromRawValue, IncludeOCR::whenMeaningful);
    imageTypeOverride = readCase(defaults, imageTypeKey, &imageTypeOverrideFromRawValue, ImageTypeOverride::automatic);
    describeAfterImport = readTruthValue(defaults, autoDescribeKey);
    provider = readCase(defaults, providerKey, &desktopModelProviderFromRawValue, DesktopModelProvider::automatic);
    // The two model keys are written back at once, so "mac.mlxModel" always holds an id afterwards.
    setSelectedOllamaModel(readText(defaults, ollamaModelKey));
    // readText's none becomes the catalog default here, so the setter stores an id instead of
    // removing the key.
    setSelectedMLXModelID(readText(defaults, mlxModelKey).value_or(MLXCatalogModel::defaultModelID()));
    // The returned task is not kept; records or a failure reach the model through the coroutine's
    // own calls.
    loadHistory();
}

WorkspaceModel::~WorkspaceModel()
{
    // Pending edits are written and running tasks are asked to stop. Tasks that outlive the model
    // keep their own store pointer and check their QPointer.
    stopWork();
}

void WorkspaceModel::stopWork()
{
    // Requested first, so work that checks the quit flag starts nothing new while the rest of the
    // quit runs.
    quitting.request_stop();
    // The quit's writes, and any still waiting for another copy's history lock, end within one
    // lock wait from now, so that each one's outcome is known before the quit's limit.
    historyStore->capLockWaits();
    // A user's words come first.
    writePendingEdits();
    // Copies: a task may end inside the stop request and clear its own slot.
    QList<std::stop_source> running;
    if (generationTask)
        running.append(*generationTask);
    if (modelManagementTask)
        running.append(*modelManagementTask);
    // Stop requests go through the copies, so a task that clears its own slot during this loop
    // does not affect the iteration.
    for (std::stop_source& task : running)
        task.request_stop();
}

QCoro::Task<> WorkspaceModel::loadHistory()
{
    // The token keeps hasWorkInFlight true until the coroutine ends, even if the model is
    // destroyed first.
    const TaskCounter::Token running = tasks.enter();
    // The QPointer becomes null if the model is destroyed during the await, so each use after the
    // await is checked.
    const QPointer<WorkspaceModel> model(this);
    // A local copy keeps the store alive across the await, independent of the model's lifetime.
    const std::shared_ptr<MacHistoryStore> store = historyStore;
    try {
        QCoro::Task<QList<MacHistoryRecord>> loading = store->load();
        const QList<MacHistoryRecord> records = co_await loading;
        if (model)
            model->setHistoryRecords(records);
    } catch (const std::exception& error) {
        if (model)
            model->raiseAlert(QStringLiteral("History could not be opened"), errorMessage(error));
    }
}

AvailabilityCoordinator& WorkspaceModel::availabilityCoordinator() const
{
    return environment.availabilityCoordinator ? *environment.availabilityCoordinator
                                               : AvailabilityCoordinator::shared();
}

// Observable state.

void WorkspaceModel::setSelectionID(std::optional<QUuid> id)
{
    // These setters do not compare values, so assigning an unchanged value still emits its signal.
    selection = id;
    emit selectionIDChanged();
}

void WorkspaceModel::setIsImporterPresented(bool presented)
{
    importerPresented = presented;
    emit isImporterPresentedChanged();
}

void WorkspaceModel::setAlert(std::optional<WorkspaceAlert> alert)
{
    currentAlert = std::move(alert);
    emit alertChanged();
}

void WorkspaceModel::raiseAlert(const QString& title, const QString& message)
{
    setAlert(WorkspaceAlert::notice(title, message));
}

void WorkspaceModel::setJobs(QList<DescribeJobPointer> jobs)
{
    batchJobs = std::move(jobs);
    emit jobsChanged();
}

void WorkspaceModel::setHistoryRecords(const QList<MacHistoryRecord>& records)
{
    // A job whose record is still stored keeps its object, updated in place, so a view showing
    // it (an editor with the keyboard focus and the user's latest text) stays. Text that is
    // newer than the record, an edit not yet written, stays too.
    QHash<QUuid, DescribeJobPointer> kept;
    // Current history jobs are indexed by id so that objects can be reused for matching records.
    for (const DescribeJobPointer& job : std::as_const(storedJobs))
        kept.insert(job->id(), job);
    QList<DescribeJobPointer> rebuilt;
    rebuilt.reserve(records.size());
    for (const MacHistoryRecord& record : records) {
        const DescribeJobPointer job = kept.value(record.id);
        // The job is told whether an edit save is still pending for its id. If it rejects the
        // record, or no job with that id exists, a fresh job is built instead. Example: with
        // stored jobs A and B and records A and C, A is reused, C is new and B is dropped.
        if (job && job->updateFromRecord(record, historySaveTasks.contains(record.id)))
            rebuilt.append(job);
        else
            rebuilt.append(DescribeJob::fromRecord(record));
    }
    storedJobs = std::move(rebuilt);
    emit historyJobsChanged();
}

void WorkspaceModel::setTransientStatus(const QString& text)
{
    status = text;
    emit transientStatusChanged();
}

void WorkspaceModel::setIsBatchRunning(bool running)
{
    batchRunning = running;
    emit isBatchRunningChanged();
}

void WorkspaceModel::setAvailability(AvailabilityCoordinator::State state)
{
    availabilityState = std::move(state);
    emit availabilityChanged();
}

void WorkspaceModel::setRuntimeSnapshot(DesktopRuntimeSnapshot value)
{
    snapshot = std::move(value);
    emit runtimeSnapshotChanged();
}

void WorkspaceModel::setIsRefreshingRuntimes(bool value)
{
    refreshing = value;
    emit isRefreshingRuntimesChanged();
}

void WorkspaceModel::setActiveMLXDownloadID(std::optional<QString> id)
{
    downloadID = std::move(id);
    emit activeMLXDownloadIDChanged();
}

void WorkspaceModel::setMLXDownloadProgress(double fraction)
{
    downloadProgress = fraction;
    emit mlxDownloadProgressChanged();
}

void WorkspaceModel::setActiveOllamaPull(std::optional<QString> name)
{
    ollamaPull = std::move(name);
    emit activeOllamaPullChanged();
}

void WorkspaceModel::setRuntimeOperationMessage(std::optional<QString> message)
{
    operationMessage = std::move(message);
    emit runtimeOperationMessageChanged();
}

// Settings.

void WorkspaceModel::setModelProvider(DesktopModelProvider value)
{
    provider = value;
    // The case name stored here is what readCase parses on the next launch.
    defaults.setValue(providerKey, rawValue(value));
    emit modelProviderChanged();
}

void WorkspaceModel::setSelectedOllamaModel(std::optional<QString> name)
{
    ollamaModel = std::move(name);
    // Clearing the selection removes the key rather than storing an empty value.
    writeText(defaults, ollamaModelKey, ollamaModel);
    emit selectedOllamaModelChanged();
}

void WorkspaceModel::setSelectedMLXModelID(std::optional<QString> id)
{
    mlxModelID = std::move(id);
    writeText(defaults, mlxModelKey, mlxModelID);
    emit selectedMLXModelIDChanged();
}

void WorkspaceModel::setLengthPreset(LengthPreset value)
{
    preset = value;
    defaults.setValue(lengthPresetKey, rawValue(value));
    emit lengthPresetChanged();
}

void WorkspaceModel::setTone(Tone value)
{
    writingTone = value;
    defaults.setValue(toneKey, rawValue(value));
    emit toneChanged();
}

void WorkspaceModel::setIncludeOCR(IncludeOCR value)
{
    ocrRule = value;
    defaults.setValue(ocrKey, rawValue(value));
    emit includeOCRChanged();
}

void WorkspaceModel::setImageType(ImageTypeOverride value)
{
    imageTypeOverride = value;
    defaults.setValue(imageTypeKey, rawValue(value));
    emit imageTypeChanged();
}

void WorkspaceModel::setAutoDescribe(bool on)
{
    describeAfterImport = on;
    // A bool is stored; readTruthValue accepts a bool or the text "true".
    defaults.setValue(autoDescribeKey, on);
    emit autoDescribeChanged();
}

// Shared queries.

DescribeJobPointer WorkspaceModel::selectedJob() const
{
    if (!selection)
        return nullptr;
    // The batch is searched before history, so when an id is in both lists the batch's object is
    // returned.
    for (const QList<DescribeJobPointer>* list : {&batchJobs, &storedJobs})
        for (const DescribeJobPointer& job : *list)
            if (job->id() == *selection)
                return job;
    return nullptr;
}

QList<DescribeJobPointer> WorkspaceModel::visibleHistoryJobs() const
{
    // Stored jobs whose id is also in the current batch are hidden, so each job is listed once.
    QSet<QUuid> batchIDs;
    for (const DescribeJobPointer& job : batchJobs)
        batchIDs.insert(job->id());
    QList<DescribeJobPointer> visible;
    for (const DescribeJobPointer& job : storedJobs)
        if (!batchIDs.contains(job->id()))
            visible.append(job);
    return visible;
}

int WorkspaceModel::describedJobCount() const
{
    // Only batch jobs count; described history jobs do not.
    return int(std::count_if(batchJobs.cbegin(), batchJobs.cend(), [](const DescribeJobPointer& job) {
        return job->state().kind() == DescribeJobState::Case::described;
    }));
}

AltTextOptions WorkspaceModel::currentOptions() const
{
    // The language is the default QLocale's name, for example "en_US", read each time options are
    // built.
    return AltTextOptions{preset, writingTone, ocrRule, imageTypeOverride, QLocale().name()};
}

QString WorkspaceModel::fallbackStatusText(const BrisfellPipelineError& reason)
{
    return WorkspaceMessages::fallbackStatusText(reason);
}

QString WorkspaceModel::errorMessage(const std::exception& error)
{
    return WorkspaceMessages::errorMessage(error);
}

QString WorkspaceModel::errorMessage(const std::exception_ptr& error)
{
    return WorkspaceMessages::errorMessage(error);
}
