#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Unicode text semantics for the whole core: every "character" count, cut and
// case change goes through here, in user-perceived characters (extended grapheme
// clusters) over UTF-16, never bytes or code units.
namespace Text {

qsizetype graphemeCount(const QString& text);

// The first `count` user-perceived characters of `text` (all of it when shorter).
QString graphemePrefix(const QString& text, qsizetype count);

// The text split into its user-perceived characters.
QStringList graphemes(const QString& text);

// Space separators (Zs, Zl, Zp), tab, line feeds through carriage return, and NEL.
bool isWhitespaceOrNewline(char32_t codePoint);
// Space separators (Zs) and tab, no line breaks.
bool isBlank(char32_t codePoint);

QString trimmingWhitespaceAndNewlines(const QString& text);

// The Unicode punctuation categories (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool isPunctuation(char32_t codePoint);
// The Unicode Uppercase and Lowercase properties.
bool isUppercase(char32_t codePoint);
bool isLowercase(char32_t codePoint);

// Drops whole user-perceived characters from both ends while the first code point of each
// satisfies `shouldTrim`, so a cluster is never split.
QString trimmingCharacters(const QString& text, bool (*shouldTrim)(char32_t));

QString lowercased(const QString& text);
QString uppercased(const QString& text);

struct Match {
    qsizetype start = 0;   // UTF-16 offset
    qsizetype length = 0;  // UTF-16 length
    QStringList groups;    // capture groups 1…n; an unmatched group is a null string
    QString text;          // the whole match
};

// A compiled ICU regular expression, safe to share between threads once built.
class Pattern {
public:
    enum Option { None = 0, CaseInsensitive = 1, DotMatchesLineSeparators = 2, AnchorsMatchLines = 4 };

    // Nothing when the pattern does not compile.
    static std::optional<Pattern> compile(const QString& pattern, int options = None);
    // `literal` with every pattern metacharacter escaped, so that it matches itself only.
    static QString escaped(const QString& literal);

    bool matches(const QString& text) const;  // at least one match anywhere
    std::optional<Match> firstMatch(const QString& text) const;
    QList<Match> allMatches(const QString& text) const;
    // Replaces every match; the template uses ICU's "$1" group references.
    QString replaceAll(const QString& text, const QString& replacementTemplate) const;

private:
    struct Compiled;
    explicit Pattern(std::shared_ptr<const Compiled> compiled);
    std::shared_ptr<const Compiled> compiled;
};

}  // namespace Text
