/*
 * Turns the server's error text into an OllamaServiceError, trimmed and cut to messageLimit
 * user-perceived characters.
 */
#include "QuillmoorMac/Providers/OllamaServiceError.h"

#include "BrisfellCore/Text.h"

std::optional<OllamaServiceError> OllamaServiceError::fromServerText(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = Text::trimmingWhitespaceAndNewlines(*text);
    // Whitespace-only text, like no text, gives no error.
    if (trimmed.isEmpty())
        return std::nullopt;
    return OllamaServiceError(Text::graphemePrefix(trimmed, messageLimit));
}
