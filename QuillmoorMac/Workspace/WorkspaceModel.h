#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AvailabilityCoordinator.h"
#include "BrisfellCore/LengthPreset.h"
#include "BrisfellCore/PipelineFactory.h"
#include "Platform/Desktop/DesktopServices.h"
#include "Platform/Vision/VisionAnalyzer.h"
#include "QuillmoorMac/Providers/DesktopModelProvider.h"
#include "QuillmoorMac/Providers/DesktopRuntimeSnapshot.h"
#include "QuillmoorMac/Providers/MLXCatalogModel.h"
#include "QuillmoorMac/Workspace/DescribeJob.h"
#include "QuillmoorMac/Workspace/MacHistoryStore.h"
#include "QuillmoorMac/Workspace/TaskCounter.h"
#include "QuillmoorMac/Workspace/WorkspaceAlert.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

class DesktopGenerationService;

// The one object behind the main window and the settings window: the current batch of jobs,
// the jobs rebuilt from history, the selection, the user's settings, the local providers' status
// and the work in flight. Confined to the main thread; every observable property is a Qt
// property whose change signal fires synchronously on each assignment.
class WorkspaceModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<DescribeJobPointer> jobs READ jobs NOTIFY jobsChanged)
    Q_PROPERTY(QList<DescribeJobPointer> historyJobs READ historyJobs NOTIFY historyJobsChanged)
    Q_PROPERTY(std::optional<QUuid> selectionID READ selectionID WRITE setSelectionID NOTIFY selectionIDChanged)
    Q_PROPERTY(bool isImporterPresented READ isImporterPresented WRITE setIsImporterPresented NOTIFY isImporterPresentedChanged)
    Q_PROPERTY(bool isBatchRunning READ isBatchRunning NOTIFY isBatchRunningChanged)
    Q_PROPERTY(std::optional<WorkspaceAlert> alert READ alert WRITE setAlert NOTIFY alertChanged)
    Q_PROPERTY(QString transientStatus READ transientStatus NOTIFY transientStatusChanged)
    Q_PROPERTY(AvailabilityCoordinator::State availability READ availability NOTIFY availabilityChanged)
    Q_PROPERTY(DesktopRuntimeSnapshot runtimeSnapshot READ runtimeSnapshot NOTIFY runtimeSnapshotChanged)
    Q_PROPERTY(bool isRefreshingRuntimes READ isRefreshingRuntimes NOTIFY isRefreshingRuntimesChanged)
    Q_PROPERTY(std::optional<QString> activeMLXDownloadID READ activeMLXDownloadID NOTIFY activeMLXDownloadIDChanged)
    Q_PROPERTY(double mlxDownloadProgress READ mlxDownloadProgress NOTIFY mlxDownloadProgressChanged)
    Q_PROPERTY(std::optional<QString> activeOllamaPull READ activeOllamaPull NOTIFY activeOllamaPullChanged)
    Q_PROPERTY(std::optional<QString> runtimeOperationMessage READ runtimeOperationMessage NOTIFY runtimeOperationMessageChanged)
    Q_PROPERTY(DesktopModelProvider modelProvider READ modelProvider WRITE setModelProvider NOTIFY modelProviderChanged)
    Q_PROPERTY(std::optional<QString> selectedOllamaModel READ selectedOllamaModel WRITE setSelectedOllamaModel NOTIFY selectedOllamaModelChanged)
    Q_PROPERTY(std::optional<QString> selectedMLXModelID READ selectedMLXModelID WRITE setSelectedMLXModelID NOTIFY selectedMLXModelIDChanged)
    Q_PROPERTY(LengthPreset lengthPreset READ lengthPreset WRITE setLengthPreset NOTIFY lengthPresetChanged)
    Q_PROPERTY(Tone tone READ tone WRITE setTone NOTIFY toneChanged)
    Q_PROPERTY(IncludeOCR includeOCR READ includeOCR WRITE setIncludeOCR NOTIFY includeOCRChanged)
    Q_PROPERTY(ImageTypeOverride imageType READ imageType WRITE setImageType NOTIFY imageTypeChanged)
    Q_PROPERTY(bool autoDescribe READ autoDescribe WRITE setAutoDescribe NOTIFY autoDescribeChanged)

