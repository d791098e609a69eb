#pragma once

#include "Platform/SystemModel/Availability.h"
#include "Platform/SystemModel/GenerationError.h"
#include "Platform/SystemModel/GenerationSchema.h"

#include <QString>

#include <memory>
#include <optional>

namespace SystemModel {

// One conversation with the system language model. Sessions carry instructions but no tools.
// Both calls block until the model answers, so callers run them on a background thread;
// a session serves one request at a time. Failures are thrown as `GenerationError`.
class LanguageModelSession {
public:
    virtual ~LanguageModelSession() = default;

    // A plain text response to the prompt.
    virtual QString respond(const QString& prompt, const GenerationOptions& options) = 0;

    // Guided generation: the answer is constrained to the schema. With `includeSchemaInPrompt`
    // the schema is also shown to the model as part of the prompt.
    virtual GeneratedContent respond(const QString& prompt, const GenerationSchema& schema,
                                     bool includeSchemaInPrompt, const GenerationOptions& options) = 0;
};

// The operating system's on-device language model. Safe to call from any thread.
class SystemLanguageModel {
public:
    virtual ~SystemLanguageModel() = default;

    // Whether this operating system offers a system language model at all.
    virtual bool isSupported() const = 0;
    virtual Availability availability() const = 0;
    // A new session on the default model with these instructions (none when absent).
    virtual std::shared_ptr<LanguageModelSession> makeSession(const std::optional<QString>& instructions) = 0;

    // The default model of this system.
    static std::shared_ptr<SystemLanguageModel> systemDefault();
};

}  // namespace SystemModel
