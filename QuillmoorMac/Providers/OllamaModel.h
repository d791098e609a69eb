#pragma once

#include <QSet>
#include <QString>

#include <optional>

// One model the local Ollama server lists, after the client kept only local, valid names.
struct OllamaModel {
    QString name;  // also the identity, for example "gemma3:4b"
    std::optional<qint64> byteCount;
    std::optional<QString> parameterSize;
    std::optional<QString> quantization;
    QSet<QString> capabilities;  // "vision" marks a model that accepts images

    const QString& id() const { return name; }
    bool acceptsImages() const { return capabilities.contains(QStringLiteral("vision")); }

    bool operator==(const OllamaModel&) const = default;
};
