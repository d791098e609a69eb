#pragma once

#include <QString>

#include <optional>

// What the last check of the local Ollama server found.
class OllamaRuntimeState {
public:
    enum class Case { available, failed, checking, notRunning };

    static OllamaRuntimeState available(std::optional<QString> version = std::nullopt);
    // `message` is already cut by the caller (at most 180 characters, no line breaks).
    static OllamaRuntimeState failed(QString message);
    static OllamaRuntimeState checking();
    static OllamaRuntimeState notRunning();

    Case kind() const { return caseValue; }
    const std::optional<QString>& version() const { return versionText; }  // available only
    const QString& message() const { return messageText; }                 // failed only

    bool operator==(const OllamaRuntimeState&) const = default;

private:
    explicit OllamaRuntimeState(Case kind) : caseValue(kind) {}

    Case caseValue;
    std::optional<QString> versionText;
    QString messageText;
};
