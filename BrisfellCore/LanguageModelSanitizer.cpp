#include "BrisfellCore/LanguageModelSanitizer.h"

#include "BrisfellCore/Text.h"
#include "BrisfellCore/VisionEvidence.h"

#include <algorithm>

namespace {

using Text::Pattern;

const std::optional<Pattern>& colorCodePattern()
{
    static const std::optional<Pattern> pattern =
        Pattern::compile(QString::fromUtf16(uR"re(#(?=[0-9A-Fa-f]*[0-9])[0-9A-Fa-f]{6}\b)re"));
    return pattern;
}

const std::optional<Pattern>& analysisVocabularyPattern()
{
    static const std::optional<Pattern> pattern = Pattern::compile(
        QString::fromUtf16(
            uR"re(\b(?:aesthetics?|saliency|confidence|computer vision|vision (?:evidence|analysis)|(?:the|this|that|provided|available)\s+evidence|evidence\s+(?:provided|available|shows|suggests|indicates)|classifications?|detections?|detected|ocr)\b|#(?=[0-9A-Fa-f]*[0-9])[0-9A-Fa-f]{3,8}\b)re"),
        Pattern::CaseInsensitive);
    return pattern;
}

bool startsWithWhiteSpace(const QString& character)
{
    return !character.isEmpty() && Text::isWhitespaceOrNewline(character.toUcs4().value(0));
}

QString trimmingBlanks(const QString& text)
{
    return Text::trimmingCharacters(text, Text::isBlank);
}

}  // namespace

namespace LanguageModelSanitizer {

QStringList splitSentences(const QString& text)
{
    const QStringList characters = Text::graphemes(text);
    QStringList sentences;
    QString current;
    auto endSentence = [&] {
        const QString sentence = trimmingBlanks(current);
        if (!sentence.isEmpty())
            sentences.append(sentence);
        current.clear();
    };
    for (qsizetype i = 0; i < characters.size(); ++i) {
        const QString& character = characters.at(i);
        current += character;
        const bool endMark = character == u"." || character == u"!" || character == u"?";
        if (endMark && (i + 1 == characters.size() || startsWithWhiteSpace(characters.at(i + 1))))
            endSentence();
    }
    endSentence();
    return sentences;
}

Outcome sanitize(const QString& text, const std::optional<QString>& recognizedText)
{
    const std::optional<QString> recognized =
        recognizedText ? std::optional<QString>(Text::lowercased(*recognizedText)) : std::nullopt;
    auto isRecognized = [&](const QString& term) {
        return recognized && recognized->contains(Text::lowercased(term));
    };

    Outcome outcome;
    QString replaced = text;
    if (const auto& pattern = colorCodePattern()) {
        const QList<Text::Match> matches = pattern->allMatches(text);
        // From the last match backwards, so earlier offsets stay valid.
        for (auto match = matches.crbegin(); match != matches.crend(); ++match) {
            if (isRecognized(match->text))
                continue;
            replaced.replace(match->start, match->length, VisionEvidence::colorName(match->text).value_or(QString()));
            outcome.replacedColorCode = true;
        }
    }

    QStringList kept;
    if (const auto& pattern = analysisVocabularyPattern()) {
        for (const QString& sentence : splitSentences(replaced)) {
            const QList<Text::Match> matches = pattern->allMatches(sentence);
            const bool keep = matches.isEmpty()
                              || (recognized && std::all_of(matches.cbegin(), matches.cend(), [&](const Text::Match& m) {
                                      return isRecognized(m.text);
                                  }));
            if (keep)
                kept.append(sentence);
            else
                outcome.droppedSentence = true;
        }
    }

    outcome.text = trimmingBlanks(outcome.droppedSentence ? kept.join(u' ') : replaced);
    return outcome;
}

}  // namespace LanguageModelSanitizer
