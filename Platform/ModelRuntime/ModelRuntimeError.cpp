/*
 * Builds runtime errors from a kind and a message; the two factories supply fixed English messages
 * for kinds that need no further detail.
 */
#include "Platform/ModelRuntime/ModelRuntimeError.h"

namespace ModelRuntime {

ModelRuntimeError::ModelRuntimeError(Kind kind, QString message) : errorKind(kind), message(std::move(message)) {}

ModelRuntimeError ModelRuntimeError::unavailable()
{
    return ModelRuntimeError(Kind::unavailable, QStringLiteral("The native model runtime is not available in this build."));
}

ModelRuntimeError ModelRuntimeError::missingChatTemplate()
{
    return ModelRuntimeError(Kind::missingChatTemplate, QStringLiteral("The model's tokenizer has no chat template."));
}

}  // namespace ModelRuntime
