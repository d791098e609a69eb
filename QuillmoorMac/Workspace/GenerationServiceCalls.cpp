#include "QuillmoorMac/Workspace/GenerationServiceCalls.h"

#include "QuillmoorMac/Providers/LocalModelError.h"

// Until the generation service is part of the build, the local providers answer as absent.
namespace GenerationServiceCalls {

QCoro::Task<DesktopGenerationOutcome> generate(const std::shared_ptr<DesktopGenerationService>&, NormalizedImage,
                                               AltTextOptions, DesktopModelProvider, std::optional<QString>,
                                               std::optional<QString>, std::stop_token)
{
    throw LocalModelError(LocalModelError::Case::serviceUnavailable);
    co_return DesktopGenerationOutcome{};
}

QCoro::Task<DesktopRuntimeSnapshot> runtimeSnapshot(const std::shared_ptr<DesktopGenerationService>&)
{
    co_return DesktopRuntimeSnapshot{OllamaRuntimeState::notRunning(), {}, {}};
}

std::optional<OllamaModel> preferredOllamaModel(const std::optional<QString>&, const QList<OllamaModel>&)
{
    return std::nullopt;
}

std::optional<MLXCatalogModel> preferredMLXModel(const std::optional<QString>&, const QSet<QString>&, bool)
{
    return std::nullopt;
}

std::optional<QUrl> ollamaApplicationURL(const std::shared_ptr<DesktopGenerationService>&)
{
    return std::nullopt;
}

std::optional<QUrl> ollamaExecutableURL(const std::shared_ptr<DesktopGenerationService>&)
{
    return std::nullopt;
}

QCoro::Task<> downloadNativeModel(const std::shared_ptr<DesktopGenerationService>&, MLXCatalogModel,
                                  std::function<void(double)>, std::stop_token)
{
    throw LocalModelError(LocalModelError::Case::invalidResponse);
    co_return;
}

QCoro::Task<> removeNativeModel(const std::shared_ptr<DesktopGenerationService>&, MLXCatalogModel)
{
    throw LocalModelError(LocalModelError::Case::invalidResponse);
    co_return;
}

QCoro::Task<QUrl> nativeModelStorageURL(const std::shared_ptr<DesktopGenerationService>&)
{
    co_return QUrl();
}

QCoro::Task<> pullOllamaModel(const std::shared_ptr<DesktopGenerationService>&, QString, std::stop_token)
{
    throw LocalModelError(LocalModelError::Case::serviceUnavailable);
    co_return;
}

}  // namespace GenerationServiceCalls
