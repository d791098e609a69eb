/*
 * Implements the model factory: it reads config.json, picks one of two supported vision-language
 * architectures, loads that model's weights and a tokenizer, and wraps both in a container whose
 * run lets one request at a time use the model. Sessions made from a container hold a shared
 * reference to it and turn each prompt into a one-turn generation request. load uses a single
 * thread pool shared by the process.
 */
#include "Platform/ModelRuntime/RuntimeModelFactory.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/ModelRuntime/Idefics3/Idefics3Model.h"
#include "Platform/ModelRuntime/Mistral3/Mistral3Model.h"
#include "Platform/ModelRuntime/PretrainedTokenizer.h"
#include "Platform/ModelRuntime/SafetensorsArchive.h"
#include "Platform/ModelRuntime/SnapshotJson.h"

#include <QJsonArray>

namespace ModelRuntime {

namespace {

// Keeps its container alive through the shared pointer, so a session can outlive the caller's own
// reference to the container.
class RuntimeChatSession final : public ChatSession {
public:
    RuntimeChatSession(std::shared_ptr<RuntimeModelContainer> container, QString instructions, GenerateParameters parameters,
                       ProcessingSettings processing)
        : container(std::move(container)),
          instructions(std::move(instructions)),
          parameters(std::move(parameters)),
          processing(std::move(processing))
    {
    }

    QString respond(const QString& prompt, const QImage& image, std::stop_token stop) override
    {
        // Each call sends only the stored instructions and the new prompt; no earlier exchange is
        // carried over.
        GenerationRequest request;
        // Empty instructions add no system message.
        if (!instructions.isEmpty())
            request.messages.push_back(ChatMessage{ChatMessage::Role::system, instructions, 0});
        const bool withImage = !image.isNull();
        // The third field is 1 when the image goes with this message and 0 otherwise; a null
        // QImage means no image.
        request.messages.push_back(ChatMessage{ChatMessage::Role::user, prompt, withImage ? 1 : 0});
        // Points at the caller's image, which lives through the whole blocking run.
        request.image = withImage ? &image : nullptr;
        request.parameters = parameters;
        request.processing = processing;
        // Only the report's text is returned; run makes sessions of the same container take turns.
        return container->run(request, stop).text;
    }

private:
    std::shared_ptr<RuntimeModelContainer> container;
    QString instructions;
    GenerateParameters parameters;
    ProcessingSettings processing;
};

// The architecture names the config lists, or, in an older config without the list, its
// model type.
bool isArchitecture(const JsonSection& config, const char* architecture, const char* modelType)
{
    // A config that lists architectures is judged by that list alone; model_type counts only when
    // the list is missing or empty.
    const QJsonArray architectures = config.object().value(QLatin1String("architectures")).toArray();
    for (const QJsonValue& name : architectures) {
        if (name.toString() == QLatin1String(architecture))
            return true;
    }
    const QString type = config.object().value(QLatin1String("model_type")).toString();
    return architectures.isEmpty() && type == QLatin1String(modelType);
}

}  // namespace

RuntimeModelContainer::RuntimeModelContainer(std::shared_ptr<VisionLanguageModel> model, std::shared_ptr<Tokenizer> tokenizer)
    : loaded(std::move(model)), textTokenizer(std::move(tokenizer))
{
}

std::unique_ptr<ChatSession> RuntimeModelContainer::makeSession(const QString& instructions, const GenerateParameters& parameters,
                                                                const ProcessingSettings& processing)
{
    // shared_from_this needs the container to be owned by a shared_ptr, as loadContainer creates
    // it.
    return std::make_unique<RuntimeChatSession>(shared_from_this(), instructions, parameters, processing);
}

GenerationReport RuntimeModelContainer::run(const GenerationRequest& request, std::stop_token stop)
{
    // Locking before the cancellation check means a request that waited for its turn and was
    // cancelled meanwhile never starts generating.
    std::lock_guard lock(turn);
    throwIfCancelled(stop);
    return generate(*loaded, *textTokenizer, request, stop);
}

std::shared_ptr<ThreadPool> RuntimeModelFactory::sharedPool()
{
    // Built on first use; initialising the function-local static is thread-safe, and every caller
    // gets the same pool.
    static const std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>(ThreadPool::availableCores());
    return pool;
}

std::shared_ptr<VisionLanguageModel> RuntimeModelFactory::loadModel(const QString& snapshotDirectory,
                                                                    std::shared_ptr<ThreadPool> pool, KernelPath path)
{
    const JsonSection config = *JsonSection::read(snapshotDirectory, QStringLiteral("config.json"), true);
    // The archive is opened only after an architecture matches, so an unsupported config fails
    // before any weights are mapped.
    if (isArchitecture(config, "Idefics3ForConditionalGeneration", "idefics3"))
        return Idefics3Model::load(snapshotDirectory, config, SafetensorsArchive::open(snapshotDirectory), std::move(pool), path);
    if (isArchitecture(config, "Mistral3ForConditionalGeneration", "mistral3"))
        return Mistral3Model::load(snapshotDirectory, config, SafetensorsArchive::open(snapshotDirectory), std::move(pool), path);
    // The error names the first listed architecture, or the model_type when there is no list.
    const QJsonArray architectures = config.object().value(QLatin1String("architectures")).toArray();
    if (!architectures.isEmpty())
        throw config.invalid(QStringLiteral("architectures"), QStringLiteral("names \u201c%1\u201d, an architecture this runtime does not run")
                                                                  .arg(architectures.first().toString()));
    throw config.invalid(QStringLiteral("model_type"), QStringLiteral("names \u201c%1\u201d, an architecture this runtime does not run")
                                                           .arg(config.string(QStringLiteral("model_type"), QString())));
}

std::shared_ptr<RuntimeModelContainer> RuntimeModelFactory::loadContainer(const QString& snapshotDirectory,
                                                                          const TokenizerLoader& tokenizerLoader,
                                                                          std::shared_ptr<ThreadPool> pool, KernelPath path,
                                                                          std::stop_token stop)
{
    // Cancellation is checked between stages, so a stop request takes effect once the current
    // stage returns.
    throwIfCancelled(stop);
    std::shared_ptr<VisionLanguageModel> model = loadModel(snapshotDirectory, std::move(pool), path);
    throwIfCancelled(stop);
    // A caller-supplied loader replaces the built-in strict pretrained tokenizer; a loader that
    // returns null is reported against tokenizer.json.
    std::shared_ptr<Tokenizer> tokenizer =
        tokenizerLoader ? tokenizerLoader(snapshotDirectory) : PretrainedTokenizer::load(snapshotDirectory, true);
    if (!tokenizer)
        throw loadError(QStringLiteral("tokenizer.json"), QStringLiteral("no tokenizer could be made from it"));
    // The model checks that the tokenizer fits it before the container is built.
    model->checkTokenizer(*tokenizer);
    throwIfCancelled(stop);
    return std::make_shared<RuntimeModelContainer>(std::move(model), std::move(tokenizer));
}

std::shared_ptr<ModelContainer> RuntimeModelFactory::load(const QString& snapshotDirectory, const TokenizerLoader& tokenizerLoader,
                                                          std::stop_token stop)
{
    // Uses the process-wide pool and the fastest kernel path available.
    return loadContainer(snapshotDirectory, tokenizerLoader, sharedPool(), fastestKernelPath(), stop);
}

ModelFactory& ModelFactory::shared()
{
    // One factory per process, built on the first call.
    static RuntimeModelFactory factory;
    return factory;
}

}  // namespace ModelRuntime
