#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/NormalizedImage.h"
#include "BrisfellCore/VisionEvidence.h"
#include "Platform/ModelHub/HubClient.h"
#include "Platform/ModelRuntime/GenerateParameters.h"
#include "Platform/ModelRuntime/ModelFactory.h"
#include "QuillmoorMac/Providers/MLXCatalogModel.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// Downloads, verifies, removes, loads and runs the native vision-language models of the catalog.
// Model files come anonymously from the model hub at the catalog's pinned revision. The service
// belongs to the thread that creates it (the main thread): its operations run there one step at
// a time, and the long parts (transfers, loading, inference) run elsewhere while it waits.
class NativeMLXService {
public:
    // Where models come from and what runs them. Production uses the defaults; tests point the
    // hub at a loopback server and the factory at a scripted runtime.
    struct Environment {
        std::function<ModelRuntime::ModelFactory&()> modelFactory = []() -> ModelRuntime::ModelFactory& {
            return ModelRuntime::ModelFactory::shared();
        };
        QUrl hubEndpoint = ModelHub::HubClient::defaultEndpoint();
        QList<QSslCertificate> extraTrustAnchors;
    };

    // Hands the runtime the tokenizer library's tokenizer of a model folder (TransformersLoader.h).
    struct TransformersLoader;

    // The system text of every chat session.
    static const QString& chatInstructions();
    // The generation settings of every description.
    static ModelRuntime::GenerateParameters generateParameters();
    // Images are resized to 512 x 512 before encoding.
    static ModelRuntime::ProcessingSettings processingSettings();
    // "Models/HuggingFace" in the application's data folder.
    static QString defaultStorageDirectory();
    // The file in a snapshot folder that holds the pinned revision once a download is complete.
    static const QString& completionMarkerName();

    // The storage folder, or the default one; the public hub and the built-in runtime.
    explicit NativeMLXService(std::optional<QString> cacheDirectory = std::nullopt);
    NativeMLXService(std::optional<QString> cacheDirectory, Environment environment);
    ~NativeMLXService();

    QString storageDirectory() const;

    // The snapshot folder when the model is completely installed: the marker holds exactly the
    // revision, "config.json" and "tokenizer.json" exist, and the weight file has the exact size.
    std::optional<QString> installedDirectory(const MLXCatalogModel& model) const;
    // The ids of the catalog rows that are completely installed.
    QSet<QString> installedModelIDs() const;

    // Downloads the pinned snapshot, marks it complete and checks the install. `progress` runs
    // on this thread with fractions from 0 to 1. Throws the hub's errors unchanged,
    // LocalModelError invalidResponse, or CancellationError.
    QCoro::Task<void> downloadModel(const MLXCatalogModel& model, std::function<void(double)> progress,
                                    std::stop_token stop = {});
    // Drops the model from memory and deletes its repository folder; a missing folder is no error.
    QCoro::Task<void> removeModel(const MLXCatalogModel& model);
    // Describes the image with the model, loading it once and keeping it for later calls.
    // Throws LocalModelError modelNotInstalled or emptyOutput, the runtime's errors, or
    // CancellationError.
    QCoro::Task<AltTextResult> generateDescription(const NormalizedImage& image, const MLXCatalogModel& model,
                                                   const AltTextOptions& options, const VisionEvidence& evidence,
                                                   std::stop_token stop = {});

private:
    struct LoadedModel {
        QString id;
        std::shared_ptr<ModelRuntime::ModelContainer> container;
    };

    QCoro::Task<void> download(MLXCatalogModel model, std::function<void(double)> progress, std::stop_token stop);
    QCoro::Task<void> remove(MLXCatalogModel model);
    QCoro::Task<AltTextResult> generate(NormalizedImage image, MLXCatalogModel model, AltTextOptions options,
                                        VisionEvidence evidence, std::stop_token stop);
    QCoro::Task<std::shared_ptr<ModelRuntime::ModelContainer>> container(const MLXCatalogModel& model,
                                                                         const QString& directory, std::stop_token stop);

    Environment environment;
    std::unique_ptr<ModelHub::HubClient> client;
    std::optional<LoadedModel> loadedModel;
    quint64 removals = 0;  // a load that a removal overtook is not kept
};
