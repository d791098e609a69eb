#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The pure checks that keep the Ollama client on this machine: where it may connect, which
// model names it passes on, and which models count as running locally.

// Only http on port 11434 of 127.0.0.1 or [::1]; host names, localhost included, are refused.
bool isLoopbackEndpoint(const std::optional<QUrl>& url);

// Not empty, at most 200 bytes of UTF-8, not starting with "-", and only letters, marks,
// numbers and ". _ : / -".
bool isValidModelName(const QString& name);

// A valid name that names no remote model or host and is not a cloud model.
bool isLocalModel(const QString& name, const std::optional<QString>& remoteModel,
                  const std::optional<QString>& remoteHost);
