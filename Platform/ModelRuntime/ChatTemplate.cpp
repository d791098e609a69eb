#include "Platform/ModelRuntime/ChatTemplate.h"

#include <QRegularExpression>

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

// The single-quoted string the template assigns to `name`, with its escapes resolved; empty
// when the template sets no such string.
QString quotedAssignment(const QString& templateText, const QString& name)
{
    const QRegularExpression assignment(QStringLiteral(R"(set\s+%1\s*=\s*'((?:[^'\\]|\\.)*)')").arg(name));
    const QRegularExpressionMatch match = assignment.match(templateText);
    if (!match.hasMatch())
        return {};
    const QString quoted = match.captured(1);
    QString text;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        if (quoted.at(i) != QLatin1Char('\\') || i + 1 == quoted.size()) {
            text += quoted.at(i);
            continue;
        }
        const QChar escaped = quoted.at(++i);
        if (escaped == QLatin1Char('n'))
            text += QLatin1Char('\n');
        else if (escaped == QLatin1Char('t'))
            text += QLatin1Char('\t');
        else
            text += escaped;
    }
    return text;
}
}  // namespace

std::optional<ChatTemplate> ChatTemplate::recognise(const QString& templateText, const std::optional<QString>& bos,
                                                    const std::optional<QString>& eos)
{
    const bool idefics3 = templateText.contains(QLatin1String("<end_of_utterance>"))
                          && templateText.contains(QLatin1String("capitalize"))
                          && templateText.contains(QLatin1String("'Assistant:'"))
                          && templateText.contains(QLatin1String("<image>"));
    if (idefics3)
        return ChatTemplate(Family::idefics3);
    const bool mistral = templateText.contains(QLatin1String("[SYSTEM_PROMPT]"))
                         && templateText.contains(QLatin1String("[/SYSTEM_PROMPT]"))
                         && templateText.contains(QLatin1String("'[INST]'"))
                         && templateText.contains(QLatin1String("'[/INST]'"))
                         && templateText.contains(QLatin1String("'[IMG]'"))
                         && templateText.contains(QLatin1String("bos_token"));
    if (mistral && bos) {
        ChatTemplate result(Family::mistral);
        result.beginText = *bos;
        result.endText = eos.value_or(QString());
        result.defaultSystemText = quotedAssignment(templateText, QStringLiteral("default_system_message"));
        return result;
    }
    return std::nullopt;
}

QString ChatTemplate::render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const
{
    return templateFamily == Family::mistral ? renderMistral(messages) : renderIdefics3(messages, addGenerationPrompt);
}

QString ChatTemplate::renderIdefics3(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const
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

// The answer simply follows "[/INST]", so there is no separate generation prompt.
QString ChatTemplate::renderMistral(const std::vector<ChatMessage>& messages) const
{
    QString text = beginText;
    auto turn = messages.begin();
    if (turn != messages.end() && turn->role == ChatMessage::Role::system) {
        text += QStringLiteral("[SYSTEM_PROMPT]") + turn->text + QStringLiteral("[/SYSTEM_PROMPT]");
        ++turn;
    } else if (!defaultSystemText.isEmpty()) {
        text += QStringLiteral("[SYSTEM_PROMPT]") + defaultSystemText + QStringLiteral("[/SYSTEM_PROMPT]");
    }
    for (; turn != messages.end(); ++turn) {
        if (turn->role == ChatMessage::Role::assistant) {
            text += turn->text + endText;
            continue;
        }
        // A later system turn has no slot of its own; the template refuses it, this keeps its
        // text as the user's.
        text += QStringLiteral("[INST]");
        for (int i = 0; i < turn->imageCount; ++i)
            text += QStringLiteral("[IMG]");
        text += turn->text + QStringLiteral("[/INST]");
    }
    return text;
}

}  // namespace ModelRuntime