public:
    // The fixed name of the Ollama model the settings offer to pull.
    static constexpr const char* recommendedOllamaModel = "granite3.2-vision:2b";
    static constexpr double editSaveQuietSeconds = 0.45;

    // What the model reaches besides its three collaborators; tests script each part.
    struct Environment {
        DesktopServices desktop;
        AvailabilityCoordinator* availabilityCoordinator = nullptr;  // none: the shared one
        PipelineFactory::Environment pipeline;                       // the system-model route
        std::shared_ptr<const VisionAnalyzer> analyzer;              // the heuristic route's evidence

        static Environment system();
    };

    // Reads the settings, then starts loading the history. `defaults` must outlive the model.
    WorkspaceModel(QSettings& defaults, std::shared_ptr<MacHistoryStore> historyStore,
                   std::shared_ptr<DesktopGenerationService> generationService,
                   Environment environment = Environment::system(), QObject* parent = nullptr);
    ~WorkspaceModel() override;

    // Observable state.
    const QList<DescribeJobPointer>& jobs() const { return batchJobs; }
    const QList<DescribeJobPointer>& historyJobs() const { return storedJobs; }
    std::optional<QUuid> selectionID() const { return selection; }
    void setSelectionID(std::optional<QUuid> id);
    bool isImporterPresented() const { return importerPresented; }
    void setIsImporterPresented(bool presented);
    bool isBatchRunning() const { return batchRunning; }
    const std::optional<WorkspaceAlert>& alert() const { return currentAlert; }
    void setAlert(std::optional<WorkspaceAlert> alert);  // none dismisses it
    QString transientStatus() const { return status; }
    // Views that do a small job themselves (the decorative copy) report it here.
    void setTransientStatus(const QString& status);
    const AvailabilityCoordinator::State& availability() const { return availabilityState; }
    const DesktopRuntimeSnapshot& runtimeSnapshot() const { return snapshot; }
    bool isRefreshingRuntimes() const { return refreshing; }
    std::optional<QString> activeMLXDownloadID() const { return downloadID; }
    double mlxDownloadProgress() const { return downloadProgress; }
    std::optional<QString> activeOllamaPull() const { return ollamaPull; }
    std::optional<QString> runtimeOperationMessage() const { return operationMessage; }

    // Settings: each assignment is written to the defaults at once.
    DesktopModelProvider modelProvider() const { return provider; }
    void setModelProvider(DesktopModelProvider provider);
    std::optional<QString> selectedOllamaModel() const { return ollamaModel; }
    void setSelectedOllamaModel(std::optional<QString> name);
    std::optional<QString> selectedMLXModelID() const { return mlxModelID; }
    void setSelectedMLXModelID(std::optional<QString> id);
    LengthPreset lengthPreset() const { return preset; }
    void setLengthPreset(LengthPreset preset);
    Tone tone() const { return writingTone; }
    void setTone(Tone tone);
    IncludeOCR includeOCR() const { return ocrRule; }
    void setIncludeOCR(IncludeOCR rule);
    ImageTypeOverride imageType() const { return imageTypeOverride; }
    void setImageType(ImageTypeOverride type);
    bool autoDescribe() const { return describeAfterImport; }
    void setAutoDescribe(bool on);

    // Shared queries.
    DescribeJobPointer selectedJob() const;
    QList<DescribeJobPointer> visibleHistoryJobs() const;
    int describedJobCount() const;
    AltTextOptions currentOptions() const;

    // Status and error texts.
    static QString fallbackStatusText(const BrisfellPipelineError& reason);
    static QString errorMessage(const std::exception& error);
    static QString errorMessage(const std::exception_ptr& error);

    // Runtime status and model management.
    QCoro::Task<> refreshRuntimes();
    QString providerStatusText() const;
    QString providerStatusIcon() const;
    QString providerDescription() const;
    std::optional<MLXCatalogModel> readyMLXModel() const;
    void downloadMLXModel(const MLXCatalogModel& model);
    void removeMLXModel(const MLXCatalogModel& model);
    QCoro::Task<> revealModelStorage();
    void pullRecommendedOllamaModel();
    void openOllama();
    bool isModelManagementBusy() const { return modelManagementTask.has_value(); }
    // Asks the running download, removal or pull to stop; it reports its own outcome.
    void cancelModelManagement();

    // Import and paste.
    void importFiles(const QList<QUrl>& urls);
    void pasteImage();

    // Describing.
    void describeAll();
    bool canDescribeAll() const;
    void describeJobs(const QList<DescribeJobPointer>& jobs);
    bool isGenerating() const { return generationTask.has_value(); }

    // Small commands.
    void startNewBatch();
    void cancelGeneration();
    void copyAltText();
    void exportSelectedJSON();
    void saveDescribedImage();
    void revealSelectedInFinder();
    void confirmRemoveFromHistory();
    void performAlertAction(const WorkspaceAlertAction& action);
    void updateEditedText(const QString& text, const DescribeJobPointer& job);
    // Edits not yet in the history file: waiting for their quiet period, being written, or kept
    // after a failed write until the next save or the quit writes them.
    int pendingHistorySaveCount() const;
    // Writes every pending edit at once, skipping the rest of its quiet period; nothing else stops.
    // The desktop session asks for this before a checkpoint or a logout that may yet be cancelled.
    void writePendingEdits();
    // Whether an edit's write has been handed to the history store and not ended yet.
    bool isWritingEdits() const;

    // Quitting. Writes every pending edit at once, skipping the rest of its quiet period, and asks
    // the describe run, the model download, removal or pull and an image save that has not
    // reached its panel to stop. The writes and the work that was asked to stop count as work in
    // flight until they end.
    void stopWork();
    // Whether any of the model's tasks has not ended yet; they may outlive the model itself.
    bool hasWorkInFlight() const { return tasks.running() > 0; }

