#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

#include <optional>

// The Ollama server's own error text, shown to the user as it stands.
class OllamaServiceError : public LocalizedError {
public:
    static constexpr qsizetype messageLimit = 180;  // user-perceived characters

    // The server's text trimmed and cut to its first 180 characters; nothing when it is blank.
    static std::optional<OllamaServiceError> fromServerText(const std::optional<QString>& text);

    const QString& message() const { return messageText; }
    QString errorDescription() const override { return messageText; }
    bool operator==(const OllamaServiceError& other) const { return messageText == other.messageText; }

private:
    explicit OllamaServiceError(QString message) : messageText(std::move(message)) {}
    QString messageText;
};
