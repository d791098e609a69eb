#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Comparing what text recognition read with a transcript, word by word.
namespace WordRecall {

// The words of a text, lower-cased and without punctuation.
inline QStringList words(const QString& text)
{
    QStringList result;
    for (QString word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        word.remove(QRegularExpression(QStringLiteral("[^\\w]")));
        if (!word.isEmpty())
            result.append(word.toLower());
    }
    return result;
}

// How many of `wanted` are in `read`, each counted as often as it is wanted.
inline qsizetype found(QStringList read, const QStringList& wanted)
{
    qsizetype count = 0;
    for (const QString& word : wanted)
        if (read.removeOne(word))
            ++count;
    return count;
}

}  // namespace WordRecall