signals:
    void jobsChanged();
    void historyJobsChanged();
    void selectionIDChanged();
    void isImporterPresentedChanged();
    void isBatchRunningChanged();
    void alertChanged();
    void transientStatusChanged();
    void availabilityChanged();
    void runtimeSnapshotChanged();
    void isRefreshingRuntimesChanged();
    void activeMLXDownloadIDChanged();
    void mlxDownloadProgressChanged();
    void activeOllamaPullChanged();
    void runtimeOperationMessageChanged();
    void modelProviderChanged();
    void selectedOllamaModelChanged();
    void selectedMLXModelIDChanged();
    void lengthPresetChanged();
    void toneChanged();
    void includeOCRChanged();
    void imageTypeChanged();
    void autoDescribeChanged();
    // A describe run started or ended (`isGenerating`).
    void generationTaskChanged();

private:
    struct BatchCapture;

    AvailabilityCoordinator& availabilityCoordinator() const;
    void setJobs(QList<DescribeJobPointer> jobs);
    void setHistoryRecords(const QList<MacHistoryRecord>& records);
    void setIsBatchRunning(bool running);
    void setAvailability(AvailabilityCoordinator::State state);
    void setRuntimeSnapshot(DesktopRuntimeSnapshot snapshot);
    void setIsRefreshingRuntimes(bool refreshing);
    void setActiveMLXDownloadID(std::optional<QString> id);
    void setMLXDownloadProgress(double fraction);
    void setActiveOllamaPull(std::optional<QString> name);
    void setRuntimeOperationMessage(std::optional<QString> message);
    void raiseAlert(const QString& title, const QString& message);

    QCoro::Task<> loadHistory();
    QCoro::Task<> runImport(QList<QUrl> urls);
    QCoro::Task<> runPaste(QByteArray data);
    QCoro::Task<> describeBatch(BatchCapture capture, std::stop_token stop);
    void dropPendingEditSave(const QUuid& jobID);
    QCoro::Task<> runEditSave(QUuid id, std::stop_source quietPeriod);
    QCoro::Task<> writePendingEdit(QUuid id);
    void retryFailedEditSaves();
    void historySaved(const QList<MacHistoryRecord>& records);
    QCoro::Task<> runExportJSON(QByteArray data, QString path);
    QCoro::Task<> runHistoryRemoval(QUuid id);
    QCoro::Task<> runSaveDescribedImage(DescribeJobPointer job, JobImageSource source, QString text,
                                        std::stop_token stop);
    QCoro::Task<> runDownload(MLXCatalogModel model, std::stop_token stop);
    QCoro::Task<> runRemoval(MLXCatalogModel model);
    QCoro::Task<> runPull(QString name, std::stop_token stop);
    QCoro::Task<> afterOllamaOpened(std::optional<QString> error);

    QSettings& defaults;
    const std::shared_ptr<MacHistoryStore> historyStore;
    const std::shared_ptr<DesktopGenerationService> generationService;
    const Environment environment;

    QList<DescribeJobPointer> batchJobs;
    QList<DescribeJobPointer> storedJobs;
    std::optional<QUuid> selection;
    bool importerPresented = false;
    bool batchRunning = false;
    std::optional<WorkspaceAlert> currentAlert;
    QString status;
    AvailabilityCoordinator::State availabilityState = AvailabilityCoordinator::State::unknown();
    DesktopRuntimeSnapshot snapshot = DesktopRuntimeSnapshot::initial();
    bool refreshing = false;
    std::optional<QString> downloadID;
    double downloadProgress = 0;
    std::optional<QString> ollamaPull;
    std::optional<QString> operationMessage;
    DesktopModelProvider provider = DesktopModelProvider::automatic;
    std::optional<QString> ollamaModel;
    std::optional<QString> mlxModelID;
    LengthPreset preset = LengthPreset::detailedWAI;
    Tone writingTone = Tone::neutral;
    IncludeOCR ocrRule = IncludeOCR::whenMeaningful;
    ImageTypeOverride imageTypeOverride = ImageTypeOverride::automatic;
    bool describeAfterImport = false;

    // An edit not yet in the history file. Keyed by the record's id, never by a job object: a
    // save of another record may rebuild the history jobs, and the edit is written regardless.
    struct PendingEditSave {
        std::stop_source quietPeriod;  // ends the wait early: a newer edit or the quit took over
        MacHistoryRecord record;       // what the user last typed, as it will be stored
        bool writing = false;
        bool failed = false;           // kept for the next save and the quit to write again
    };

    // Work in flight: one batch, one model-management task, one edit save per job. A handle
    // is the task's stop source; the task clears its own slot when it ends.
    std::optional<std::stop_source> generationTask;
    std::optional<std::stop_source> modelManagementTask;
    QHash<QUuid, PendingEditSave> historySaveTasks;
    // Requested once, by the quit: work that must not begin anything new afterwards checks it.
    std::stop_source quitting;
    TaskCounter tasks;
};
