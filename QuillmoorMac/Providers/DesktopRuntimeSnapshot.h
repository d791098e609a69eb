#pragma once

#include "QuillmoorMac/Providers/OllamaModel.h"
#include "QuillmoorMac/Providers/OllamaRuntimeState.h"

#include <QList>
#include <QSet>
#include <QString>

// What the last runtime refresh found: the Ollama server and the installed native models.
struct DesktopRuntimeSnapshot {
    OllamaRuntimeState ollamaState = OllamaRuntimeState::checking();
    QList<OllamaModel> ollamaModels;  // sorted by name; empty unless the state is available
    QSet<QString> installedMLXModelIDs;

    bool operator==(const DesktopRuntimeSnapshot&) const = default;

    // Checking, no models, nothing installed: the value before the first refresh.
    static const DesktopRuntimeSnapshot& initial();
};
