#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

namespace ModelRuntime {

// A failure of the native model runtime: loading a snapshot, templating a chat or generating.
class ModelRuntimeError : public LocalizedError {
public:
    enum class Kind {
        unavailable,          // this build has no runtime for the model
        loadFailed,           // a snapshot file is missing, malformed or not understood
        missingChatTemplate,  // the tokenizer has no chat template
        generationFailed,
    };

    ModelRuntimeError(Kind kind, QString message);

    static ModelRuntimeError unavailable();
    static ModelRuntimeError missingChatTemplate();

    Kind kind() const { return errorKind; }
    QString errorDescription() const override { return message; }
    bool operator==(const ModelRuntimeError& other) const
    {
        return errorKind == other.errorKind && message == other.message;
    }

private:
    Kind errorKind;
    QString message;
};

}  // namespace ModelRuntime
