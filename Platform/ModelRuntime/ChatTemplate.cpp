/*
 * Recognises two chat-template families from marker strings in the template text and writes a
 * conversation in the chosen family's layout. recognise checks for the idefics3 markers first,
 * then the mistral ones. For mistral it also keeps the tokenizer's begin and end strings and any
 * default system message taken from the template. render then picks the family's writer, which
 * appends template markup and message text to a RenderedChat as separate pieces.
 */
#include "Platform/ModelRuntime/ChatTemplate.h"

#include <QRegularExpression>

namespace ModelRuntime {

namespace {
// The switch covers every enumerator, so the trailing empty return is reached only for a value
// outside them.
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
    // Group 1 matches characters that are neither a quote nor a backslash, or a backslash with any
    // character after it, so an escaped quote such as \' stays inside the string; only the first
    // matching assignment is used.
    const QRegularExpression assignment(QStringLiteral(R"(set\s+%1\s*=\s*'((?:[^'\\]|\\.)*)')").arg(name));
    const QRegularExpressionMatch match = assignment.match(templateText);
    if (!match.hasMatch())
        return {};
    const QString quoted = match.captured(1);
    QString text;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept. For example, a\nb
        // becomes a, newline, b, and it\'s becomes it's.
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
    // Requires all four markers; this family needs no begin or end text, so bos and eos are not
    // consulted.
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
    // A template that has the mistral markers but no bos token is not recognised, because
    // beginText has to come from it; a missing eos leaves endText empty.
    if (mistral && bos) {
        ChatTemplate result(Family::mistral);
        result.beginText = *bos;
        result.endText = eos.value_or(QString());
        result.defaultSystemText = quotedAssignment(templateText, QStringLiteral("default_system_message"));
        return result;
    }
    return std::nullopt;
}

RenderedChat ChatTemplate::render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const
{
    // Every family other than mistral is written as idefics3; mistral ignores addGenerationPrompt.
    return templateFamily == Family::mistral ? renderMistral(messages) : renderIdefics3(messages, addGenerationPrompt);
}

RenderedChat ChatTemplate::renderIdefics3(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const
{
    RenderedChat chat;
    chat.appendMarkup(QStringLiteral("<|im_start|>"));
    for (const ChatMessage& message : messages) {
        chat.appendMarkup(capitalizedRole(message.role));
        // The template writes ":" straight before a turn that opens with an image.
        chat.appendMarkup(message.imageCount > 0 ? QStringLiteral(":") : QStringLiteral(": "));
        for (int i = 0; i < message.imageCount; ++i)
            chat.appendMarkup(QStringLiteral("<image>"));
        chat.appendPlain(message.text);
        chat.appendMarkup(QStringLiteral("<end_of_utterance>\n"));
    }
    if (addGenerationPrompt)
        chat.appendMarkup(QStringLiteral("Assistant:"));
    return chat;
}

// The answer simply follows "[/INST]", so there is no separate generation prompt.
RenderedChat ChatTemplate::renderMistral(const std::vector<ChatMessage>& messages) const
{
    RenderedChat chat;
    chat.appendMarkup(beginText);
    auto turn = messages.begin();
    // Only a system turn in first place fills the system slot. The default text is template-owned,
    // so it is appended as markup, unlike a system turn's text.
    if (turn != messages.end() && turn->role == ChatMessage::Role::system) {
        chat.appendMarkup(QStringLiteral("[SYSTEM_PROMPT]"));
        chat.appendPlain(turn->text);
        chat.appendMarkup(QStringLiteral("[/SYSTEM_PROMPT]"));
        ++turn;
    } else if (!defaultSystemText.isEmpty()) {
        chat.appendMarkup(QStringLiteral("[SYSTEM_PROMPT]") + defaultSystemText + QStringLiteral("[/SYSTEM_PROMPT]"));
    }
    for (; turn != messages.end(); ++turn) {
        // An assistant turn has no opening marker: its text follows the preceding "[/INST]" and
        // endText closes it.
        if (turn->role == ChatMessage::Role::assistant) {
            chat.appendPlain(turn->text);
            chat.appendMarkup(endText);
            continue;
        }
        // A later system turn has no slot of its own; the template refuses it, this keeps its
        // text as the user's.
        chat.appendMarkup(QStringLiteral("[INST]"));
        for (int i = 0; i < turn->imageCount; ++i)
            chat.appendMarkup(QStringLiteral("[IMG]"));
        chat.appendPlain(turn->text);
        chat.appendMarkup(QStringLiteral("[/INST]"));
    }
    return chat;
}

}  // namespace ModelRuntime
