#pragma once

#include "Platform/ModelRuntime/GenerateParameters.h"
#include "Platform/ModelRuntime/Tokenizer.h"

#include <QImage>
#include <QString>

#include <memory>
#include <stop_token>

namespace ModelRuntime {

// One conversation with a loaded model. respond() blocks while the model works, so callers run
// it on a thread of their own; a stop request ends it with CancellationError.
class ChatSession {
public:
    virtual ~ChatSession() = default;
    virtual QString respond(const QString& prompt, const QImage& image, std::stop_token stop) = 0;
};

// A model loaded into memory. It serialises use of the model itself, so sessions from several
// threads take turns.
class ModelContainer {
public:
    virtual ~ModelContainer() = default;
    virtual std::unique_ptr<ChatSession> makeSession(const QString& instructions, const GenerateParameters& parameters,
                                                     const ProcessingSettings& processing) = 0;
};

// Loads model containers from snapshot folders.
class ModelFactory {
public:
    virtual ~ModelFactory() = default;
    // Blocks while the weights are mapped and checked; throws ModelRuntimeError naming the
    // file and key that could not be understood, or CancellationError.
    virtual std::shared_ptr<ModelContainer> load(const QString& snapshotDirectory, const TokenizerLoader& tokenizerLoader,
                                                 std::stop_token stop) = 0;

    // The runtime built into this program.
    static ModelFactory& shared();
};

}  // namespace ModelRuntime
