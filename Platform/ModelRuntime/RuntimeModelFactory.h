#pragma once

#include "Platform/ModelRuntime/Generation.h"
#include "Platform/ModelRuntime/ModelFactory.h"

#include <mutex>

namespace ModelRuntime {

// A loaded model with its tokenizer; sessions take turns on it.
class RuntimeModelContainer final : public ModelContainer, public std::enable_shared_from_this<RuntimeModelContainer> {
public:
    RuntimeModelContainer(std::shared_ptr<VisionLanguageModel> model, std::shared_ptr<Tokenizer> tokenizer);

    std::unique_ptr<ChatSession> makeSession(const QString& instructions, const GenerateParameters& parameters,
                                             const ProcessingSettings& processing) override;

    // Runs one request while holding the model.
    GenerationReport run(const GenerationRequest& request, std::stop_token stop);
    const VisionLanguageModel& model() const { return *loaded; }
    const Tokenizer& tokenizer() const { return *textTokenizer; }

private:
    std::shared_ptr<VisionLanguageModel> loaded;
    std::shared_ptr<Tokenizer> textTokenizer;
    std::mutex turn;
};

// Reads config.json, picks the architecture and loads it from the memory-mapped weights.
class RuntimeModelFactory final : public ModelFactory {
public:
    std::shared_ptr<ModelContainer> load(const QString& snapshotDirectory, const TokenizerLoader& tokenizerLoader,
                                         std::stop_token stop) override;

    // The same with an explicit pool and kernel path (tests and benchmarks).
    std::shared_ptr<RuntimeModelContainer> loadContainer(const QString& snapshotDirectory, const TokenizerLoader& tokenizerLoader,
                                                         std::shared_ptr<ThreadPool> pool, KernelPath path, std::stop_token stop);

    // Loads just the model (no tokenizer), for stage-by-stage checks.
    static std::shared_ptr<VisionLanguageModel> loadModel(const QString& snapshotDirectory, std::shared_ptr<ThreadPool> pool,
                                                          KernelPath path);

    // The pool every model of this process shares, sized to the cores it may use.
    static std::shared_ptr<ThreadPool> sharedPool();
};

}  // namespace ModelRuntime
