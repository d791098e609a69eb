#include "Platform/ModelRuntime/ChatTemplate.h"

namespace ModelRuntime {

namespace {
QString capitalizedRole(ChatMessage::Role role)
{
    switch (role) {
    case ChatMessage::Role::system:
        return QStringLiteral("System");
    case ChatMessage::Role::user:
        return QStringLiteral("User");
    case ChatMessage::Role::assistant:
        return QStringLiteral("Assistant");
    }
    return {};
}
}  // namespace

std::optional<ChatTemplate> ChatTemplate::recognise(const QString& templateText)
{
    const bool idefics3 = templateText.contains(QLatin1String("<end_of_utterance>"))
                          && templateText.contains(QLatin1String("capitalize"))
                          && templateText.contains(QLatin1String("'Assistant:'"))
                          && templateText.contains(QLatin1String("<image>"));
    if (idefics3)
        return ChatTemplate(Family::idefics3);
    return std::nullopt;
}

QString ChatTemplate::render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const
{
    QString text = QStringLiteral("<|im_start|>");
    for (const ChatMessage& message : messages) {
        text += capitalizedRole(message.role);
        // The template writes ":" straight before a turn that opens with an image.
        text += message.imageCount > 0 ? QStringLiteral(":") : QStringLiteral(": ");
        for (int i = 0; i < message.imageCount; ++i)
            text += QStringLiteral("<image>");
        text += message.text;
        text += QStringLiteral("<end_of_utterance>\n");
    }
    if (addGenerationPrompt)
        text += QStringLiteral("Assistant:");
    return text;
}

}  // namespace ModelRuntime
