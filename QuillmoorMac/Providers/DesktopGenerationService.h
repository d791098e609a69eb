#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/NormalizedImage.h"
#include "BrisfellCore/VisionEvidence.h"
#include "QuillmoorMac/Providers/DesktopGenerationOutcome.h"
#include "QuillmoorMac/Providers/DesktopModelProvider.h"
#include "QuillmoorMac/Providers/DesktopRuntimeSnapshot.h"
#include "QuillmoorMac/Providers/MLXCatalogModel.h"
#include "QuillmoorMac/Providers/OllamaModel.h"
#include "QuillmoorMac/Providers/OllamaRuntimeState.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

class NativeMLXService;
class OllamaLocalClient;

// The one door between the workspace and the local model providers: runtime status, the
// fallback chain native model → Ollama → Vision-and-rules composer with a note that explains
// every fallback, the two model choice rules, and model management. It keeps no state beyond
// its two services, and lives on the thread that built it (the main thread).
class DesktopGenerationService {
public:
    // Where the Ollama application and its command-line program are looked for, in order.
    struct DiscoveryCandidates {
        QStringList applicationPaths;
        QStringList executablePaths;

        static DiscoveryCandidates standard();
    };

    // Gathers the evidence of one image; the core's evidence gathering in production.
    using EvidenceGatherer = std::function<QCoro::Task<VisionEvidence>(NormalizedImage, std::stop_token)>;

    // The preferred Ollama models, best first.
    static const QStringList& preferredOllamaModelNames();

    DesktopGenerationService(std::shared_ptr<OllamaLocalClient> ollama, std::shared_ptr<NativeMLXService> mlx);
    DesktopGenerationService(std::shared_ptr<OllamaLocalClient> ollama, std::shared_ptr<NativeMLXService> mlx,
                             DiscoveryCandidates candidates, EvidenceGatherer gatherer);
    ~DesktopGenerationService();

    OllamaLocalClient& ollama() const { return *ollamaClient; }
    NativeMLXService& mlx() const { return *nativeService; }

    // Never fail: an unreachable server is notRunning, any other failure `failed`.
    QCoro::Task<DesktopRuntimeSnapshot> runtimeSnapshot(std::stop_token stop = {});
    QCoro::Task<std::pair<OllamaRuntimeState, QList<OllamaModel>>> ollamaStatus(std::stop_token stop = {});

    std::optional<QUrl> ollamaApplicationURL() const;
    std::optional<QUrl> ollamaExecutableURL() const;

    // A validated description whatever fails underneath; throws only CancellationError.
    QCoro::Task<DesktopGenerationOutcome> generate(NormalizedImage image, AltTextOptions options,
                                                   DesktopModelProvider provider,
                                                   std::optional<QString> selectedOllamaModel,
                                                   std::optional<QString> selectedMLXModelID,
                                                   std::stop_token stop = {});

    static std::optional<MLXCatalogModel> preferredMLXModel(const std::optional<QString>& selectedID,
                                                            const QSet<QString>& installedIDs,
                                                            bool allowAnyInstalled);
    static std::optional<OllamaModel> preferredOllamaModel(const std::optional<QString>& selectedName,
                                                           const QList<OllamaModel>& models);

    // Model management: forwarded unchanged, errors included.
    QCoro::Task<void> downloadNativeModel(MLXCatalogModel model, std::function<void(double)> progress,
                                          std::stop_token stop = {});
    QCoro::Task<void> removeNativeModel(MLXCatalogModel model);
    QUrl nativeModelStorageURL() const;
    QCoro::Task<void> pullOllamaModel(QString modelName, std::stop_token stop = {});

private:
    QCoro::Task<DesktopRuntimeSnapshot> runtimeSnapshotTask(std::stop_token stop);
    QCoro::Task<std::pair<OllamaRuntimeState, QList<OllamaModel>>> ollamaStatusTask(std::stop_token stop);
    QCoro::Task<DesktopGenerationOutcome> generateTask(NormalizedImage image, AltTextOptions options,
                                                       DesktopModelProvider provider,
                                                       std::optional<QString> selectedOllamaModel,
                                                       std::optional<QString> selectedMLXModelID,
                                                       std::stop_token stop);

    std::shared_ptr<OllamaLocalClient> ollamaClient;
    std::shared_ptr<NativeMLXService> nativeService;
    DiscoveryCandidates candidates;
    EvidenceGatherer gatherer;
};
