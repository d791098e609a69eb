#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Clean-up of language-model output: models like to quote colour codes and to talk about
// the analysis instead of the image. Text the image itself shows is never touched.
namespace LanguageModelSanitizer {

struct Outcome {
    QString text;  // trimmed of blanks
    bool replacedColorCode = false;
    bool droppedSentence = false;
};

// Replaces colour codes by colour names and drops sentences that use analysis vocabulary,
// unless the code or every such term occurs in the recognised text (in any letter case).
Outcome sanitize(const QString& text, const std::optional<QString>& recognizedText);

// Sentences end after ".", "!" or "?" followed by white space or the end of the text;
// each is trimmed of blanks, and empty ones are left out.
QStringList splitSentences(const QString& text);

}  // namespace LanguageModelSanitizer
