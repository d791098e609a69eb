/*
 * Builds each OllamaRuntimeState case through the private constructor, so a version travels only
 * with available and a message only with failed; the other fields stay empty.
 */
#include "QuillmoorMac/Providers/OllamaRuntimeState.h"

OllamaRuntimeState OllamaRuntimeState::available(std::optional<QString> version)
{
    OllamaRuntimeState state(Case::available);
    state.versionText = std::move(version);
    return state;
}

OllamaRuntimeState OllamaRuntimeState::failed(QString message)
{
    OllamaRuntimeState state(Case::failed);
    state.messageText = std::move(message);
    return state;
}

OllamaRuntimeState OllamaRuntimeState::checking() { return OllamaRuntimeState(Case::checking); }
OllamaRuntimeState OllamaRuntimeState::notRunning() { return OllamaRuntimeState(Case::notRunning); }
